#pragma once
// Superprojects built with `git submodule` itself, for tests that compare what the core answers or
// writes about submodules with what git does: built once, copied for each case.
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

// Leaves `repo` (a superproject) with fewer files and processes for each case: no sample hooks in
// its git folder or its submodules' (two fifths of the files a case copies), and no automatic
// maintenance started after each commit.
inline void lighten(const TempRepo &repo) {
    std::vector<std::filesystem::path> hooks;
    for (auto it = std::filesystem::recursive_directory_iterator(repo / ".git");
         it != std::filesystem::recursive_directory_iterator(); ++it)
        if (it->is_directory() && it->path().filename() == "hooks") {
            hooks.push_back(it->path());
            it.disable_recursion_pending();
        }
    for (const auto &folder : hooks)
        std::filesystem::remove_all(folder);
    repo.git({"config", "maintenance.auto", "false"});
    repo.git({"config", "gc.auto", "0"});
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
        lighten(top);
    }
};

// Copies the folder `from` into the folder `to` as `cp -a` does, in this process (a process started
// for each copy was a fifth of a table's time): modes, links and modification times kept, so that
// the times an index recorded stay true of the copy's files.
inline void copy_tree(const std::filesystem::path &from, const std::filesystem::path &to) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::path, fs::path>> folders = {{from, to}};
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        auto target = to / fs::relative(it->path(), from);
        auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            fs::copy_symlink(it->path(), target);
        } else if (fs::is_directory(status)) {
            fs::create_directory(target);
            folders.emplace_back(it->path(), target);
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(it->path(), target);
            fs::last_write_time(target, fs::last_write_time(it->path()));
        } else {
            throw std::runtime_error("cannot copy " + it->path().string());
        }
    }
    // A folder's time and mode are set once its entries are in place.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        fs::permissions(it->second, fs::symlink_status(it->first).permissions());
        fs::last_write_time(it->second, fs::last_write_time(it->first));
    }
}

// A superproject of its own, copied from one built once (or from a copy): its files hold no
// absolute path but the libraries', which stay.
struct Superproject {
    TempRepo top{false};

    explicit Superproject(const Built &from) : Superproject(from.top) {}
    explicit Superproject(const TempRepo &from) { copy_tree(from.root(), top.root()); }
    // Runs git in the working tree of a submodule (`path` below the superproject).
    void in(const std::string &path, std::vector<std::string> args) const {
        args.insert(args.begin(), {"-C", path});
        top.git(std::move(args));
    }
};

} // namespace superproject
