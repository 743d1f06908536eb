// Submodules as git's own status sees them, on superprojects built with `git submodule` itself: our
// engine must serve every case and answer as git does, and so must libgit2's road.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "git/status_oracle.h"
#include "git/superproject.h"
#include "support/temp_repo.h"

namespace status_submodule_test {

namespace fs = std::filesystem;
using namespace status_oracle;
using superproject::Built;
using superproject::submodule;

namespace {

// The superproject with a submodule for each state of the tables below, and the one with a single
// submodule, "sub": each built once (`git submodule add` costs a clone each).
const Built &for_every_state();
// Declared ahead of its definition because the default argument of the constructor below calls it.
const Built &with_one();

// Tests edit a Superproject and never the Built behind it, which is taken by const reference and
// serves every later one. Without an argument the superproject has the single submodule "sub".
struct Superproject : superproject::Superproject {
    explicit Superproject(const Built &from = with_one()) : superproject::Superproject(from) {}
};

// One submodule in one state, named by its path.
struct State {
    // Also serves as the submodule's name in keys such as "submodule.<path>.ignore" and in
    // ".git/modules/<path>", so in the shared tables it must be fit for both. The test of
    // libgit2's road uses it as a mere label and hands `edit` the path "sub" instead.
    const char *path;
    // Gets the path as an argument, so a row can act on a submodule that does not bear the row's
    // name.
    std::function<void(Superproject &, const std::string &path)> edit;
};

using States = std::vector<State>;

// Each state under git's default settings but where the state says otherwise.
const States &default_states() {
    // agree_with_git applies all these rows to one superproject. Each path must therefore be
    // unique within the table, and an edit must keep to its own submodule and its own
    // configuration section, or it would change what another row shows.
    static const States table = {
        {"at-the-recorded-commit", [](Superproject &, const std::string &) {}},
        {"never-initialised",
         [](Superproject &p, const std::string &path) {
             p.top.git(submodule({"deinit", "-f", path}));
             // Deinit empties the folder but keeps the clone under .git/modules; removing that too
             // leaves what a fresh clone of the superproject has before any `git submodule update
             // --init`.
             fs::remove_all(p.top / (".git/modules/" + path));
         }},
        {"deinitialised",
         [](Superproject &p, const std::string &path) {
             // The clone under .git/modules stays, which is the difference from the row above.
             p.top.git(submodule({"deinit", "-f", path}));
         }},
        {"at-another-commit",
         [](Superproject &p, const std::string &path) {
             // Needs a submodule with at least two commits. Its HEAD then differs from the gitlink
             // in the superproject's index, which is a change of the working side.
             p.in(path, {"checkout", "-q", "HEAD~1"});
         }},
        {"modified-content",
         [](Superproject &p, const std::string &path) { p.top.write(path + "/a.txt", "edited\n"); }},
        {"untracked-content",
         [](Superproject &p, const std::string &path) { p.top.write(path + "/new.txt", "n\n"); }},
        {"content-staged-inside",
         [](Superproject &p, const std::string &path) {
             p.top.write(path + "/new.txt", "n\n");
             // Staged in the submodule's index, not in the superproject's: the gitlink there is
             // untouched, so nothing is staged from the superproject's side.
             p.in(path, {"add", "new.txt"});
         }},
        {"untracked-content-its-rules-ignore",
         [](Superproject &p, const std::string &path) {
             // A submodule's ".git" is a file pointing to its module folder, so its exclude rules
             // live there and not under the submodule's path.
             p.top.write(".git/modules/" + path + "/info/exclude", "*.log\n");
             p.top.write(path + "/debug.log", "l\n");
         }},
        {"gitlink-change-staged",
         [](Superproject &p, const std::string &path) {
             p.in(path, {"checkout", "-q", "HEAD~1"});
             // Adding a submodule records the commit it has checked out, so the checkout must come
             // first. The index then differs from HEAD and agrees with the folder: staged, with
             // nothing on the working side.
             p.top.git({"add", path});
         }},
        {"gitlink-change-staged-then-moved-back",
         [](Superproject &p, const std::string &path) {
             p.in(path, {"checkout", "-q", "HEAD~1"});
             p.top.git({"add", path});
             // Three commits are in play: HEAD records the tip, the index now holds the one before
             // it, and the folder is back at the tip. The path is thus changed on both sides,
             // though the folder matches HEAD.
             p.in(path, {"checkout", "-q", "main"});
         }},
        {"folder-removed", [](Superproject &p, const std::string &path) { fs::remove_all(p.top / path); }},
        {"a-file-in-place-of-the-folder",
         [](Superproject &p, const std::string &path) {
             // The folder must go before a file can take its name.
             fs::remove_all(p.top / path);
             p.top.write(path, "a file\n");
         }},
        {"a-file-where-head-has-a-gitlink",
         [](Superproject &p, const std::string &path) {
             // With --cached only the index entry goes and the folder stays, hence the separate
             // removal. Adding the file then puts an ordinary entry where HEAD has a gitlink, a
             // change of type that is staged.
             p.top.git({"rm", "-q", "--cached", path});
             fs::remove_all(p.top / path);
             p.top.write(path, "a file\n");
             p.top.git({"add", path});
         }},
        {"untracked-content-the-configuration-ignores",
         [](Superproject &p, const std::string &path) {
             // The value "untracked" hides new files inside the submodule but would still show an
             // edited one.
             p.top.git({"config", "submodule." + path + ".ignore", "untracked"});
             p.top.write(path + "/new.txt", "n\n");
         }},
        {"modified-content-gitmodules-ignores",
         [](Superproject &p, const std::string &path) {
             // Edits .gitmodules in the working tree without staging it, so the superproject also
             // gains a row for .gitmodules itself. The value "dirty" hides both edits below, and
             // would leave a move to another commit visible.
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "dirty"});
             p.top.write(path + "/a.txt", "edited\n");
             p.top.write(path + "/new.txt", "n\n");
         }},
        {"another-commit-gitmodules-ignores",
         [](Superproject &p, const std::string &path) {
             // The value "all" goes further than "dirty": even a different commit in the submodule
             // is not shown on the working side.
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "all"});
             p.in(path, {"checkout", "-q", "HEAD~1"});
         }},
        {"folder-removed-gitmodules-ignores",
         [](Superproject &p, const std::string &path) {
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "all"});
             fs::remove_all(p.top / path);
         }},
        {"a-file-in-place-of-the-folder-gitmodules-ignores",
         [](Superproject &p, const std::string &path) {
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "all"});
             fs::remove_all(p.top / path);
             p.top.write(path, "a file\n");
         }},
        {"a-staged-change-shown-whatever-the-settings",
         [](Superproject &p, const std::string &path) {
             p.top.git({"config", "submodule." + path + ".ignore", "all"});
             p.in(path, {"checkout", "-q", "HEAD~1"});
             // The move is staged, so it shows when HEAD is compared with the index, and "all"
             // must not hide it there.
             p.top.git({"add", path});
         }},
        {"nested-modified-content",
         [](Superproject &p, const std::string &path) {
             // The inner submodule has to be cloned and checked out first; without this its folder
             // would not be a repository, and the write below would make a plain untracked file
             // instead of an edit to a tracked one.
             p.top.git(submodule({"update", "--init", "--recursive", path}));
             p.top.write(path + "/inner/i.txt", "edited\n");
         }},
        {"nested-untracked-content",
         [](Superproject &p, const std::string &path) {
             p.top.git(submodule({"update", "--init", "--recursive", path}));
             p.top.write(path + "/inner/new.txt", "n\n");
         }},
        {"nested-at-another-commit",
         [](Superproject &p, const std::string &path) {
             p.top.git(submodule({"update", "--init", "--recursive", path}));
             // Moves the inner submodule only: the outer one keeps its commit and becomes modified
             // because its own gitlink no longer matches.
             p.in(path + "/inner", {"checkout", "-q", "HEAD~1"});
         }},
        {"nested-untracked-content-its-submodule-ignores",
         [](Superproject &p, const std::string &path) {
             p.top.git(submodule({"update", "--init", "--recursive", path}));
             // Set in the submodule's own configuration, not in the superproject's, so it takes
             // effect only where the inner submodule is judged on the outer one's behalf.
             p.in(path, {"config", "submodule.inner.ignore", "untracked"});
             p.top.write(path + "/inner/new.txt", "n\n");
         }},
    };
    return table;
}

