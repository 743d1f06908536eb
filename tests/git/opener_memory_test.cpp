// Every command opens its repository through the checked opener, so opening keeps nothing: a
// long-lived process (the agents' tool server, the desktop) opens thousands of times.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "git/config_matching.h"
#include "git/impl.h"
#include "support/resident_memory.h"
#include "support/temp_repo.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LX_SANITIZED 1
#endif
#if defined(LX_SANITIZED)
// Declared here: g++ 12 ships no <sanitizer/allocator_interface.h>, though its runtime has it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace fs = std::filesystem;

namespace {

// The bytes the process holds: under the sanitizer its allocator's count of live blocks (it holds
// freed ones back, which the resident set would count), otherwise the resident set.
std::size_t held_bytes() {
#if defined(LX_SANITIZED)
    return __sanitizer_get_current_allocated_bytes();
#else
    return resident_bytes();
#endif
}

} // namespace

TEST(CheckedOpener, OpeningAgainAndAgainKeepsNothing) {
    struct Form {
        const char *name;
        std::function<void(TempRepo &)> make;
    };
    // Settings at the repository's and the user's level whose names are none the opener looks
    // for: each one a name that a pattern fails to match.
    auto settings = [](TempRepo &r) {
        r.git({"config", "--global", "user.name", "Ada"});
        r.git({"config", "--global", "user.email", "ada@example.com"});
        r.git({"config", "--global", "core.autocrlf", "false"});
        r.git({"config", "branch.main.remote", "origin"});
        r.git({"config", "branch.main.merge", "refs/heads/main"});
        r.git({"remote", "add", "origin", "https://example.com/a.git"});
    };
    const Form forms[] = {
        {"a whole clone with a remote", settings},
        {"a remote marked as the promisor",
         [&](TempRepo &r) {
             settings(r);
             r.git({"config", "remote.origin.promisor", "true"});
         }},
        {"a promisor setting that is not a boolean",
         [&](TempRepo &r) {
             settings(r);
             r.git({"config", "remote.origin.promisor", "sometimes"});
         }},
        // libgit2 checks the extensions of such a repository by a pattern over every setting.
        {"a repository that names extensions",
         [&](TempRepo &r) {
             settings(r);
             r.git({"config", "core.repositoryformatversion", "1"});
             r.git({"config", "extensions.worktreeConfig", "true"});
         }},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        TempRepo repo;
        repo.commit("first", {{"a.html", "<p>a</p>\n"}});
        form.make(repo);
        ASSERT_TRUE(git::open_handle(repo.root())); // libgit2's own first-use state
        const std::size_t before = held_bytes();
        for (int k = 0; k < 300; ++k)
            ASSERT_TRUE(git::open_handle(repo.root()));
        // pcre2's match data kept for each of the names above (some 20 KB a name) would be tens of
        // megabytes.
        EXPECT_LT(held_bytes(), before + 4'000'000);
    }
}

// A folder exchanged at the project's path after its repository was opened: libgit2 finds no object
// database at the repository's path when it first reads an object. The handle answers that it cannot
// read it, and keeps nothing of the attempt (libgit2 1.5.1 would keep the database it failed to load,
// on every such read).
TEST(CheckedOpener, AHandleWhoseObjectsAreGoneOnItsFirstReadKeepsNothing) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "<p>a</p>\n"}});
    const auto objects = repo / ".git/objects", away = repo / ".git/objects-away";
    auto read_without_objects = [&] {
        auto handle = git::open_handle(repo.root());
        ASSERT_TRUE(handle) << handle.error();
        fs::rename(objects, away);
        const auto head = git::head_oid(**handle);
        ASSERT_TRUE(head);
        ::git_commit *commit = nullptr;
        EXPECT_LT(git_commit_lookup(&commit, handle->get(), &*head), 0);
        git_commit_free(commit);
        fs::rename(away, objects);
    };
    read_without_objects();
    const std::size_t before = held_bytes();
    for (int k = 0; k < 300; ++k)
        read_without_objects();
    EXPECT_LT(held_bytes(), before + 4'000'000);
}

