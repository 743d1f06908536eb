// The git panel on a submodule's row, with git's own commands as the oracle: each writer leaves the
// superproject as git's command leaves a copy of it (a submodule's gitlink is staged at the commit its
// HEAD names, never as deleted while its folder is there, whatever the submodule settings hide), and
// a gitlink's patch is the text `git diff` prints.
#include <gtest/gtest.h>

#include <functional>

#include "chat/images.h"
#include "git/superproject.h"
#include "git/writer_state.h"
#include "support/git_window.h"

namespace submodule_writers_test {

using support::Json;
namespace fs = std::filesystem;
using superproject::Built;
using superproject::submodule;
using superproject::Superproject;

namespace {

// The submodule of every case, in a folder of its own so that a folder's writers reach it too.
constexpr const char *SUB = "mods/sub";
constexpr const char *FOLDER = "mods";

// The superproject with an author of its own for commits, ours and git's.
const Built &built() {
    static const Built once({SUB});
    static const bool author = [] {
        once.top.git({"config", "user.name", "Ada"});
        once.top.git({"config", "user.email", "ada@example.com"});
        return true;
    }();
    (void)author;
    return once;
}

// One state of the submodule, set up by git itself.
struct State {
    const char *name;
    std::function<void(Superproject &)> edit;
};

void at_another_commit(Superproject &p) {
    p.in(SUB, {"checkout", "-q", "HEAD~1"});
}

void gitmodules(Superproject &p, const std::string &variable, const std::string &value) {
    p.top.git({"config", "-f", ".gitmodules", std::string("submodule.") + SUB + "." + variable, value});
    p.top.git({"commit", "-q", "-m", "settings", ".gitmodules"});
}

// A repository of its own beside the submodule, which the superproject does not track.
void nested_repository(Superproject &p) {
    p.top.git({"init", "-q", std::string(FOLDER) + "/own"});
    p.in(std::string(FOLDER) + "/own", {"commit", "-q", "--allow-empty", "-m", "own"});
}

const std::vector<State> &states() {
    static const std::vector<State> table = {
        {"at the recorded commit", [](Superproject &) {}},
        {"at another commit", at_another_commit},
        {"modified content", [](Superproject &p) { p.top.write(std::string(SUB) + "/a.txt", "edited\n"); }},
        {"untracked content", [](Superproject &p) { p.top.write(std::string(SUB) + "/new.txt", "n\n"); }},
        {"at another commit with modified content",
         [](Superproject &p) {
             at_another_commit(p);
             p.top.write(std::string(SUB) + "/a.txt", "edited\n");
         }},
        {"never initialised",
         [](Superproject &p) {
             p.top.git(submodule({"deinit", "-f", SUB}));
             fs::remove_all(p.top / (std::string(".git/modules/") + SUB));
         }},
        {"a repository without a commit in its place",
         [](Superproject &p) {
             fs::remove_all(p.top / SUB);
             p.top.git({"init", "-q", SUB});
         }},
        {"folder removed", [](Superproject &p) { fs::remove_all(p.top / SUB); }},
        {"a file in place of the folder",
         [](Superproject &p) {
             fs::remove_all(p.top / SUB);
             p.top.write(SUB, "a file\n");
         }},
        {"its change staged, then moved back",
         [](Superproject &p) {
             at_another_commit(p);
             p.top.git({"add", SUB});
             p.in(SUB, {"checkout", "-q", "main"});
         }},
        {"at another commit, .gitmodules ignoring it",
         [](Superproject &p) {
             gitmodules(p, "ignore", "all");
             at_another_commit(p);
         }},
        {"folder removed, .gitmodules ignoring it",
         [](Superproject &p) {
             gitmodules(p, "ignore", "all");
             fs::remove_all(p.top / SUB);
         }},
        {"at another commit, the configuration's none over .gitmodules' all",
         [](Superproject &p) {
             gitmodules(p, "ignore", "all");
             p.top.git({"config", std::string("submodule.") + SUB + ".ignore", "none"});
             at_another_commit(p);
         }},
        {"at another commit, .gitmodules naming another path",
         [](Superproject &p) {
             gitmodules(p, "path", "elsewhere");
             at_another_commit(p);
         }},
        {"at another commit, diff.ignoreSubmodules all",
         [](Superproject &p) {
             p.top.git({"config", "diff.ignoreSubmodules", "all"});
             at_another_commit(p);
         }},
        {"at another commit, diff.ignoreSubmodules all and .gitmodules none",
         [](Superproject &p) {
             gitmodules(p, "ignore", "none");
             p.top.git({"config", "diff.ignoreSubmodules", "all"});
             at_another_commit(p);
         }},
        {"a repository of its own beside it", nested_repository},
    };
    return table;
}

class SubmoduleWriters : public GitWindow {
public:
    using GitWindow::invoke;
    std::string root_of(const Superproject &p) const { return p.top.root().string(); }
    // The patch `git diff` prints for `path` in `theirs`, and ours in the window's project.
    std::pair<std::string, Result<Json>> patches(const Superproject &ours, const Superproject &theirs,
                                                 const std::string &path, bool staged) {
        std::vector<std::string> args = {"diff"};
        if (staged)
            args.push_back("--cached");
        args.insert(args.end(), {"--", path});
        return {theirs.top.git(args),
                invoke("git_file_diff", Json{{"root", root_of(ours)}, {"path", path}, {"staged", staged}})};
    }

protected:
    void SetUp() override {
        GitWindow::SetUp();
        (void)built();
    }
    // The superproject in `state`, set up once for every writer.
    static std::unique_ptr<Superproject> in(const State &state) {
        auto p = std::make_unique<Superproject>(built());
        state.edit(*p);
        return p;
    }
    // Two copies of `from`: ours, the window's project, and git's own beside.
    void prepare(const Superproject &from, std::unique_ptr<Superproject> &ours,
                 std::unique_ptr<Superproject> &theirs) {
        ours = std::make_unique<Superproject>(from.top);
        theirs = std::make_unique<Superproject>(from.top);
        workspace->lock("main")->set(ours->top.root());
    }
};

} // namespace

// Each writer against git's command for it, in every state: what the index, HEAD and the next status
// hold afterwards; a commit that git refuses for want of staged changes is refused too.
TEST_F(SubmoduleWriters, EveryWriterLeavesWhatGitLeaves) {
    using Ours = std::function<Result<Json>(SubmoduleWriters &, const Superproject &)>;
    struct Writer {
        const char *name;
        std::vector<std::vector<std::string>> before; // run first in the copy both are made from
        Ours ours;
        std::vector<std::vector<std::string>> theirs;
    };
    auto commit = [](SubmoduleWriters &t, const Superproject &) {
        return t.invoke("git_commit", Json{{"message", "selected"}, {"name", ""}, {"email", ""}});
    };
    const std::vector<Writer> writers = {
        {"stage",
         {},
         [](SubmoduleWriters &t, const Superproject &) {
             return t.invoke("git_stage", Json{{"path", SUB}, {"staged", true}});
         },
         {{"add", "--", SUB}}},
        {"stage, then commit the staged row",
         {},
         [commit](SubmoduleWriters &t, const Superproject &p) -> Result<Json> {
             LX_TRY(t.invoke("git_stage", Json{{"path", SUB}, {"staged", true}}));
             return commit(t, p);
         },
         {{"add", "--", SUB}, {"commit", "-q", "-m", "selected"}}},
        {"stage the folder",
         {},
         [](SubmoduleWriters &t, const Superproject &p) {
             return t.invoke("git_stage_folder",
                             Json{{"root", t.root_of(p)}, {"path", FOLDER}, {"staged", true}});
         },
         {{"add", "--", FOLDER}}},
        {"stage every change",
         {},
         [](SubmoduleWriters &t, const Superproject &p) {
             return t.invoke("git_stage_all", Json{{"root", t.root_of(p)}, {"staged", true}});
         },
         {{"add", "-A"}}},
        {"unstage",
         {{"add", "-A"}},
         [](SubmoduleWriters &t, const Superproject &) {
             return t.invoke("git_stage", Json{{"path", SUB}, {"staged", false}});
         },
         {{"reset", "-q", "--", SUB}}},
        {"unstage every change",
         {{"add", "-A"}},
         [](SubmoduleWriters &t, const Superproject &p) {
             return t.invoke("git_stage_all", Json{{"root", t.root_of(p)}, {"staged", false}});
         },
         {{"reset", "-q"}}},
        {"unstage the folder",
         {{"add", "-A"}},
         [](SubmoduleWriters &t, const Superproject &p) {
             return t.invoke("git_stage_folder",
                             Json{{"root", t.root_of(p)}, {"path", FOLDER}, {"staged", false}});
         },
         {{"reset", "-q", "--", FOLDER}}},
    };
    using Commands = std::vector<std::vector<std::string>>;
    for (const auto &state : states()) {
        auto base = in(state);
        // Writers that start with the same commands share a copy with those run; git's twin of a
        // writer whose commands continue the previous writer's is that writer's twin, carried on.
        std::map<Commands, std::unique_ptr<Superproject>> started;
        std::unique_ptr<Superproject> twin;
        Commands twin_ran;
        bool git_failed = false;
        for (const auto &writer : writers) {
            std::string name = std::string(state.name) + ", " + writer.name;
            const Superproject *from = base.get();
            if (!writer.before.empty()) {
                auto &made = started[writer.before];
                if (!made) {
                    made = std::make_unique<Superproject>(base->top);
                    for (const auto &command : writer.before)
                        made->top.git(command);
                }
                from = made.get();
            }
            Commands commands = writer.before;
            commands.insert(commands.end(), writer.theirs.begin(), writer.theirs.end());
            auto ours = std::make_unique<Superproject>(from->top);
            workspace->lock("main")->set(ours->top.root());
            std::size_t ran = 0;
            if (twin && commands.size() > twin_ran.size() &&
                std::equal(twin_ran.begin(), twin_ran.end(), commands.begin())) {
                ran = twin_ran.size();
            } else {
                twin = std::make_unique<Superproject>(from->top);
                ran = writer.before.size();
                git_failed = false;
            }
            auto reply = writer.ours(*this, *ours);
            for (; ran < commands.size(); ++ran)
                git_failed = git_failed || twin->top.git_status_code(commands[ran]) != 0;
            twin_ran = commands;
            if (git_failed) {
                ASSERT_FALSE(reply) << name;
                EXPECT_EQ(reply.error(), "There are no staged changes") << name;
            } else {
                ASSERT_TRUE(reply) << name << ": " << reply.error();
            }
            EXPECT_EQ(writer_state::state(ours->top), writer_state::state(twin->top)) << name;
        }
    }
}

// A gitlink's patch, staged and unstaged, is the text `git diff` prints for it.
TEST_F(SubmoduleWriters, AGitlinksPatchIsWhatGitPrints) {
    std::vector<State> table = states();
    table.push_back({"its change staged", [](Superproject &p) {
                         at_another_commit(p);
                         p.top.git({"add", SUB});
                     }});
    table.push_back({"its change staged, .gitmodules ignoring it", [](Superproject &p) {
                         gitmodules(p, "ignore", "all");
                         at_another_commit(p);
                         p.top.git({"add", SUB});
                     }});
    table.push_back({"its removal staged", [](Superproject &p) {
                         p.top.git({"rm", "-q", "--cached", SUB});
                     }});
    table.push_back({"modified content, diff.ignoreSubmodules dirty", [](Superproject &p) {
                         p.top.git({"config", "diff.ignoreSubmodules", "dirty"});
                         p.top.write(std::string(SUB) + "/a.txt", "edited\n");
                     }});
    table.push_back({"untracked content, the configuration's none", [](Superproject &p) {
                         p.top.git({"config", std::string("submodule.") + SUB + ".ignore", "none"});
                         p.top.write(std::string(SUB) + "/new.txt", "n\n");
                     }});
    for (const auto &state : table) {
        std::unique_ptr<Superproject> ours, theirs;
        prepare(*in(state), ours, theirs);
        for (bool staged : {false, true}) {
            std::string name = std::string(state.name) + (staged ? ", staged" : ", unstaged");
            auto [expected, reply] = patches(*ours, *theirs, SUB, staged);
            // A folder the index does not hold has no patch of its own, as ever.
            if (!reply && reply.error() == "Choose a project file" &&
                theirs->top.git({"ls-files", "--", SUB}).empty() && fs::is_directory(ours->top / SUB)) {
                EXPECT_EQ(expected, "") << name;
                continue;
            }
            ASSERT_TRUE(reply) << name << ": " << reply.error();
            ASSERT_TRUE(reply->is_string()) << name << ": " << support::dump(*reply);
            EXPECT_EQ(reply->get<std::string>(), expected) << name;
        }
    }
}

namespace {

// A merge in which the submodule moved to a commit of its own on each side, and t.txt changed on
// each: both in conflict, the submodule checked out at the other branch's commit.
void in_conflict(Superproject &p) {
    p.in(SUB, {"commit", "-q", "--allow-empty", "-m", "ours"});
    p.top.write("t.txt", "ours\n");
    p.top.git({"commit", "-q", "-m", "ours", "--", SUB, "t.txt"});
    p.top.git({"checkout", "-q", "-b", "other", "HEAD~1"});
    p.in(SUB, {"checkout", "-q", "HEAD~1"});
    p.in(SUB, {"commit", "-q", "--allow-empty", "-m", "theirs"});
    p.top.write("t.txt", "theirs\n");
    p.top.git({"commit", "-q", "-m", "theirs", "--", SUB, "t.txt"});
    p.top.git({"checkout", "-q", "main"});
    ASSERT_NE(p.top.git_status_code({"merge", "-q", "other"}), 0);
}

} // namespace

// A path the index holds no stage-0 entry for, staged and unstaged by its row: a gitlink in conflict
// is staged at the commit its HEAD names, never as deleted, and a repository of its own as git add
// stages it; unstaging a path in conflict puts HEAD's entry back, as git's reset does.
TEST_F(SubmoduleWriters, APathWithoutAnEntryIsStagedAsGitStagesIt) {
    struct Case {
        const char *name;
        void (*edit)(Superproject &);
        std::string path;
        bool staged;
        std::vector<std::string> git;
    };
    const std::string own = std::string(FOLDER) + "/own";
    const std::vector<Case> cases = {
        {"stage the gitlink in conflict", in_conflict, SUB, true, {"add", "--", SUB}},
        {"unstage the gitlink in conflict", in_conflict, SUB, false, {"reset", "-q", "--", SUB}},
        {"stage the file in conflict", in_conflict, "t.txt", true, {"add", "--", "t.txt"}},
        {"unstage the file in conflict", in_conflict, "t.txt", false, {"reset", "-q", "--", "t.txt"}},
        {"stage a repository of its own", nested_repository, own, true, {"add", "--", own}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto base = std::make_unique<Superproject>(built());
        c.edit(*base);
        std::unique_ptr<Superproject> ours, theirs;
        prepare(*base, ours, theirs);
        auto reply = invoke("git_stage", Json{{"path", c.path}, {"staged", c.staged}});
        ASSERT_TRUE(reply) << reply.error();
        theirs->top.git(c.git);
        EXPECT_EQ(writer_state::state(ours->top), writer_state::state(theirs->top));
    }
}

// The patch of a submodule whose path git quotes, for the bytes beyond ASCII in it, is git's too: its
// header quoted as git quotes it, its lines weighed by git's reading of the settings.
TEST_F(SubmoduleWriters, AQuotedGitlinksPatchIsWhatGitPrints) {
    const std::string path = "mods/s\xc3\xbcb";
    static const Built quoted({path});
    auto moved = [&](Superproject &p) { p.in(path, {"checkout", "-q", "HEAD~1"}); };
    const std::vector<std::pair<const char *, std::function<void(Superproject &)>>> table = {
        {"at another commit", moved},
        {"modified content", [&](Superproject &p) { p.top.write(path + "/a.txt", "edited\n"); }},
        {"its change staged",
         [&](Superproject &p) {
             moved(p);
             p.top.git({"add", "--", path});
         }},
        {"at another commit, the configuration's none over .gitmodules' all",
         [&](Superproject &p) {
             p.top.git({"config", "-f", ".gitmodules", "submodule." + path + ".ignore", "all"});
             p.top.git({"commit", "-q", "-m", "settings", ".gitmodules"});
             p.top.git({"config", "submodule." + path + ".ignore", "none"});
             moved(p);
         }},
    };
    for (const auto &[state, edit] : table) {
        Superproject base(quoted);
        edit(base);
        std::unique_ptr<Superproject> ours, theirs;
        prepare(base, ours, theirs);
        for (bool staged : {false, true}) {
            std::string name = std::string(state) + (staged ? ", staged" : ", unstaged");
            auto [expected, reply] = patches(*ours, *theirs, path, staged);
            ASSERT_TRUE(reply && reply->is_string())
                << name << ": " << (reply ? support::dump(*reply) : reply.error());
            EXPECT_EQ(reply->get<std::string>(), expected) << name;
        }
    }
}

namespace {

// A path below another repository, with the folder holding it: a file of its own in a folder of
// its own, so that a folder's writers reach it too.
struct Nested {
    const char *name;
    std::function<void(Superproject &)> edit;
    std::string repository; // the submodule or the repository of its own
    bool gitlink;
};

std::string deep(const std::string &repository) {
    return repository + "/deep";
}

const std::vector<Nested> &nested_states() {
    static const std::vector<Nested> table = {
        {"a submodule with modified content",
         [](Superproject &p) { p.top.write(std::string(SUB) + "/a.txt", "edited\n"); }, SUB, true},
        {"a submodule in conflict", in_conflict, SUB, true},
        {"a submodule never initialised",
         [](Superproject &p) {
             p.top.git(submodule({"deinit", "-q", "-f", SUB}));
             fs::remove_all(p.top / (std::string(".git/modules/") + SUB));
         },
         SUB, true},
        {"a repository of its own with a commit", nested_repository, std::string(FOLDER) + "/own", false},
        {"a repository of its own without a commit",
         [](Superproject &p) {
             p.top.git({"init", "-q", std::string(FOLDER) + "/empty"});
         },
         std::string(FOLDER) + "/empty", false},
    };
    return table;
}

} // namespace

// Every writer that takes a path refuses one below a submodule (in conflict too) or inside a
// repository of its own, naming it, and changes nothing: git's add refuses the first and adds
// nothing of the second, and its reset changes nothing of either.
TEST_F(SubmoduleWriters, APathInAnotherRepositoryIsRefusedAndNothingChanges) {
    struct Writer {
        const char *name;
        std::function<Result<Json>(SubmoduleWriters &, const Superproject &, const std::string &)> ours;
        std::function<std::vector<std::string>(const std::string &)> theirs; // none for no git command
        bool folder;
        // An image's commit goes to the repository its folder lies in: it reaches this one only where
        // the submodule's folder holds no repository.
        bool by_folder = false;
    };
    const std::vector<Writer> writers = {
        {"stage",
         [](SubmoduleWriters &t, const Superproject &, const std::string &path) {
             return t.invoke("git_stage", Json{{"path", path}, {"staged", true}});
         },
         [](const std::string &path) {
             return std::vector<std::string>{"add", "--", path};
         },
         false},
        {"unstage",
         [](SubmoduleWriters &t, const Superproject &, const std::string &path) {
             return t.invoke("git_stage", Json{{"path", path}, {"staged", false}});
         },
         [](const std::string &path) {
             return std::vector<std::string>{"reset", "-q", "--", path};
         },
         false},
        {"stage the folder",
         [](SubmoduleWriters &t, const Superproject &p, const std::string &path) {
             return t.invoke("git_stage_folder",
                             Json{{"root", t.root_of(p)}, {"path", path}, {"staged", true}});
         },
         [](const std::string &path) {
             return std::vector<std::string>{"add", "--", path};
         },
         true},
        {"unstage the folder",
         [](SubmoduleWriters &t, const Superproject &p, const std::string &path) {
             return t.invoke("git_stage_folder",
                             Json{{"root", t.root_of(p)}, {"path", path}, {"staged", false}});
         },
         [](const std::string &path) {
             return std::vector<std::string>{"reset", "-q", "--", path};
         },
         true},
        {"import a new file",
         [](SubmoduleWriters &t, const Superproject &p, const std::string &path) {
             Json edits = Json::array({{{"path", path}, {"content", "<p>imported</p>\n"}}});
             return t.invoke("git_scoped_commit", Json{{"root", t.root_of(p)},
                                                       {"message", "Import"},
                                                       {"name", "Ada"},
                                                       {"email", "ada@example.com"},
                                                       {"head", p.top.head()},
                                                       {"edits", edits},
                                                       {"operation", "import"},
                                                       {"commit", true}});
         },
         nullptr, false},
        {"commit an image",
         [](SubmoduleWriters &, const Superproject &p, const std::string &path) -> Result<Json> {
             auto committed = chat_images::commit_image(p.top / path, "imaged\n", "Edit");
             if (!committed)
                 return fail(committed.error());
             return Json(committed->value_or(""));
         },
         nullptr, false, true},
    };
    for (const auto &state : nested_states()) {
        auto base = std::make_unique<Superproject>(built());
        state.edit(*base);
        base->top.write(deep(state.repository) + "/e.txt", "e\n");
        for (const auto &writer : writers) {
            if (writer.by_folder && fs::exists(base->top / state.repository / ".git"))
                continue;
            SCOPED_TRACE(std::string(state.name) + ", " + writer.name);
            std::unique_ptr<Superproject> ours, theirs;
            prepare(*base, ours, theirs);
            std::string path = deep(state.repository) + (writer.folder                       ? ""
                                                         : writer.theirs || writer.by_folder ? "/e.txt"
                                                                                             : "/new.html");
            auto before = writer_state::state(ours->top);
            auto reply = writer.ours(*this, *ours, path);
            std::string refused = "Pathspec '" + path + "' is in " +
                                  (state.gitlink ? "submodule '" : "nested repository '") + state.repository +
                                  "'";
            // An import refuses any operation in progress first.
            if (!writer.theirs && !writer.by_folder && std::string(state.name) == "a submodule in conflict")
                refused = "Finish the current Git operation first";
            EXPECT_EQ(reply ? "accepted" : reply.error(), refused);
            EXPECT_EQ(writer_state::state(ours->top), before);
            if (writer.theirs) {
                (void)theirs->top.git_status_code(writer.theirs(path));
                EXPECT_EQ(writer_state::state(theirs->top), before);
            }
        }
    }
}

// Whether a file in another repository changed is what git answers in that repository, where the
// superproject's status lists nothing of it.
TEST_F(SubmoduleWriters, AFileInAnotherRepositoryHasThatRepositorysStatus) {
    for (const auto &state : nested_states()) {
        Superproject p(built());
        state.edit(p);
        if (!fs::exists(p.top / state.repository / ".git"))
            continue; // no repository there to answer
        p.top.write(deep(state.repository) + "/e.txt", "e\n");
        workspace->lock("main")->set(p.top.root());
        std::vector<std::string> files = {"deep/e.txt"};
        if (state.gitlink)
            files.insert(files.end(), {"a.txt", "b.txt"});
        for (const auto &file : files) {
            SCOPED_TRACE(std::string(state.name) + ", " + file);
            std::string path = state.repository + "/" + file;
            EXPECT_EQ(p.top.git({"status", "--porcelain", "--", path}), "");
            bool changed = !p.top.git({"-C", state.repository, "status", "--porcelain", "--", file}).empty();
            auto reply = invoke("git_file_status", Json{{"root", root_of(p)}, {"path", path}});
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(*reply, std::string(changed ? "changed" : "clean"));
        }
    }
}

} // namespace submodule_writers_test