// Each state under "diff.ignoreSubmodules=dirty", which a submodule's own setting replaces.
const States &ignoring_states() {
    // Two of these paths also stand in the table above, so the shared superproject needs only one
    // more submodule for this one. The same path can be used twice because the two tables are
    // applied to separate superprojects.
    static const States table = {
        {"modified-content",
         [](Superproject &p, const std::string &path) { p.top.write(path + "/a.txt", "edited\n"); }},
        {"at-another-commit",
         [](Superproject &p, const std::string &path) {
             // Still shown under "dirty", which hides changed content but not a changed commit.
             p.in(path, {"checkout", "-q", "HEAD~1"});
         }},
        {"untracked-content-its-setting-shows",
         [](Superproject &p, const std::string &path) {
             // The submodule's own "none" replaces the general "dirty", so the new file must show.
             p.top.git({"config", "submodule." + path + ".ignore", "none"});
             p.top.write(path + "/new.txt", "n\n");
         }},
    };
    return table;
}

const Built &for_every_state() {
    // The list is computed by a lambda called on the spot, inside the initialiser of a static, so
    // the costly build happens on the first call and not again. The 23 default states and 3
    // ignoring ones give 24 paths, since "modified-content" and "at-another-commit" stand in both
    // tables.
    static const Built once(
        [] {
            std::vector<std::string> paths;
            // Pointers to the tables stay valid because each is a static inside its function.
            for (const auto *states : {&default_states(), &ignoring_states()})
                for (const auto &state : *states)
                    if (std::find(paths.begin(), paths.end(), state.path) == paths.end())
                        paths.emplace_back(state.path);
            return paths;
        }(),
        "a-gitlink-where-head-has-a-file");
    return once;
}

