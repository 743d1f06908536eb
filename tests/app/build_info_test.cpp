/*
 * Checks the build's feature keys against the list in the source tree: listed keys are on, near
 * misses are off, and the signature is a digest of the sorted list. It also covers the
 * programming-language file check and the switches tests use to turn keys off. The global
 * allocation functions are replaced for the whole program so that one test can prove lookups
 * allocate nothing.
 */
#include "context/build_info.h"
#include "context/build_info_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <thread>

#include "support/digest.h"

namespace {

// Counts allocations made by this thread, to show that lookups make none.
thread_local std::size_t allocations = 0;

// Reads the list at run time, skipping blank lines and those starting with '#'. A file that cannot
// be opened gives an empty list, which the exact count in the first test catches.
std::vector<std::string> listed_keys() {
    std::ifstream in(std::string(LX_SOURCE_DIR) + "/src/context/build_features.txt");
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            keys.push_back(line);
    return keys;
}

} // namespace

// malloc(0) may return null, but operator new must not, so a size of zero asks for one byte. The
// counter is per thread, so allocations elsewhere do not disturb a measurement.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so both the plain and the sized delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(BuildInfo, EveryListedKeyIsOn) {
    auto keys = listed_keys();
    // The total equals the areas below: 114 + 126 + 199 + 27 + 308 = 774. Adding or removing a key
    // means changing both this number and its area's.
    ASSERT_EQ(keys.size(), 774u);
    std::map<std::string, int> per_area;
    for (const auto& key : keys) {
        EXPECT_TRUE(build_info::enabled(key)) << key;
        ++per_area[key.substr(0, key.find('.'))];
    }
    EXPECT_EQ(per_area, (std::map<std::string, int>{
                            {"workspace", 114}, {"editor", 126}, {"email", 199}, {"git", 27}, {"integrations", 308}}));
}

TEST(BuildInfo, NearMissesAreOff) {
    for (auto key : {"", "workspace", "workspace.about", ".workspace.enabled", "Workspace.enabled", "workspace.enabled.",
                     "workspace.Enabled", " workspace.enabled", "workspace.enabled ", "workspace..enabled",
                     "integrations.chat.mock.enabled", "integrations.cloud.signup", "git.dif", "git.diffs"})
        EXPECT_FALSE(build_info::enabled(key)) << '"' << key << '"';
    EXPECT_FALSE(build_info::enabled(std::string(5000, 'a')));
    // The explicit length keeps the trailing zero byte: "git.diff" has 8 bytes and this view has
    // 9. A comparison that stopped at the zero would wrongly match.
    EXPECT_FALSE(build_info::enabled(std::string_view("git.diff\0", 9)));

    // Every key with one byte less, one more or one changed is off unless it is itself listed.
    auto keys = listed_keys();
    std::set<std::string> set(keys.begin(), keys.end());
    for (const auto& key : keys) {
        // Flipping bit 0x20 changes the case of an ASCII letter, so "git.diff" becomes "Git.diff".
        for (auto near : {key.substr(0, key.size() - 1), key + "s", key.substr(1), std::string(1, key[0] ^ 0x20) + key.substr(1)})
            EXPECT_EQ(build_info::enabled(near), set.contains(near)) << near;
    }
}

TEST(BuildInfo, LookupsAllocateNothing) {
    // The counter is reset right before the lookups, and the loop runs over plain C strings, so
    // nothing but the calls under test could raise it. The results are gathered in one flag and
    // checked afterwards.
    allocations = 0;
    bool any = false;
    for (auto key : {"git.diff", "integrations.providers.beehiiv.library.templates.resolveConflicts", "", "nope"})
        any |= build_info::enabled(key);
    any |= build_info::programming_language_file("gemfile", "");
    (void)build_info::feature_signature();
    EXPECT_TRUE(any);
    EXPECT_EQ(allocations, 0u);
}

TEST(BuildInfo, SignatureIsTheDigestOfTheSortedKeysAndStable) {
    auto keys = listed_keys();
    // Sorting makes the digest independent of the order in the file. Each key is followed by a
    // newline, the last one included, and leaving that out would change the digest.
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (const auto& key : keys)
        joined += key + "\n";
    auto signature = build_info::feature_signature();
    EXPECT_EQ(signature, support::sha256_hex(joined));
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string_view::npos);

    // The threads only count mismatches, and the total is checked after joining. The joins also
    // keep signature and mismatches alive for as long as the lambdas refer to them.
    std::atomic<int> mismatches = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (build_info::feature_signature() != signature || !build_info::enabled("workspace.keepRunning") ||
                    build_info::enabled("integrations.cloud.signup"))
                    ++mismatches;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(BuildInfo, ProgrammingLanguageFiles) {
    struct Case {
        const char* name;
        const char* extension;
        bool expected;
    };
    // "gemfile" matches by name even with the extension "txt", while other names depend on the
    // extension, passed without its dot. Matching is case-sensitive, so "Gemfile" and "RS" fail
    // and callers must lower-case their input first.
    for (auto c : std::initializer_list<Case>{
             {"gemfile", "", true},        {"vagrantfile", "", true},  {"gemfile", "txt", true},
             {"Gemfile", "", false},       {"main.rs", "rs", true},    {"a.c", "c", true},
             {"x.c++", "c++", true},       {"x.ps1", "ps1", true},     {"x.gemspec", "gemspec", true},
             {"x.feature", "feature", true}, {"notes.txt", "txt", false}, {"index.html", "html", false},
             {"mail.mjml", "mjml", false}, {"readme.md", "md", false}, {"x.RS", "RS", false},
             {"makefile", "", false},      {"", "", false},            {"x.", "", false},
             {"x.yaml", "yaml", true},     {"x.yml", "yml", true},     {"x.astro", "astro", true}})
        EXPECT_EQ(build_info::programming_language_file(c.name, c.extension), c.expected) << c.name;
}

TEST(BuildInfo, TestsCanTurnKeysOffInProcess) {
    using build_info::testing::ScopedDisable;
    ASSERT_TRUE(build_info::enabled("workspace.keepRunning"));
    {
        ScopedDisable off("workspace.keepRunning");
        EXPECT_FALSE(build_info::enabled("workspace.keepRunning"));
        EXPECT_TRUE(build_info::enabled("workspace.enabled")); // only that key
        {
            // The key is already off here. A guard that switched it on again regardless would end
            // the outer guard's effect too early.
            ScopedDisable again("workspace.keepRunning");
        }
        EXPECT_FALSE(build_info::enabled("workspace.keepRunning")); // the inner scope changed nothing
    }
    EXPECT_TRUE(build_info::enabled("workspace.keepRunning"));
    EXPECT_FALSE(build_info::testing::disable("integrations.cloud.signup")); // off already
    // disable reports whether it changed anything. No guard undoes this call, so restore_all must
    // follow or the key would stay off for later tests.
    EXPECT_TRUE(build_info::testing::disable("git.diff"));
    build_info::testing::restore_all();
    EXPECT_TRUE(build_info::enabled("git.diff"));
}
