// lx_project_files DEST: the reply of `project_files` for DEST (the tree walk, the kinds, the sort,
// the frameworks and the JSON the interface receives), written to standard output, so that
// hyperfine can time it beside `rg --files --hidden` on the same tree.
#include <cstdio>

#include "project/project.h"
#include "project/project_tree.h"
#include "support/json.h"
#include "tool_main.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lx_project_files DEST\n");
        return 2;
    }
    auto root = bench_tool::open_root(argv[1]);
    if (!root)
        return 1;
    bench_tool::print(support::dump(support::Json(project::describe(*root))));
    return 0;
}
