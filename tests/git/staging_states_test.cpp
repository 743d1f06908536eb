// Staging held to `git add` on a copy of the same repository: every everyday setting and state of
// a path, staged alone and with everything else, conflicts under distrusted file modes, a racy
// rewrite, and the switch under settings kept in config.worktree. Each row either stores git's
// entries or refuses with the repository untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "everyday_states.h"
#include "git/commands.h"
#include "project/project.h"

namespace staging_states_test {

namespace {

using namespace everyday;

// The index as git lists it: every entry's mode, blob and stage, and what undoing a resolution
// would bring back.
std::string entries(const TempRepo &r) {
    return git_text(r, {"ls-files", "-s"}) + git_text(r, {"ls-files", "--resolve-undo"});
}

// Settings under which git turns the file into a blob by a conversion not run here, where a
// refusal is the sound answer.
bool converts_unrun(const Setting &setting) {
    return everyday::converts_unrun(setting.name);
}

// A window showing `r`, as the interface has it.
struct Window {
    project::Workspace workspace;
    explicit Window(const TempRepo &r) { workspace.lock("main")->set(r.root()); }
};

bool tracked_or_present(const TempRepo &r, const std::string &path) {
    return fs::exists(fs::symlink_status(r / path)) ||
           r.git_status_code({"ls-files", "--error-unmatch", "--", path}) == 0;
}

enum class Staging { One, All };

struct Row {
    const Setting *setting;
    const UserState *state;
    bool tracked;
    Staging staging;
};

TEST(StagingStates, StoresWhatGitAddStoresOrRefusesWithTheIndexUnchanged) {
    const Tree base = [] {
        Tree tree = bystander_base();
        tree["page.html"] = {"page\n"};
        return tree;
    }();
    const std::set<std::string> all_staged = {"an edit",
                                              "an edit with CRLF line ends",
                                              "line ends alone rewritten",
                                              "made executable",
                                              "deleted",
                                              "untracked",
                                              "intent to add"};
    std::vector<Row> rows;
    for (const auto &setting : settings())
        for (const auto &state : user_states())
            for (bool tracked : {true, false}) {
                Place place{setting, "", tracked ? std::optional<Entry>(base.at("page.html")) : std::nullopt,
                            std::nullopt};
                if (!state.fits(place))
                    continue;
                rows.push_back({&setting, &state, tracked, Staging::One});
                // Staging everything picks the same files through the status: a few states of each
                // kind of change, with the bystanders' edit and new file beside them.
                if (all_staged.contains(state.name))
                    rows.push_back({&setting, &state, tracked, Staging::All});
            }
    Made made;
    run(rows.size(), [&](std::size_t k, Pair &pair) {
        const Row &row = rows[k];
        const std::string path = row.tracked ? "page.html" : "new.html";
        SCOPED_TRACE(row.setting->name + " / " + row.state->name + " / " + path +
                     (row.staging == Staging::One ? " / staged alone" : " / all staged"));
        made.copy(row.setting->name, pair.ours, [&](const TempRepo &r) { make(r, *row.setting, base); });
        Place place{*row.setting, path, row.tracked ? std::optional<Entry>(base.at(path)) : std::nullopt,
                    std::nullopt};
        row.state->make(pair.ours, place);
        bystanders(pair.ours, *row.setting);
        pair.twin_up();
        const auto before = standing(pair.ours);

        Window window(pair.ours);
        Status done = row.staging == Staging::One
                          ? git::git_stage(window.workspace, "main", path, true)
                          : git::git_stage_all(window.workspace, "main", pair.ours.root().string(), true);
        // The user names the file: an ignored one is staged too. A path that is neither tracked nor
        // there is nothing to stage, where git's add fails on the unmatched name.
        bool git_went_through = true;
        if (row.staging == Staging::All)
            git_went_through = pair.twin.git_status_code({"add", "-A"}) == 0;
        else if (tracked_or_present(pair.twin, path))
            git_went_through = pair.twin.git_status_code({"add", "-f", "--", path}) == 0;

        if (!done) {
            // Where git went through, only a conversion this app does not run may refuse, by name;
            // where git refused too (a line-end check), any refusal that changed nothing holds.
            if (git_went_through) {
                EXPECT_TRUE(converts_unrun(*row.setting)) << "refused: " << done.error();
                EXPECT_NE(done.error().find("`git add"), std::string::npos) << done.error();
            }
            EXPECT_TRUE(standing(pair.ours) == before) << "refused but changed the repository";
            return;
        }
        EXPECT_TRUE(git_went_through) << "git refused, ours went through";
        EXPECT_EQ(entries(pair.ours), entries(pair.twin));
        EXPECT_FALSE(fs::exists(pair.ours / ".git/index.lock"));
    });
}

// The refusal names the attribute that asks for the conversion and how to stage the file anyway.
TEST(StagingStates, RefusalNamesTheAttributeAndGitAdd) {
    struct Case {
        const char *name, *attributes, *configure_key, *configure_value, *named;
    };
    const Case cases[] = {
        {"a clean filter", "*.up filter=up\n", "filter.up.clean", "tr a-z A-Z", "filter=up"},
        {"a required driver without a command", "*.up filter=nope\n", "filter.nope.required", "true",
         "filter=nope"},
        {"a working-tree encoding", "*.up working-tree-encoding=UTF-16LE\n", nullptr, nullptr,
         "working-tree-encoding=UTF-16LE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo r;
        r.commit("base", {{".gitattributes", c.attributes}});
        if (c.configure_key)
            r.git({"config", c.configure_key, c.configure_value});
        r.write("n.up", "hello\n");
        const auto index = r.read(".git/index");
        Window window(r);
        auto done = git::git_stage(window.workspace, "main", "n.up", true);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().find(c.named), std::string::npos) << done.error();
        EXPECT_NE(done.error().find("`git add -- n.up`"), std::string::npos) << done.error();
        EXPECT_EQ(r.read(".git/index"), index);
    }
    // A driver that only checks files out, or one no setting names, changes nothing on the way in:
    // git stores the bytes as they are, and so does staging here.
    for (const char *attributes : {"*.up filter=out\n", "*.up filter=unknown working-tree-encoding=utf8\n"}) {
        SCOPED_TRACE(attributes);
        TempRepo r;
        r.commit("base", {{".gitattributes", attributes}});
        r.git({"config", "filter.out.smudge", "cat"});
        r.write("n.up", "hello\n");
        Window window(r);
        ASSERT_TRUE(git::git_stage(window.workspace, "main", "n.up", true));
        EXPECT_EQ(r.git({"rev-parse", ":n.up"}), r.git({"hash-object", "--no-filters", "n.up"}));
    }
}

// git takes the mode of a resolved entry, where it distrusts the file's own, from our side, else
// the ancestor, else theirs.
TEST(StagingStates, ResolvedConflictKeepsTheModeGitKeeps) {
    struct Case {
        const char *name;
        std::optional<Entry> ancestor, ours, theirs; // none: absent on that side
    };
    const Case cases[] = {
        {"deleted by us", Entry{"base\n", true}, std::nullopt, Entry{"theirs\n", false}},
        {"deleted by them", Entry{"base\n", false}, Entry{"ours\n", true}, std::nullopt},
        {"added by both", std::nullopt, Entry{"ours\n", true}, Entry{"theirs\n", false}},
        {"changed by both", Entry{"base\n", true}, Entry{"ours\n", false}, Entry{"theirs\n", true}},
    };
    const auto &plain = setting("plain");
    run(std::size(cases), [&](std::size_t k, Pair &pair) {
        const Case &c = cases[k];
        SCOPED_TRACE(c.name);
        const TempRepo &r = pair.ours;
        auto tree = [](const std::optional<Entry> &side) {
            Tree t = {{"keep.txt", {"keep\n"}}};
            if (side)
                t["c.txt"] = *side;
            return t;
        };
        r.git({"init", "-q", "-b", "main"});
        commit_tree(r, plain, tree(c.ancestor), "ancestor");
        r.git({"checkout", "-q", "-b", "theirs"});
        commit_tree(r, plain, tree(c.theirs), "theirs");
        r.git({"checkout", "-q", "main"});
        commit_tree(r, plain, tree(c.ours), "ours");
        r.git({"config", "core.fileMode", "false"});
        ASSERT_NE(r.git_status_code({"merge", "-q", "theirs"}), 0);
        r.write("c.txt", "resolved\n");
        pair.twin_up();

        Window window(r);
        auto done = git::git_stage(window.workspace, "main", "c.txt", true);
        ASSERT_TRUE(done) << done.error();
        pair.twin.git({"add", "--", "c.txt"});
        EXPECT_EQ(entries(pair.ours), entries(pair.twin));
    });
}

// A file staged, then rewritten with the same size and its modification time put back, in the
// second the index was written: git's racy rule compares its content, so `git add -A` stages the
// rewrite. The times are set, not waited for, and the twin is made the same way.
TEST(StagingStates, StageAllTakesARacyRewriteAsGitDoes) {
    const std::size_t rounds = 20;
    run(rounds, [&](std::size_t k, Pair &pair) {
        SCOPED_TRACE("round " + std::to_string(k));
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const time_t second = now.tv_sec - 10;
        auto make = [&](const TempRepo &r) {
            r.git({"init", "-q", "-b", "main"});
            for (int n = 1; n <= 3; ++n)
                r.write("f" + std::to_string(n) + ".txt", "line " + std::to_string(n) + " aaaa\n");
            r.git({"add", "-A"});
            r.git({"commit", "-qm", "1"});
            r.git({"config", "core.trustctime", "false"});
            const timespec staged[2] = {{second, 0}, {second, static_cast<long>(1000 + k)}};
            r.write("f2.txt", "line 2 bbbb\n");
            ASSERT_EQ(::utimensat(AT_FDCWD, (r / "f2.txt").c_str(), staged, 0), 0);
            r.git({"add", "f2.txt"});
            r.write("f2.txt", "line 2 cccc\n");
            ASSERT_EQ(::utimensat(AT_FDCWD, (r / "f2.txt").c_str(), staged, 0), 0);
            // The index written later in the same second: by git's rule, by the second, the entry
            // may have changed unseen; by a finer clock it looks older than the index.
            const timespec written[2] = {{second, 0}, {second, 999'000'000L - static_cast<long>(k)}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (r / ".git/index").c_str(), written, 0), 0);
        };
        make(pair.ours);
        make(pair.twin);
        Window window(pair.ours);
        auto done = git::git_stage_all(window.workspace, "main", pair.ours.root().string(), true);
        ASSERT_TRUE(done) << done.error();
        pair.twin.git({"add", "-A"});
        EXPECT_EQ(pair.twin.git({"rev-parse", ":f2.txt"}), pair.twin.git({"hash-object", "f2.txt"}));
        EXPECT_EQ(entries(pair.ours), entries(pair.twin));
    });
}

// The status of a file committed through a clean filter and left alone lists no change, as git's
// status, also where the index was written in the file's second and its content must be looked at.
TEST(StagingStates, StatusOfAnUntouchedFilteredFileListsNoChange) {
    TempRepo r(false);
    make(r, setting("a clean filter"), {{"page.html", {"page\n"}}});
    struct stat st {};
    ASSERT_EQ(::stat((r / "page.html").c_str(), &st), 0);
    const timespec written[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (r / ".git/index").c_str(), written, 0), 0);
    EXPECT_EQ(git_text(r, {"status", "--porcelain"}), "");
    auto repo = r.open();
    auto items = git::status_items(*repo);
    ASSERT_TRUE(items) << items.error();
    for (const auto &item : *items)
        ADD_FAILURE() << item.path << " listed with " << item.status;
}

// Settings kept in config.worktree hold for the switch's working files as for `git switch`.
TEST(StagingStates, SwitchWritesFilesUnderTheWorktreeSettings) {
    std::vector<std::pair<const Setting *, const TargetChange *>> rows;
    for (const char *name :
         {"core.autocrlf=true in config.worktree", "core.fileMode=false in config.worktree",
          "core.autocrlf=true by an includeIf in config.worktree"})
        for (const auto &change : target_changes())
            if (change.name == "changes it" || change.name == "adds it" ||
                change.name == "makes it executable")
                rows.emplace_back(&setting(name), &change);
    run(rows.size(), [&](std::size_t k, Pair &pair) {
        const auto &[s, change] = rows[k];
        SCOPED_TRACE(s->name + " / " + change->name);
        make(pair.ours, *s, change->base, change->target);
        pair.twin_up();
        const auto before = standing(pair.ours);
        Window window(pair.ours);
        auto done = git::git_switch_branch(window.workspace, "main", "target", false);
        bool git_went_through = pair.twin.git_status_code({"switch", "-q", "target"}) == 0;
        expect_as_git(pair, before, done ? std::nullopt : std::optional(done.error()), git_went_through);
    });
}

} // namespace

} // namespace staging_states_test
