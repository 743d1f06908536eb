#pragma once
// Superprojects built with `git submodule` itself, for tests that compare what the core answers or
// writes about submodules with what git does: built once, copied for each case.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_repo.h"

namespace superproject {

// `git submodule` with a local path, which git refuses by default.
inline std::vector<std::string> submodule(std::vector<std::string> args) {
    std::vector<std::string> command = {"-c", "protocol.file.allow=always", "submodule", "-q"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// A library of two commits that holds a library of its own as "inner" (not checked out unless
// asked for), and a superproject holding the library at its second commit once for each of
// `paths`, beside a file of its own; with `replaced`, a gitlink is staged where HEAD holds that file.
struct Built {
    TempRepo inner, lib, top;

    explicit Built(const std::vector<std::string> &paths, const char *replaced = nullptr) {
        inner.commit("inner one", {{"i.txt", "i\n"}});
        inner.commit("inner two", {{"j.txt", "j\n"}});
        lib.commit("one", {{"a.txt", "a\n"}});
        lib.git(submodule({"add", inner.root().string(), "inner"}));
        lib.commit("two", {{"b.txt", "b\n"}});
        top.commit("top", {{"t.txt", "t\n"}});
        if (replaced)
            top.commit("a file", {{replaced, "a file\n"}});
        for (const auto &path : paths)
            top.git(submodule({"add", lib.root().string(), path}));
        top.commit("submodules");
        if (replaced) {
            top.git({"rm", "-q", replaced});
            top.git(submodule({"add", lib.root().string(), replaced}));
        }
    }
};

// A superproject of its own, copied from one built once (or from a copy): its files hold no
// absolute path but the libraries', which stay.
struct Superproject {
    TempRepo top{false};

    explicit Superproject(const Built &from) : Superproject(from.top) {}
    explicit Superproject(const TempRepo &from) {
        std::string copy = "cp -a '" + from.root().string() + "/.' '" + top.root().string() + "'";
        if (std::system(copy.c_str()) != 0)
            throw std::runtime_error("cannot copy the superproject");
    }
    // Runs git in the working tree of a submodule (`path` below the superproject).
    void in(const std::string &path, std::vector<std::string> args) const {
        args.insert(args.begin(), {"-C", path});
        top.git(std::move(args));
    }
};

} // namespace superproject