const Built &with_one() {
    static const Built once({"sub"});
    return once;
}

// A superproject whose submodules are each in a state, with `setup` applied first (the others stay
// at their recorded commits): git's answer, the engine's on both of its roads (it must serve the
// superproject), libgit2's, and the view the command builds, without libgit2.
void agree_with_git(const States &states, const std::function<void(Superproject &)> &setup) {
    // A superproject of its own for each call, so the edits of one table do not reach the next.
    Superproject p(for_every_state());
    setup(p);
    // All states stand side by side in one tree; a fault in one row therefore appears as a
    // differing line in the text compared below, under that row's path.
    for (const auto &state : states)
        state.edit(p, state.path);

    FlagMap expected = git_flags(p.top);
    EXPECT_EQ(text(engine_flags(p.top)), text(expected));
    EXPECT_EQ(text(fallback_flags(p.top)), text(expected)) << "(libgit2)";

    // Read after the fallback check, which goes through libgit2 itself, so that the count covers
    // the building of the view alone.
    auto before = git::libgit2_uses();
    auto view = git::status(p.top.root());
    EXPECT_EQ(git::libgit2_uses(), before);
    // A failure here returns from this helper only; the calling test goes on with its next table.
    ASSERT_TRUE(view && *view) << (view ? "no repository" : view.error());
    FlagMap shown;
    for (const auto &entry : (*view)->files)
        shown[entry.path] = {entry.staged, entry.working};
    EXPECT_EQ(text(shown), text(expected)) << "(view)";
}

} // namespace

