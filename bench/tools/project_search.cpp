// lx_project_search DEST [--no-gitignore]: the reply of `project_search_files` for DEST opened in the
// `main` window (the walk, the kinds, the sort and the JSON the interface receives), written to
// standard output, so that hyperfine can time it beside `rg --files --hidden` on the same tree.
#include <cstdio>
#include <cstring>
#include <utility>

#include "project/project.h"
#include "project/search.h"
#include "support/json.h"
#include "tool_main.h"

int main(int argc, char **argv) {
    bool use_gitignore = !(argc == 3 && std::strcmp(argv[2], "--no-gitignore") == 0);
    if (argc != 2 && (argc != 3 || use_gitignore)) {
        std::fprintf(stderr, "usage: lx_project_search DEST [--no-gitignore]\n");
        return 2;
    }
    project::Workspace workspace;
    auto root = bench_tool::open_root(argv[1], &workspace);
    if (!root)
        return 1;
    auto files = project::search::project_search_files(workspace, "main", root->string(), use_gitignore);
    bench_tool::print(files ? support::dump(support::Json(std::move(*files)))
                            : support::dump(support::Json(files.error())));
    return 0;
}
