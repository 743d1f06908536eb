// Every command opens its repository through the checked opener, so opening keeps nothing: a
// long-lived process (the agents' tool server, the desktop) opens thousands of times.
#include <gtest/gtest.h>

#include <functional>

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
#include <sanitizer/allocator_interface.h>
#endif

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
