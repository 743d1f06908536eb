// lx_git_switch REPO A B: runs the `git_switch_branch` command on the repository REPO (the window's
// project set to it), switching to whichever of the branches A and B HEAD does not name, so that
// hyperfine can time the whole process back and forth beside `git switch -`.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "git/commands.h"
#include "project/project.h"
#include "tool_main.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lx_git_switch REPO A B\n");
        return 2;
    }
    project::Workspace workspace;
    auto root = bench_tool::open_root(argv[1], &workspace);
    if (!root)
        return 1;
    // HEAD's file read as it is, so that the time measured is the command's alone.
    std::ifstream file(*root / ".git" / "HEAD");
    const std::string head(std::istreambuf_iterator<char>(file), {});
    const char *to = head == "ref: refs/heads/" + std::string(argv[2]) + "\n" ? argv[3] : argv[2];
    auto switched = git::git_switch_branch(workspace, "main", to, false);
    if (!switched) {
        std::fprintf(stderr, "%s\n", switched.error().c_str());
        return 1;
    }
    bench_tool::print("null");
    return 0;
}
