#pragma once
// git's own porcelain status as the oracle of the status engine's answers, on repositories built
// with git itself: the answer as (staged, working) flags per path, the engine's on both of its roads
// (configuration and references read by ourselves, and through libgit2), and libgit2's; and the
// whole view as text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "git/git.h"
#include "git/impl.h"
#include "git/status_engine.h"
#include "support/json.h"
#include "support/temp_repo.h"

namespace status_oracle {

using Flags = std::pair<bool, bool>; // staged, working
using FlagMap = std::map<std::string, Flags>;

// git's view read as status bits: index column for staged; worktree column, untracked and unmerged
// for working. Records of one path (a staged deletion and an untracked file) are joined. With
// `renames`, git's own default, for fixtures that rename nothing.
inline FlagMap git_flags(const TempRepo &repo, bool renames = false) {
    // Without optional locks git does not refresh and rewrite the index the engine reads next.
    std::vector<std::string> args = {"--no-optional-locks", "status", "--porcelain=v1", "-z",
                                     "--untracked-files=all"};
    if (!renames)
        args.push_back("--no-renames");
    std::string out = repo.git(args);
    FlagMap flags;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\0', at);
        std::string record = out.substr(at, end - at);
        at = end + 1;
        std::string xy = record.substr(0, 2);
        bool conflict = xy[0] == 'U' || xy[1] == 'U' || xy == "AA" || xy == "DD";
        bool untracked = xy == "??";
        auto &f = flags[record.substr(3)];
        f.first |= !conflict && !untracked && xy[0] != ' ';
        f.second |= conflict || untracked || xy[1] != ' ';
    }
    return flags;
}

inline FlagMap flags_of(const std::vector<git::StatusItem> &items) {
    FlagMap flags;
    for (const auto &item : items) {
        auto &f = flags[item.path];
        f.first |= (item.status & 0x1f) != 0;
        f.second |= (item.status & 0x8f80) != 0;
    }
    return flags;
}

// The files a status view lists, as flags.
inline FlagMap flags_of(const git::StatusView &view) {
    FlagMap flags;
    for (const auto &entry : view.files)
        flags[entry.path] = {entry.staged, entry.working};
    return flags;
}

inline std::string text(const FlagMap &flags) {
    std::string out;
    for (const auto &[path, f] : flags)
        out += path + (f.first ? " S" : " -") + (f.second ? "W" : "-") + "\n";
    return out;
}

// The engine's answer, with the configuration read by libgit2 and, on the path a fresh process
// takes, by ourselves; fails the test when either stepped aside or they differ.
inline FlagMap engine_flags(const TempRepo &repo) {
    auto plain = git::plain_status_items(repo.root());
    EXPECT_TRUE(plain && *plain) << "the plain path left the repository to libgit2";
    auto opened = repo.open();
    auto items = git::native_status(*opened);
    EXPECT_TRUE(items) << items.error();
    if (!items)
        return {};
    EXPECT_TRUE(items->has_value()) << "the engine left the repository to libgit2";
    if (!items->has_value())
        return {};
    FlagMap flags = flags_of(**items);
    if (plain && *plain) {
        EXPECT_EQ(text(flags_of(**plain)), text(flags)) << "the plain path differs";
    }
    return flags;
}

inline FlagMap fallback_flags(const TempRepo &repo) {
    auto opened = repo.open();
    auto items = git::status_items(*opened, git::StatusEngine::Libgit2);
    EXPECT_TRUE(items) << items.error();
    return items ? flags_of(*items) : FlagMap{};
}

// A status view as its JSON text.
inline std::string view_text(const git::StatusView &view) {
    return support::dump(support::Json(view));
}

// The view libgit2's road builds: references, configuration and identity through libgit2.
inline std::string libgit2_view(const TempRepo &repo) {
    auto opened = repo.open();
    auto view = git::detail(*opened);
    EXPECT_TRUE(view) << view.error();
    return view ? view_text(*view) : "";
}

} // namespace status_oracle