TEST(StatusSubmodules, GitlinksAgreeWithGitAndTheEngineServesThem) {
    // Submodules that belong only to the other table are left unedited here, but are still part of
    // the answer compared.
    agree_with_git(default_states(), [](Superproject &) {});
    // "diff.ignoreSubmodules", which a submodule's own setting replaces.
    agree_with_git(ignoring_states(), [](Superproject &p) {
        // Applied before the edits, and in the superproject's configuration, so it covers every
        // submodule without a setting of its own.
        p.top.git({"config", "diff.ignoreSubmodules", "dirty"});
    });
}

// A submodule opened as a project of its own: its ".git" is a file naming the superproject's
// module folder, whose configuration names the working tree back.
TEST(StatusSubmodules, ASubmoduleOpenedAsTheProject) {
    Superproject p;
    p.top.write("sub/a.txt", "edited\n");
    p.top.write("sub/new.txt", "n\n");
    // The root given is the submodule's folder, so the paths come back relative to it: "a.txt",
    // not "sub/a.txt".
    auto view = git::status(p.top / "sub");
    ASSERT_TRUE(view && *view) << (view ? "no repository" : view.error());
    FlagMap shown;
    for (const auto &entry : (*view)->files)
        shown[entry.path] = {entry.staged, entry.working};
    // Written out by hand rather than asked of git: an edited and an untracked file both count as
    // working and not as staged.
    EXPECT_EQ(text(shown), "a.txt -W\nnew.txt -W\n");
    auto plain = git::plain_status_items(p.top / "sub");
    // A success without a value means the plain path declined, which is not an error but would
    // fail this test.
    ASSERT_TRUE(plain && *plain) << "the plain path left the submodule to libgit2";
    EXPECT_EQ(text(flags_of(**plain)), text(shown));
}

// Forms the engine leaves to libgit2, whose answer stands as it did.
TEST(StatusSubmodules, UnmodelledFormsGoToLibgit2) {
    const std::vector<std::pair<const char *, std::function<void(Superproject &)>>> forms = {
        {".gitmodules read from the index", [](Superproject &p) { fs::remove(p.top / ".gitmodules"); }},
        {"an ignore value git refuses",
         [](Superproject &p) {
             // Not one of the values git knows (none, untracked, dirty, all). Since git refuses
             // it, there is no answer of git's to compare with, and the test looks at one row
             // only.
             p.top.git({"config", "submodule.sub.ignore", "some"});
         }},
        {"a submodule whose form the engine does not model",
         [](Superproject &p) {
             // The setting is in the submodule's configuration alone; the superproject's own form
             // gives the engine no reason to decline.
             p.in("sub", {"config", "core.fsmonitor", "true"});
         }},
    };
    for (const auto &[name, setup] : forms) {
        Superproject p;
        setup(p);
        // An edit outside the submodule, whose flags are the same for all three forms.
        p.top.write("t.txt", "edited\n");
        auto opened = p.top.open();
        auto native = git::native_status(*opened);
        // Declining must be a success that holds nothing. An error fails here, and an answer fails
        // on the next line.
        ASSERT_TRUE(native) << name << ": " << native.error();
        EXPECT_FALSE(native->has_value()) << name;
        EXPECT_FALSE(git::plain_status_items(p.top.root())) << name;
        auto items = git::status_items(*opened);
        ASSERT_TRUE(items) << name << ": " << items.error();
        // Indexing the map makes a missing row read as neither staged nor working, so an absent
        // "t.txt" fails the comparison too.
        EXPECT_EQ(flags_of(*items)["t.txt"], Flags(false, true)) << name;
    }
}

