#pragma once
// What the stand-alone bench commands share: the project folder named on the command line opened
// in the window `main`, and the reply written out as the interface would receive it.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "project/project.h"
#include "support/json.h"

namespace bench_tool {

// The canonical project folder, set as the root of the window `main` when a workspace is given;
// none (the reason on standard error) when it is not a project folder.
inline std::optional<std::filesystem::path> open_root(const char *folder,
                                                      project::Workspace *workspace = nullptr) {
    auto root = project::canonical_root(folder);
    if (!root) {
        std::fprintf(stderr, "%s\n", root.error().c_str());
        return std::nullopt;
    }
    if (workspace)
        workspace->lock("main")->set(*root);
    return *root;
}

// Writes the reply and a newline to standard output.
inline void print(const std::string &reply) {
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace bench_tool
