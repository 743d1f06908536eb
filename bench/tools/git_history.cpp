// lx_git_history REPO history OFFSET HEAD | REPO diff PATH: the reply of `git_history` (a page at
// OFFSET from the commit HEAD, which the interface always passes in) or of `git_file_diff` (PATH's
// unstaged patch) for the repository REPO, written to standard output, so that hyperfine can time it
// beside `git log` and `git diff`.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "git/git.h"
#include "git/commands.h"
#include "project/project.h"
#include "support/json.h"
#include "tool_main.h"

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: lx_git_history REPO history OFFSET HEAD | REPO diff PATH\n");
        return 2;
    }
    project::Workspace workspace;
    auto root = bench_tool::open_root(argv[1], &workspace);
    if (!root)
        return 1;
    std::string mode = argv[2];
    Result<support::Json> reply = fail("unknown mode " + mode);
    if (mode == "history") {
        if (argc != 5) {
            std::fprintf(stderr, "history needs the head commit id\n");
            return 2;
        }
        auto page =
            git::git_history(workspace, "main", root->string(), argv[4], std::strtoull(argv[3], nullptr, 10));
        reply = page ? Result<support::Json>(support::Json(*page)) : fail(page.error());
    } else if (mode == "diff") {
        auto patch = git::git_file_diff(workspace, "main", root->string(), argv[3], false);
        reply = patch ? Result<support::Json>(*patch ? support::Json(**patch) : support::Json())
                      : fail(patch.error());
    }
    if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().c_str());
        return 1;
    }
    bench_tool::print(support::dump(*reply));
    return 0;
}