// libgit2 reaches the core's own pattern iterations over settings, which iterate as its own do.
TEST(ConfigMatching, LibgitReachesOursAndTheyIterateAsItsOwn) {
    EXPECT_TRUE(git::config_matching_in_place());

    TempRepo repo;
    repo.commit("first", {{"a.html", "<p>a</p>\n"}});
    repo.git({"config", "submodule.lib.path", "lib"});
    repo.git({"config", "submodule.lib.url", "https://example.com/lib.git"});
    repo.git({"config", "submodule.web.path", "web"});
    repo.git({"config", "--add", "lx.multi", "one"});
    repo.git({"config", "--add", "lx.multi", "two"});
    repo.git({"config", "--add", "lx.multi", "three"});
    auto handle = git::open_handle(repo.root());
    ASSERT_TRUE(handle);
    git_config *raw = nullptr;
    ASSERT_EQ(git_repository_config_snapshot(&raw, handle->get()), 0);
    std::unique_ptr<git_config, decltype(&git_config_free)> config(raw, git_config_free);

    struct Seen {
        std::vector<std::string> names;
        int stop_after = -1;
    };
    auto collect = [](const git_config_entry *entry, void *payload) {
        auto &seen = *static_cast<Seen *>(payload);
        seen.names.emplace_back(entry->name);
        return seen.stop_after == static_cast<int>(seen.names.size()) ? 7 : 0;
    };
    struct Case {
        const char *pattern;
        int stop_after;
        int answer;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"^submodule\\..*\\.path$", -1, 0, {"submodule.lib.path", "submodule.web.path"}},
        {"^submodule\\..*\\.path$", 1, 7, {"submodule.lib.path"}},
        {"^nothing\\.", -1, 0, {}},
        {"(", -1, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        Seen seen{.stop_after = c.stop_after};
        EXPECT_EQ(git_config_foreach_match(config.get(), c.pattern, collect, &seen), c.answer);
        EXPECT_EQ(seen.names, c.names);
        if (c.answer != 0)
            EXPECT_NE(git_error_last(), nullptr);
    }
    Seen all;
    EXPECT_EQ(git_config_foreach(config.get(), collect, &all), 0);
    EXPECT_TRUE(std::ranges::find(all.names, "submodule.web.path") != all.names.end());

    // The iterator forms: by name, and a multivar's values by pattern.
    auto drain = [](git_config_iterator *iterator, bool values) {
        std::vector<std::string> out;
        git_config_entry *entry = nullptr;
        while (git_config_next(&entry, iterator) == 0)
            out.emplace_back(values ? entry->value : entry->name);
        git_config_iterator_free(iterator);
        return out;
    };
    git_config_iterator *iterator = nullptr;
    ASSERT_EQ(git_config_iterator_glob_new(&iterator, config.get(), "^submodule\\..*\\.url$"), 0);
    EXPECT_EQ(drain(iterator, false), (std::vector<std::string>{"submodule.lib.url"}));
    EXPECT_EQ(git_config_iterator_glob_new(&iterator, config.get(), "("), -1);
    ASSERT_EQ(git_config_multivar_iterator_new(&iterator, config.get(), "LX.multi", "^t"), 0);
    EXPECT_EQ(drain(iterator, true), (std::vector<std::string>{"two", "three"}));
    ASSERT_EQ(git_config_multivar_iterator_new(&iterator, config.get(), "lx.multi", nullptr), 0);
    EXPECT_EQ(drain(iterator, true), (std::vector<std::string>{"one", "two", "three"}));
    auto values = [](const git_config_entry *entry, void *payload) {
        static_cast<std::vector<std::string> *>(payload)->emplace_back(entry->value);
        return 0;
    };
    std::vector<std::string> got;
    EXPECT_EQ(git_config_get_multivar_foreach(config.get(), "lx.multi", "e$", values, &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(git_config_get_multivar_foreach(config.get(), "lx.multi", "^none", values, &got),
              GIT_ENOTFOUND);
}

// libgit2 matches its patterns over settings byte for byte, whatever the locale; the desktop runs
// under the user's (GTK sets it from LANG). A submodule and a remote whose names hold a byte that is
// not UTF-8 (Latin-1 "é") are read under a UTF-8 locale as git reads them.
TEST(ConfigMatching, NamesOutsideUtf8ReadAsGitReadsThemUnderAUtf8Locale) {
    struct Locale {
        std::string before = std::setlocale(LC_ALL, nullptr);
        ~Locale() { std::setlocale(LC_ALL, before.c_str()); }
    } restore;
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);

    const std::string name = "caf\xe9";
    TempRepo sub;
    sub.commit("sub", {{"s.txt", "s\n"}});
    TempRepo repo;
    repo.write(".gitmodules", "[submodule \"" + name + "\"]\n\tpath = lib\n\turl = ../sub\n");
    repo.git({"update-index", "--add", "--cacheinfo", "160000," + sub.head() + ",lib"});
    repo.commit("with a submodule");
    repo.git({"remote", "add", name, "https://example.com/a.git"});
    repo.git({"remote", "add", "plain", "https://example.com/b.git"});

    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    };
    auto handle = git::open_handle(repo.root());
    ASSERT_TRUE(handle) << handle.error();

    git_strarray remotes{};
    ASSERT_EQ(git_remote_list(&remotes, handle->get()), 0);
    std::vector<std::string> ours(remotes.strings, remotes.strings + remotes.count);
    git_strarray_dispose(&remotes);
    std::ranges::sort(ours);
    auto theirs = lines(repo.git({"remote"}));
    std::ranges::sort(theirs);
    EXPECT_EQ(ours, theirs);

    // git knows one submodule, by the name .gitmodules gives the path.
    std::vector<std::string> submodules;
    ASSERT_EQ(git_submodule_foreach(
                  handle->get(),
                  [](git_submodule *sm, const char *, void *payload) {
                      static_cast<std::vector<std::string> *>(payload)->push_back(
                          std::string(git_submodule_name(sm)) + " at " + git_submodule_path(sm));
                      return 0;
                  },
                  &submodules),
              0);
    std::vector<std::string> known;
    for (const auto &line :
         lines(repo.git({"config", "-f", ".gitmodules", "--get-regexp", "^submodule\\..*\\.path$"}))) {
        auto space = line.find(' ');
        known.push_back(line.substr(10, space - 10 - 5) + " at " + line.substr(space + 1));
    }
    EXPECT_EQ(submodules, known);
    EXPECT_EQ(known, std::vector<std::string>{name + " at lib"});
}
