// lx_project_files DEST: the reply of `project_files` for DEST (the tree walk, the kinds, the sort,
// the frameworks and the JSON the interface receives), written to standard output, so that
// hyperfine can time it beside `rg --files --hidden` on the same tree.
#include <cstdio>

#include "project/project.h"
#include "project/project_tree.h"
#include "support/json.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lx_project_files DEST\n");
        return 2;
    }
    auto root = project::canonical_root(argv[1]);
    if (!root) {
        std::fprintf(stderr, "%s\n", root.error().c_str());
        return 1;
    }
    auto reply = support::dump(support::Json(project::describe(*root)));
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
