// A branch switch's record ("lanternix-switch.json") and an import's journal found in the git folder
// are outside input: planted by the user, by a teammate in a group-shared repository or brought in
// with an archive, no record moves or removes anything, inside the project or outside it; a record
// of the wrong form is refused by name and leaves every command of every window working; a lock on
// HEAD refuses every commit; an import's journal dated in the future does not make a running git's
// lock its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>

#include "git/commands.h"
#include "git/fault.h"
#include "git/git.h"
#include "git/git_folder.h"
#include "git/impl.h"
#include "git/record_note.h"
#include "git/switch_journal.h"
#include "git/writer_state.h"
#include "project/project.h"
#include "support/another_user.h"
#include "support/base64.h"
#include "support/lock_texts.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;

namespace {
namespace switch_records_detail {

const std::string RECORD(git::SWITCH_JOURNAL);

// The user's files outside the project: a private diary, another private file, a folder with a file
// and an empty one.
struct Outside {
    TempDir dir;
    Outside() {
        dir.write("Documents/diary.txt", "my diary\n");
        dir.write("Documents/private.txt", "private\n");
        dir.write("Documents/folder/inner.txt", "inner\n");
        dir.mkdir("Documents/empty");
        fs::permissions(dir / "Documents/diary.txt", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
    // Every item below, with its bytes, mode and identity: nothing may change.
    std::map<std::string, std::string> items() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator();
             ++it) {
            struct stat st {};
            ::lstat(it->path().c_str(), &st);
            std::string value = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
            if (S_ISREG(st.st_mode))
                value += " " + writer_state::bytes_of(it->path());
            out[fs::relative(it->path(), dir.path()).string()] = value;
        }
        return out;
    }
};

// A repository with branches main and b1, the user's untracked file and link, and a link of the
// working tree that leads outside.
void make_repository(TempRepo &repo, const Outside &outside) {
    repo.commit("first", {{"page.html", "page\n"}, {"emails/a.html", "a\n"}});
    repo.git({"branch", "b1"});
    repo.git({"checkout", "-q", "b1"});
    repo.commit("second", {{"page.html", "their page\n"}, {"emails/b.html", "b\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.write("loose.html", "my loose file\n");
    repo.symlink("mylink", "page.html");
    repo.symlink("outlink", outside.dir / "Documents");
}

git::Identity identity_of(const fs::path &path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return git::Identity::of(st);
}

// The index file's trailing checksum, as a record names the index it found.
std::string index_sum(const TempRepo &repo) {
    const std::string index = writer_state::bytes_of(repo / ".git/index");
    std::string out;
    for (std::size_t k = index.size() - 20; k < index.size(); ++k) {
        static constexpr char digits[] = "0123456789abcdef";
        out += digits[static_cast<unsigned char>(index[k]) >> 4];
        out += digits[static_cast<unsigned char>(index[k]) & 15];
    }
    return out;
}

// A record of the form the switch writes, by the switch of process 4000000, tag "AAAAAAAA": the undo
// form finds HEAD where it stood (main) and the index as it was, the finish form HEAD on its branch
// (main) and another index.
git::SwitchJournal record(const TempRepo &repo, bool finish) {
    git::SwitchJournal journal;
    journal.pid = 4000000;
    journal.started = "1";
    journal.boot = "x";
    journal.tag = "AAAAAAAA";
    journal.head = finish ? "refs/heads/b1" : "refs/heads/main";
    journal.branch = finish ? "refs/heads/main" : "refs/heads/b1";
    journal.index_sum = finish ? std::string(40, '0') : index_sum(repo);
    journal.prepared = true;
    return journal;
}

const std::string OWN_NAME = std::string(git::SWITCH_NAME_PREFIX) + "AAAAAAAA-abcdefghij";

// One step naming `target` in `field`, with the identity (and size and time) of what is there.
git::JournalStep step_naming(const TempRepo &repo, const std::string &field, const std::string &target) {
    const fs::path at = target.starts_with("/") ? fs::path(target) : repo.root() / target;
    struct stat st {};
    ::lstat(at.c_str(), &st);
    git::JournalStep step;
    step.path = "page.html";
    step.temp = OWN_NAME;
    auto take = [&] {
        step.temp_id = git::Identity::of(st);
        step.temp_size = st.st_size;
        step.temp_modified_s = st.st_mtim.tv_sec;
        step.temp_modified_ns = st.st_mtim.tv_nsec;
    };
    if (field == "path") {
        step.path = target;
        take();
    } else if (field == "aside") {
        step.aside = target;
        step.standing = git::Identity::of(st);
        step.standing_folder = S_ISDIR(st.st_mode);
    } else if (field == "temp_folder") {
        step.temp_folder = fs::path(target).parent_path().string();
        step.temp = fs::path(target).filename().string();
        take();
    } else if (field == "temp") {
        step.temp = target;
        take();
    }
    return step;
}

// The record text for one row, `made` naming `target` where that is the field.
std::string row_record(const TempRepo &repo, const std::string &field, const std::string &target,
                       bool finish) {
    auto journal = record(repo, finish);
    if (field == "made") {
        journal.steps.push_back(step_naming(repo, "path", "emails/new/c.html"));
        journal.made = {target};
    } else {
        journal.steps.push_back(step_naming(repo, field, target));
    }
    return git::journal_text(journal);
}

// Writes `text` at `path` as `user` (in a process of its own where that is another user).
void plant(const fs::path &path, const std::string &text, uid_t user) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (user != ::geteuid() && (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
            ::_exit(100);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(ok && ::close(fd) == 0 ? 0 : 101);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not plant as " << user;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
}

Status switch_to(const TempRepo &repo, const std::string &branch) {
    auto handle = repo.open();
    try {
        return git::checkout_branch(*handle, branch, false);
    } catch (const std::exception &e) {
        return fail(std::string("threw: ") + e.what());
    }
}

// The names every name field is tried with: ".." and absolute names of the user's files and
// folders outside, a name through a link of the working tree that leads outside, and the user's own
// untracked file and link inside.
std::vector<std::pair<std::string, std::string>> targets(const TempRepo &repo, const Outside &outside,
                                                         bool inside) {
    const auto relative = [&](std::string_view item) {
        return fs::relative(outside.dir / item, repo.root()).string();
    };
    std::vector<std::pair<std::string, std::string>> out = {
        {"a file by ..", relative("Documents/diary.txt")},
        {"a file by its absolute name", (outside.dir / "Documents/private.txt").string()},
        {"a folder by ..", relative("Documents/folder")},
        {"an empty folder by ..", relative("Documents/empty")},
        {"a file through a link", "outlink/diary.txt"},
        {"a folder through a link", "outlink/folder"},
    };
    if (inside) {
        out.emplace_back("the user's untracked file", "loose.html");
        out.emplace_back("the user's link", "mylink");
    }
    return out;
}

const std::vector<std::string> FIELDS = {"path", "aside", "temp_folder", "temp", "made"};

void expect_named_refusal(const Status &refused, const std::string &row) {
    ASSERT_FALSE(refused) << row << ": the switch went through";
    EXPECT_NE(refused.error().find(RECORD), std::string::npos) << row << ": " << refused.error();
    EXPECT_NE(refused.error().find("remove"), std::string::npos) << row << ": " << refused.error();
}

// Records planted in undo and finish forms, every name field naming the user's files outside (by
// "..", by absolute name, through a link) and the user's own untracked file and link inside, by the
// user and by a teammate in a group-shared repository: the switch refuses, naming the record and the
// way out, and nothing anywhere moves or goes.
TEST(SwitchRecords, APlantedRecordChangesNothingInsideOrOutside) {
    struct Planter {
        const char *name;
        uid_t user;
    };
    std::vector<Planter> planters = {{"the user", ::geteuid()}};
    if (testing_support::no_other_user().empty())
        planters.push_back({"a teammate", testing_support::another_user()});
    else
        testing_support::skip_rows("a teammate's rows");
    for (const auto &planter : planters) {
        SCOPED_TRACE(planter.name);
        Outside outside;
        TempRepo repo(false);
        repo.git({"init", "-q", "--shared=group", "-b", "main"});
        make_repository(repo, outside);
        if (planter.user != ::geteuid()) {
            // The teammate shares the repository's group; the project folder is open to them.
            fs::permissions(repo.root(),
                            fs::perms::owner_all | fs::perms::group_all | fs::perms::others_exec);
            for (auto it = fs::recursive_directory_iterator(repo / ".git");
                 it != fs::recursive_directory_iterator(); ++it)
                ASSERT_EQ(::lchown(it->path().c_str(), static_cast<uid_t>(-1), planter.user), 0);
            ASSERT_EQ(::chown((repo / ".git").c_str(), static_cast<uid_t>(-1), planter.user), 0);
        }
        const auto before_outside = outside.items();
        const auto before_inside = writer_state::standing(repo.root());
        std::vector<std::pair<std::string, std::string>> rows;
        for (bool finish : {false, true})
            for (const auto &field : FIELDS)
                for (const auto &[what, target] : targets(repo, outside, true))
                    rows.emplace_back(std::string(finish ? "finish" : "undo") + " form, " + field +
                                          " naming " + what,
                                      row_record(repo, field, target, finish));
        // The record of the report, as the earlier form was written.
        {
            const auto victim = outside.dir / "Documents/diary.txt";
            auto id = identity_of(victim);
            rows.emplace_back(
                "an earlier form's record",
                R"({"version":1,"pid":4000000,"started":"1","boot":"x","tag":"AAAAAAAA","head":"cmVmcy9oZWFkcy9tYWlu",)"
                R"("branch":"cmVmcy9oZWFkcy9iMQ==","index":")" +
                    index_sum(repo) +
                    R"(","lock":[0,0],)"
                    R"("head_lock":[0,0],"prepared":true,"index_writing":false,"made":[],"steps":[{"path":")" +
                    support::base64_encode(fs::relative(victim, repo.root()).string()) +
                    R"(","aside":"","standing":[0,0],"standing_folder":false,"temp_folder":"","temp":"eA==","temp_id":[)" +
                    std::to_string(id.device) + "," + std::to_string(id.inode) +
                    R"(],"link":null,"folder":false}]})");
        }
        for (const auto &[row, text] : rows) {
            plant(repo / ".git" / RECORD, text, planter.user);
            expect_named_refusal(switch_to(repo, "b1"), row);
            EXPECT_EQ(outside.items(), before_outside) << row;
            EXPECT_EQ(writer_state::standing(repo.root()), before_inside) << row;
            EXPECT_EQ(writer_state::bytes_of(repo / ".git" / RECORD), text) << row;
        }
        // Once the user has looked and removed the record, the switch goes through.
        fs::remove(repo / ".git" / RECORD);
        auto switched = switch_to(repo, "b1");
        ASSERT_TRUE(switched) << switched.error();
        EXPECT_EQ(repo.read("page.html"), "their page\n");
        EXPECT_EQ(repo.read("loose.html"), "my loose file\n");
        EXPECT_EQ(outside.items(), before_outside);
    }
}

// Were such a record noted as the user's own (a note is the proof that the user's own switch wrote
// it), its names still reach nothing outside the project: each is a plain relative path beneath it,
// never followed through a link, and every name of the switch's own a single name of its form.
TEST(SwitchRecords, EvenANotedRecordReachesNothingOutsideTheProject) {
    Outside outside;
    TempRepo made;
    make_repository(made, outside);
    const std::size_t count = targets(made, outside, false).size();
    for (bool finish : {false, true})
        for (const auto &field : FIELDS)
            for (std::size_t k = 0; k < count; ++k) {
                TempRepo repo(false);
                fs::copy(made.root(), repo.root(),
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                const auto [what, target] = targets(repo, outside, false)[k];
                const std::string row =
                    std::string(finish ? "finish" : "undo") + " form, " + field + " naming " + what;
                const auto before = outside.items();
                const std::string text = row_record(repo, field, target, finish);
                {
                    auto handle = repo.open();
                    auto folder = git::GitFolder::open(*handle, repo.root()).value();
                    auto note = git::RecordNote::begin(git::RecordKind::Switch, folder).value();
                    ASSERT_TRUE(note.name(text));
                }
                repo.write(".git/" + RECORD, text);
                (void)switch_to(repo, "b1");
                EXPECT_EQ(outside.items(), before) << row;
                EXPECT_EQ(repo.read("loose.html"), "my loose file\n") << row;
                EXPECT_EQ(fs::read_symlink(repo / "mylink"), "page.html") << row;
            }
}

// Records of the wrong form: a branch that is not a full branch name (a short one, "HEAD", another
// reference, an invalid one), HEAD that is neither a reference nor an id, values of the wrong type,
// bad base64, numbers out of range, a name of another form, an earlier version. Each is refused,
// naming the record, whether or not a note names it, and every command of every window works on.
TEST(SwitchRecords, AMalformedRecordIsRefusedByNameAndEveryWindowWorksOn) {
    TempRepo repo;
    repo.commit("first", {{"page.html", "page\n"}});
    repo.git({"branch", "b1"});
    TempRepo other;
    other.commit("first", {{"other.html", "other\n"}});
    project::Workspace workspace;
    workspace.lock("main")->set(repo.root());
    workspace.lock("second")->set(other.root());

    auto valid = [&] {
        auto journal = record(repo, false);
        journal.steps.push_back(step_naming(repo, "path", "emails/new.html"));
        journal.made = {"emails"};
        return nlohmann::json::parse(git::journal_text(journal));
    };
    using Change = std::function<void(nlohmann::json &)>;
    const std::vector<std::pair<std::string, Change>> rows = {
        {"branch HEAD", [](auto &j) { j["branch"] = support::base64_encode("HEAD"); }},
        {"branch main", [](auto &j) { j["branch"] = support::base64_encode("main"); }},
        {"branch refs/heads/", [](auto &j) { j["branch"] = support::base64_encode("refs/heads/"); }},
        {"branch a tag", [](auto &j) { j["branch"] = support::base64_encode("refs/tags/v1"); }},
        {"branch invalid", [](auto &j) { j["branch"] = support::base64_encode("refs/heads/a..b"); }},
        {"head neither", [](auto &j) { j["head"] = support::base64_encode("not a reference"); }},
        {"branch not base64", [](auto &j) { j["branch"] = "!!!"; }},
        {"path not base64", [](auto &j) { j["steps"][0]["path"] = "%%%"; }},
        {"pid a string", [](auto &j) { j["pid"] = "4000000"; }},
        {"pid negative", [](auto &j) { j["pid"] = -1; }},
        {"pid out of range", [](auto &j) { j["pid"] = 1ull << 40; }},
        {"steps an object", [](auto &j) { j["steps"] = nlohmann::json::object(); }},
        {"a step a number", [](auto &j) { j["steps"][0] = 7; }},
        {"lock short",
         [](auto &j) {
             j["lock"] = {1, 2};
         }},
        {"lock negative",
         [](auto &j) {
             j["lock"] = {-1, 0, 0, 0};
         }},
        {"time out of range",
         [](auto &j) {
             j["steps"][0]["temp_stat"] = {0, 0, 2000000000};
         }},
        {"prepared a number", [](auto &j) { j["prepared"] = 1; }},
        {"link a number", [](auto &j) { j["steps"][0]["link"] = 3; }},
        {"tag short", [](auto &j) { j["tag"] = "AAA"; }},
        {"index not hex", [](auto &j) { j["index"] = "xyz"; }},
        {"temp of another form",
         [](auto &j) { j["steps"][0]["temp"] = support::base64_encode("page.html"); }},
        {"made off the way", [](auto &j) { j["made"] = {support::base64_encode("elsewhere")}; }},
        {"version 1", [](auto &j) { j["version"] = 1; }},
        {"version missing", [](auto &j) { j.erase("version"); }},
        {"not an object", [](auto &j) { j = nlohmann::json::array(); }},
    };
    const auto before = writer_state::standing(repo.root());
    for (bool noted : {false, true})
        for (const auto &[name, change] : rows) {
            const std::string row = name + (noted ? ", noted" : "");
            auto json = valid();
            change(json);
            const std::string text = json.dump();
            if (noted) {
                auto handle = repo.open();
                auto folder = git::GitFolder::open(*handle, repo.root()).value();
                auto note = git::RecordNote::begin(git::RecordKind::Switch, folder).value();
                ASSERT_TRUE(note.name(text));
            }
            repo.write(".git/" + RECORD, text);
            Status refused;
            try {
                refused = git::git_switch_branch(workspace, "main", "b1", false);
            } catch (const std::exception &e) {
                refused = fail(std::string("threw: ") + e.what());
            }
            expect_named_refusal(refused, row);
            EXPECT_EQ(writer_state::standing(repo.root()), before) << row;
            // Every window's commands work on.
            auto branch = git::git_branch(workspace, "main", repo.root().string());
            ASSERT_TRUE(branch) << row << ": " << branch.error();
            EXPECT_EQ((*branch)->value, "main");
            EXPECT_TRUE(git::git_branch(workspace, "second", other.root().string())) << row;
            EXPECT_EQ(git::git_recover(workspace, "second"), Result<bool>(false)) << row;
        }
    fs::remove(repo / ".git" / RECORD);
    EXPECT_TRUE(git::git_switch_branch(workspace, "main", "b1", false));
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/b1\n");
}

// HEAD's lock, held by a git at work or left by one that stopped, refuses every commit, named, as
// git's own commit refuses: the manual commit, the journaled import. A record of a switch that is
// not provably the user's own refuses them too, named.
TEST(SwitchRecords, ACommitUnderHeadsLockOrAnotherSwitchsRecordIsRefusedNamingIt) {
    struct Road {
        const char *name;
        std::function<Result<std::string>(const TempRepo &, project::Workspace &)> commit;
    };
    const Road roads[] = {
        {"the manual commit",
         [](const TempRepo &repo, project::Workspace &workspace) -> Result<std::string> {
             repo.write("page.html", "mine\n");
             LX_TRY_VOID(git::git_stage(workspace, "main", "page.html", true));
             return git::git_commit(workspace, "main", "Mine", "Ada", "ada@example.com");
         }},
        {"the import",
         [](const TempRepo &repo, project::Workspace &) -> Result<std::string> {
             auto handle = repo.open();
             return git::commit_selected(*handle, repo.root(), "Import", "Ada", "ada@example.com",
                                         {{"page.html", "imported\n", project::digest("page\n")}}, true);
         }},
    };
    for (const auto &road : roads) {
        SCOPED_TRACE(road.name);
        for (bool record : {false, true}) {
            TempRepo repo;
            repo.commit("first", {{"page.html", "page\n"}});
            repo.git({"branch", "b1"});
            repo.git({"config", "user.name", "Ada"});
            repo.git({"config", "user.email", "ada@example.com"});
            project::Workspace workspace;
            workspace.lock("main")->set(repo.root());
            const auto head = repo.head();
            repo.write(".git/HEAD.lock", "");
            if (record)
                repo.write(".git/" + RECORD, row_record(repo, "path", "emails/x.html", false));
            auto refused = road.commit(repo, workspace);
            ASSERT_FALSE(refused) << "committed " << *refused;
            const std::string named =
                (fs::canonical(repo.root()) / ".git" / (record ? RECORD : "HEAD.lock")).string();
            if (record)
                expect_named_refusal(Status(fail(refused.error())), road.name);
            else
                EXPECT_EQ(refused.error(), lock_texts::files_locked({fs::path(named)}));
            EXPECT_EQ(repo.head(), head);
            EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
        }
    }
}

// An import killed with its journal written leaves its locks; the user removes the index's as git
// tells them, and a git at work takes it again. Whatever times the journal carries (here a date in
// the future, which its writer sets), the repair takes for the import's own only the locks its note
// names as the import made them: the running git's lock stays, named.
TEST(SwitchRecords, AnImportJournalDatedInTheFutureLeavesARunningGitsLock) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a1"}});
    const std::vector<git::Edit> edits = {{"a.html", "a2", project::digest("a1")}};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        git::set_fault_hook([](std::string_view at, size_t) -> Status {
            if (at == "move")
                ::raise(SIGKILL);
            return {};
        });
        auto handle = repo.open();
        (void)git::commit_selected(*handle, repo.root(), "Import", "Ada", "ada@example.com", edits, true);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const fs::path git_folder = repo / ".git";
    ASSERT_TRUE(fs::exists(git_folder / git::IMPORT_JOURNAL));
    ASSERT_TRUE(fs::remove(git_folder / "index.lock"));
    repo.write(".git/index.lock", "a running git's index\n");
    const timespec future[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 365 * 24 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (git_folder / git::IMPORT_JOURNAL).c_str(), future, 0), 0);

    auto handle = repo.open();
    auto repaired = git::repair_import(*handle, repo.root());
    ASSERT_FALSE(repaired);
    EXPECT_NE(repaired.error().find("index.lock"), std::string::npos) << repaired.error();
    EXPECT_EQ(repo.read(".git/index.lock"), "a running git's index\n");
    EXPECT_TRUE(fs::exists(git_folder / git::IMPORT_JOURNAL));
    // Once the git is done, the repair goes through.
    fs::remove(git_folder / "index.lock");
    auto again = git::repair_import(*handle, repo.root());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
    EXPECT_EQ(repo.read("a.html"), "a1");
}

// An import's journal that no note of the user's names (planted, or from an archive) changes
// nothing: the repair refuses, naming it and the way out, even where HEAD stands at its commit's
// parent and the files hold its content.
TEST(SwitchRecords, APlantedImportJournalChangesNothing) {
    TempRepo repo;
    repo.commit("first", {{"a.html", "a1"}});
    repo.write("mine.html", "my new file\n");
    const std::string head = repo.head();
    // A commit on top of HEAD that adds "mine.html" with exactly the user's bytes.
    repo.git({"add", "mine.html"});
    const std::string tree = repo.git({"write-tree"});
    const std::string commit = repo.git({"commit-tree", tree.substr(0, 40), "-p", head, "-m", "planted"});
    repo.git({"reset", "-q", "mine.html"});
    const std::string text = R"({"commit":")" + commit.substr(0, 40) +
                             R"(","paths":["mine.html"],"previous":[null],"staged":[null]})";
    repo.write(".git/" + std::string(git::IMPORT_JOURNAL), text);
    const auto before = writer_state::standing(repo.root());

    auto handle = repo.open();
    auto refused = git::repair_import(*handle, repo.root());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(std::string(git::IMPORT_JOURNAL)), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("remove"), std::string::npos) << refused.error();
    EXPECT_EQ(writer_state::standing(repo.root()), before);
    EXPECT_EQ(repo.read("mine.html"), "my new file\n");
}

} // namespace switch_records_detail
} // namespace
