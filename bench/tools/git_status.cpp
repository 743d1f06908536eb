// lx_git_status REPO: the reply of `git_status` for the repository REPO (the window's project set to
// it), written to standard output, so that hyperfine can time the whole process beside
// `git status --porcelain=v1`.
#include <cstdio>

#include "git/git.h"
#include "project/project.h"
#include "support/json.h"
#include "tool_main.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lx_git_status REPO\n");
        return 2;
    }
    project::Workspace workspace;
    auto root = bench_tool::open_root(argv[1], &workspace);
    if (!root)
        return 1;
    auto selected = git::status_root(workspace, "main", root->string());
    if (!selected) {
        std::fprintf(stderr, "%s\n", selected.error().c_str());
        return 1;
    }
    auto view = git::status(*selected);
    if (!view) {
        std::fprintf(stderr, "%s\n", view.error().c_str());
        return 1;
    }
    bench_tool::print(support::dump(*view ? support::Json(**view) : support::Json()));
    return 0;
}
