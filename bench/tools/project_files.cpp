// lx_project_files DEST: the reply of `project_files` for DEST opened in the `main` window (the tree
// walk beneath the held root, the kinds, the sort, the frameworks and the JSON the interface
// receives), written to standard output, so that hyperfine can time it beside `rg --files --hidden`
// on the same tree.
#include <cstdio>
#include <utility>

#include "project/project.h"
#include "project/tree.h"
#include "support/json.h"
#include "tool_main.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lx_project_files DEST\n");
        return 2;
    }
    project::Workspace workspace;
    if (!bench_tool::open_root(argv[1], &workspace))
        return 1;
    auto project = project::project_files(workspace, "main");
    if (!project) {
        std::fprintf(stderr, "%s\n", project.error().c_str());
        return 1;
    }
    bench_tool::print(support::dump(support::Json(std::move(*project))));
    return 0;
}