// Where a setting sends the superproject to libgit2's road, its submodule rows are still judged by
// git's reading of the settings: the configuration's "submodule.<name>.ignore" over .gitmodules', a
// submodule .gitmodules names by another path, and what the submodule's own status shows.
TEST(StatusSubmodules, Libgit2sRoadWeighsSubmodulesAsGitDoes) {
    const States rows = {
        {"the configuration's none over .gitmodules' all, at another commit",
         [](Superproject &p, const std::string &path) {
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "all"});
             // The configuration outranks .gitmodules, so "none" wins over "all" and the other
             // commit must show.
             p.top.git({"config", "submodule." + path + ".ignore", "none"});
             p.in(path, {"checkout", "-q", "HEAD~1"});
         }},
        {"the configuration's none over .gitmodules' all, untracked content",
         [](Superproject &p, const std::string &path) {
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "all"});
             p.top.git({"config", "submodule." + path + ".ignore", "none"});
             p.top.write(path + "/new.txt", "n\n");
         }},
        {"the configuration's all over .gitmodules' none, modified content",
         [](Superproject &p, const std::string &path) {
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "none"});
             // The reverse of the rows above: now the configuration's "all" must hide what
             // .gitmodules would show.
             p.top.git({"config", "submodule." + path + ".ignore", "all"});
             p.top.write(path + "/a.txt", "edited\n");
         }},
        {"diff.ignoreSubmodules all, .gitmodules' none, untracked content",
         [](Superproject &p, const std::string &path) {
             p.top.git({"config", "diff.ignoreSubmodules", "all"});
             // A setting for one submodule beats the general one even when it comes only from
             // .gitmodules, so the new file shows despite "all".
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "none"});
             p.top.write(path + "/new.txt", "n\n");
         }},
        {".gitmodules naming another path, at another commit",
         [](Superproject &p, const std::string &path) {
             // The section keeps its name and loses its path, so no section describes the gitlink
             // that still stands at "sub".
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".path", "elsewhere"});
             p.in(path, {"checkout", "-q", "HEAD~1"});
         }},
        {"ignore untracked, untracked content in a nested submodule",
         [](Superproject &p, const std::string &path) {
             p.top.git({"config", "submodule." + path + ".ignore", "untracked"});
             p.top.git(submodule({"update", "--init", "--recursive", path}));
             p.top.write(path + "/inner/new.txt", "n\n");
         }},
        {"the submodule's own status.showUntrackedFiles no, untracked content",
         [](Superproject &p, const std::string &path) {
             p.in(path, {"config", "status.showUntrackedFiles", "no"});
             p.top.write(path + "/new.txt", "n\n");
         }},
    };
    // Each entry is a full `git config` command with the key in second place; the loop below
    // relies on that position when it unsets the key.
    const std::vector<std::pair<const char *, std::vector<std::string>>> roads = {
        {"core.fsmonitor", {"config", "core.fsmonitor", "true"}},
    };
    for (const auto &row : rows) {
        // Unlike agree_with_git, each row gets a superproject of its own, since all of them edit
        // the one submodule "sub".
        Superproject p;
        row.edit(p, "sub");
        p.top.write("t.txt", "edited\n"); // a row of the superproject's own beside
        // Taken before a road's setting is added, and used for every road: the setting may change
        // who answers, not what the answer is.
        FlagMap expected = git_flags(p.top);
        EXPECT_EQ(text(fallback_flags(p.top)), text(expected)) << row.path;
        for (const auto &[road, setting] : roads) {
            p.top.git(setting);
            // Opened after the setting is written, so the repository is read with it in place.
            auto opened = p.top.open();
            auto native = git::native_status(*opened);
            // Proves that the engine declines, without which the comparison below could pass on
            // the engine's answer and say nothing of libgit2's.
            ASSERT_TRUE(native && !native->has_value()) << row.path << ", " << road;
            auto view = git::status(p.top.root());
            ASSERT_TRUE(view && *view) << row.path << ", " << road;
            FlagMap shown;
            for (const auto &entry : (*view)->files)
                shown[entry.path] = {entry.staged, entry.working};
            EXPECT_EQ(text(shown), text(expected)) << row.path << ", " << road;
            // Removes the key so that a further road would start from the row's own configuration.
            p.top.git({"config", "--unset", setting[1]});
        }
    }
}

} // namespace status_submodule_test
