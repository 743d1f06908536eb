// lx_git_status REPO: the reply of `git_status` for the repository REPO (the window's project set to
// it), written to standard output, so that hyperfine can time the whole process beside
// `git status --porcelain=v1`.
#include <cstdio>

#include "git/git.h"
#include "project/project.h"
#include "support/json.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lx_git_status REPO\n");
        return 2;
    }
    auto root = project::canonical_root(argv[1]);
    if (!root) {
        std::fprintf(stderr, "%s\n", root.error().c_str());
        return 1;
    }
    project::Workspace workspace;
    workspace.lock("main")->set(*root);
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
    auto text = support::dump(*view ? support::Json(**view) : support::Json());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
