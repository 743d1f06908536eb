// Which road answers a repository's status, and why: told for each form that sends a repository past
// a road, with the answer git's own in each.
#include <gtest/gtest.h>

#include <functional>

#include "git/impl.h"
#include "git/status_oracle.h"
#include "git/status_road.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

using namespace status_oracle;
namespace fs = std::filesystem;

namespace {

// A nested repository at `path` holding one commit.
void nested_repository(TempRepo &repo, const std::string &path) {
    // The file is written first because `git -C` needs the folder to exist, and because the commit
    // needs something to hold.
    repo.write(path + "/e.txt", "e\n");
    repo.git({"-C", path, "init", "-q", "-b", "main"});
    repo.git({"-C", path, "add", "-A"});
    repo.git({"-C", path, "commit", "-q", "-m", "nested"});
}

} // namespace

TEST(StatusRoads, EachFormTellsItsRoadAndWhy) {
    struct Form {
        const char *name;
        std::function<void(TempRepo &)> make;
        git::Road road;
        std::string reason; // found in the road's reason
        // Compared, like the fields below it, only for forms that end on libgit2's road; the check
        // loop skips the rest.
        bool pieces = false;
        std::string whole;       // found in the reason for a whole walk
        std::string no_verdicts; // found in the reason for none; empty where verdicts are kept
    };
    auto many = [](TempRepo &r) {
        // Names divide by hundreds, so k = 1199 lands in "m11/f1199.txt": twelve folders of 100
        // files each. With the two files of the base commit the index holds over 1200 entries,
        // which is past the 1000 that the reason for a whole walk speaks of.
        for (int k = 0; k < 1200; ++k)
            r.write("m" + std::to_string(k / 100) + "/f" + std::to_string(k) + ".txt", std::to_string(k));
        r.commit("many");
    };
    const std::vector<Form> forms = {
        {"a plain repository", [](TempRepo &) {}, git::Road::Plain, ""},
        {"a setting in a form only libgit2 reads as git does",
         [](TempRepo &r) {
             // Git accepts a boolean written as an integer, hexadecimal included, so this is true
             // to git; the repository is expected to leave the plain road but not to reach
             // libgit2's.
             r.git({"config", "core.filemode", "0x1"});
         },
         git::Road::Engine, "does not read as libgit2 does"},
        {"core.checkStat minimal, which the plain road serves",
         [](TempRepo &r) {
             r.git({"config", "core.checkStat", "minimal"});
         },
         git::Road::Plain, ""},
        {"a file system monitor",
         [](TempRepo &r) {
             r.git({"config", "core.fsmonitor", "true"});
         },
         git::Road::Libgit2, "core.fsmonitor", false, "fewer than 1000 entries"},
        {"core.ignorecase on libgit2's road",
         [](TempRepo &r) {
             r.git({"config", "core.fsmonitor", "true"});
             r.git({"config", "core.ignorecase", "true"});
         },
         git::Road::Libgit2, "core.fsmonitor", false, "fewer than 1000 entries", "core.ignorecase"},
        {"a large tree on libgit2's road",
         [&](TempRepo &r) {
             // The files are committed before the monitor is configured, so git makes these
             // commits without that setting.
             many(r);
             r.git({"config", "core.fsmonitor", "true"});
         },
         git::Road::Libgit2, "core.fsmonitor", true},
        {"core.ignorecase on a large tree on libgit2's road",
         [&](TempRepo &r) {
             // Size alone would allow the walk in pieces, as the form before this one shows; here
             // core.ignorecase must be the reason for both the whole walk and the missing
             // verdicts.
             many(r);
             r.git({"config", "core.fsmonitor", "true"});
             r.git({"config", "core.ignorecase", "true"});
         },
         git::Road::Libgit2, "core.fsmonitor", false, "core.ignorecase", "core.ignorecase"},
        {"a large tree with a name libgit2 would read as a pattern",
         [&](TempRepo &r) {
             many(r);
             // The star is a wildcard when a path is taken as a pattern. The tree stays large, so
             // the expected reason for a whole walk is this name and not the number of entries.
             r.commit("pattern", {{"st*r.txt", "s\n"}});
             r.git({"config", "core.fsmonitor", "true"});
         },
         git::Road::Libgit2, "core.fsmonitor", false, "would not read literally"},
        {"a submodule whose .gitmodules is gone from the working tree",
         [](TempRepo &r) {
             nested_repository(r, "sub");
             r.commit("sub", {{".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n"}});
             // Only the working copy goes: the commit and the index still hold both .gitmodules
             // and the gitlink.
             fs::remove(r / ".gitmodules");
         },
         git::Road::Libgit2, "a submodule the engine does not model", false, "fewer than 1000 entries"},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        TempRepo repo;
        repo.commit("base", {{"a.txt", "alpha\n"}, {"dir/b.txt", "bravo\n"}});
        form.make(repo);
        repo.write("a.txt", "ALPHA\n");
        repo.write("new.txt", "n\n");
        // Git is asked after the last edit, so its answer and ours describe the same working tree.
        FlagMap expected = git_flags(repo);
        auto answer = git::answer_status(repo.root());
        // Two layers are checked: the result may be an error, or a success that holds no
        // repository, and the message tells them apart.
        ASSERT_TRUE(answer && *answer) << (answer ? "no repository" : answer.error());
        const git::StatusRoad &road = (*answer)->road;
        EXPECT_EQ(text(flags_of((*answer)->items)), text(expected));
        EXPECT_EQ(road.road, form.road) << git::describe(road);
        EXPECT_NE(road.reason.find(form.reason), std::string::npos) << git::describe(road);
        // Searching for an empty text succeeds in any string, so the check above proves nothing
        // for the plain forms; this one makes an empty reason and an expected empty reason go
        // together.
        EXPECT_EQ(road.reason.empty(), form.reason.empty()) << git::describe(road);
        if (form.road != git::Road::Libgit2)
            continue;
        EXPECT_EQ(road.pieces, form.pieces) << git::describe(road);
        EXPECT_NE(road.whole.find(form.whole), std::string::npos) << git::describe(road);
        // An empty `no_verdicts` means verdicts must be kept, and the search below then passes on
        // any text. With "core.ignorecase" there, verdicts must be off and the reason must name
        // the setting.
        EXPECT_EQ(road.verdicts, form.no_verdicts.empty()) << git::describe(road);
        EXPECT_NE(road.no_verdicts.find(form.no_verdicts), std::string::npos) << git::describe(road);
    }
}

// With the debug variable set, every status tells its road on standard error, in one line.
TEST(StatusRoads, TheDebugLogSaysWhichRoadAnsweredAndWhy) {
    TempRepo repo;
    repo.commit("base", {{"a.txt", "alpha\n"}});
    repo.git({"config", "core.fsmonitor", "true"});
    {
        ScopedEnv debug("_LANTERNIX_DEBUG_GIT_STATUS", "1");
        // Capturing starts before the call and ends when the text is fetched; googletest allows
        // one capture of a stream at a time, so the second half starts its own only after this one
        // is over.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(git::status(repo.root()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "lanternix: git status of " + repo.root().string() +
                      ": libgit2 (core.fsmonitor), whole (fewer than 1000 entries), with verdicts\n");
    }
    // Passing nullptr covers the case without the variable, whatever the environment of the test
    // run holds.
    ScopedEnv quiet("_LANTERNIX_DEBUG_GIT_STATUS", nullptr);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(git::status(repo.root()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
