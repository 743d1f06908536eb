// A teammate shares the repository (a group-shared folder, `git init --shared=group`, umask 002) and
// trades what a branch switch works on for something else at the moment the switch acts on it: each
// folder the switch sets aside, for the user's private folder inside the project (mode 0700, a 0600
// file) or for a group-writable folder outside it (holding a 0700 folder with a 0600 file), while the
// switch removes it, puts it back, or a killed switch's recovery removes it; the project folder
// itself, for another repository beside it; ".git", for a link to a copy. Whatever each switch
// answers, the user's files survive every round, nothing of the other repository changes, and no
// switch answers ok while HEAD is not on its branch.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "git/commands.h"
#include "git/fault.h"
#include "git/switch_journal.h"
#include "project/project.h"
#include "support/another_user.h"
#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/folder_exchange.h"
#include "support/killed_switch.h"
#include "support/link_swap.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace switch_exchanged_test {

namespace {

constexpr int ROUNDS = 20;
const std::string SECRET = "the user's own\n";
constexpr const char *ROOT_VARIABLE = "LX_TEST_SWITCH_EXCHANGED_ROOT";
constexpr const char *STEP_VARIABLE = "LX_TEST_SWITCH_EXCHANGED_STEP";
constexpr const char *INDEX_VARIABLE = "LX_TEST_SWITCH_EXCHANGED_INDEX";

// How long an exchanger started for one switch may take to make its first round: it is a process of
// its own where the teammate is another user, scheduled late on a busy machine.
constexpr auto STARTED = 30s;

class Umask {
public:
    explicit Umask(mode_t mask) : was_(::umask(mask)) {}
    ~Umask() { ::umask(was_); }

private:
    mode_t was_;
};

// An item of the user's held open: whatever name it has at the moment, it must never be removed
// (a removed item keeps no link), and a file keeps its bytes.
struct Held {
    fs::path path;
    support::Descriptor fd;
    std::string bytes; // a file's
    explicit Held(fs::path at, std::string content = {})
        : path(std::move(at)), fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)),
          bytes(std::move(content)) {}
    void expect_whole() const {
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0) << path;
        EXPECT_GT(st.st_nlink, 0u) << path << " was removed";
        if (S_ISREG(st.st_mode)) {
            std::string read(bytes.size() + 1, '\0');
            EXPECT_EQ(::pread(fd.get(), read.data(), read.size(), 0), static_cast<ssize_t>(bytes.size()))
                << path;
            read.resize(bytes.size());
            EXPECT_EQ(read, bytes) << path;
        }
    }
    bool at_its_name() const {
        struct stat here {
        }, there{};
        return ::fstat(fd.get(), &here) == 0 && ::lstat(path.c_str(), &there) == 0 &&
               here.st_ino == there.st_ino && here.st_dev == there.st_dev;
    }
};

// The shared folder, the project in it (a folder on main that is a file on target), the user's
// private folder in the project, and the team's folder beside the project.
struct Shared {
    Umask mask{002};
    TempRepo runner{false};
    TempDir base;
    uid_t teammate;
    fs::path shared, proj, team;
    project::Workspace workspace;

    explicit Shared(uid_t teammate_user) : teammate(teammate_user) {
        fs::permissions(base.path(), fs::perms(0711));
        shared = base.mkdir("shared");
        ::chmod(shared.c_str(), 02775);
        if (teammate != ::geteuid()) {
            // The team's group: the teammate's own.
            const passwd *entry = ::getpwuid(teammate);
            EXPECT_EQ(::chown(shared.c_str(), static_cast<uid_t>(-1), entry ? entry->pw_gid : teammate), 0);
        }
        proj = shared / "proj";
        runner.git({"init", "-q", "--shared=group", "-b", "main", proj.string()});
        git({"config", "user.name", "Ada"});
        git({"config", "user.email", "ada@example.com"});
        base.write("shared/proj/x/a.html", "<p>a</p>\n");
        base.write("shared/proj/x/b.html", "<p>b</p>\n");
        base.write("shared/proj/page.html", "<p>page</p>\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "main"});
        git({"checkout", "-q", "-b", "target"});
        git({"rm", "-q", "-r", "x"});
        base.write("shared/proj/x", "x is a file on target\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "target"});
        git({"checkout", "-q", "main"});
        // The user's own: a private folder in the project, and one in the team's folder.
        base.write("shared/proj/private/secret", SECRET);
        ::chmod((proj / "private/secret").c_str(), 0600);
        ::chmod((proj / "private").c_str(), 0700);
        team = shared / "team";
        base.write("shared/team/notes.html", "team notes\n");
        base.write("shared/team/sub/secret", SECRET);
        ::chmod((team / "sub/secret").c_str(), 0600);
        ::chmod((team / "sub").c_str(), 0700);
        workspace.lock("main")->set(proj);
    }
    std::string git(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-C", proj.string()});
        return runner.git(std::move(args));
    }
    // The user's items that must survive, held open.
    std::vector<std::unique_ptr<Held>> held() const {
        std::vector<std::unique_ptr<Held>> out;
        out.push_back(std::make_unique<Held>(proj / "private"));
        out.push_back(std::make_unique<Held>(proj / "private/secret", SECRET));
        out.push_back(std::make_unique<Held>(team));
        out.push_back(std::make_unique<Held>(team / "notes.html", "team notes\n"));
        out.push_back(std::make_unique<Held>(team / "sub"));
        out.push_back(std::make_unique<Held>(team / "sub/secret", SECRET));
        return out;
    }
    // The folders a switch set aside in the project, as it names them.
    std::vector<fs::path> asides() const {
        std::vector<fs::path> found;
        for (const auto &entry : fs::directory_iterator(proj))
            if (entry.path().filename().string().starts_with(git::SWITCH_NAME_PREFIX) &&
                entry.is_directory() && !entry.is_symlink())
                found.push_back(entry.path());
        return found;
    }
    std::string head() const { return git({"symbolic-ref", "HEAD"}); }
};

// Exchangers of every folder a switch set aside with one folder of the user's, started at a step of
// the switch and at work before the step goes on.
class Exchanging {
public:
    Exchanging(const Shared &scene, fs::path with) : scene_(scene), with_(std::move(with)) {}
    // Starts one for each aside; false where none made a round within STARTED (it could not act).
    bool start() {
        for (const auto &aside : scene_.asides())
            exchanges_.push_back(
                std::make_unique<testing_support::FolderExchange>(aside, with_, scene_.teammate));
        if (exchanges_.empty())
            return true;
        for (auto until = std::chrono::steady_clock::now() + STARTED;
             std::chrono::steady_clock::now() < until;) {
            if (rounds() > 0)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Ends them, each with its two folders at their own names where the exchanging could end so.
    void stop() {
        for (auto &exchange : exchanges_)
            exchange->stop();
        total_ += rounds();
        exchanges_.clear();
    }
    long rounds() const {
        long sum = 0;
        for (const auto &exchange : exchanges_)
            sum += exchange->rounds();
        return sum;
    }
    long total() const { return total_ + rounds(); }

private:
    const Shared &scene_;
    fs::path with_;
    std::vector<std::unique_ptr<testing_support::FolderExchange>> exchanges_;
    long total_ = 0;
};

// After the exchanging: each folder of the user's back at its own name where an exchanger stopped
// with it at an aside's (its second trade failing while the aside's name stood empty a moment), and
// what the switch left aside gone.
void settle(const Shared &scene, const std::vector<std::unique_ptr<Held>> &held) {
    for (const auto &aside : scene.asides()) {
        for (const auto &item : {held[0].get(), held[2].get()}) {
            struct stat there {
            }, here{};
            if (::lstat(aside.c_str(), &there) == 0 && ::fstat(item->fd.get(), &here) == 0 &&
                there.st_ino == here.st_ino)
                EXPECT_EQ(::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, item->path.c_str(), RENAME_EXCHANGE),
                          0);
        }
    }
    for (const auto &aside : scene.asides())
        fs::remove_all(aside);
    for (const auto &item : held)
        EXPECT_TRUE(item->at_its_name()) << item->path;
}

// Whether the teammate can trade folders in the shared folder at all: where it cannot be had (no
// other user to become), the table says so at once rather than race a racer that never starts.
bool teammate_acts(const Shared &scene) {
    const fs::path a = scene.base.mkdir("shared/probe-a"), b = scene.base.mkdir("shared/probe-b");
    testing_support::FolderExchange probe(a, b, scene.teammate);
    for (auto until = std::chrono::steady_clock::now() + STARTED; std::chrono::steady_clock::now() < until;) {
        if (probe.rounds() > 0)
            break;
        std::this_thread::sleep_for(1ms);
    }
    probe.stop();
    const bool acted = probe.rounds() > 0;
    fs::remove(a);
    fs::remove(b);
    return acted;
}

struct Target {
    const char *name;
    fs::path (*with)(const Shared &);
};
const Target TARGETS[] = {
    {"the user's private folder in the project", [](const Shared &s) { return s.proj / "private"; }},
    {"a group-writable folder outside the project", [](const Shared &s) { return s.team; }},
};

// What the switch's answer may be: ok, or a refusal that names the aside it found taken.
void expect_ok_or_named(const Status &reply) {
    if (!reply)
        EXPECT_NE(reply.error().find(git::SWITCH_NAME_PREFIX), std::string::npos) << reply.error();
}

} // namespace

// The switch from main to target sets "x" aside and removes it once HEAD moved, while the teammate
// trades the aside for the user's folder over and over.
TEST(SwitchAsidesExchanged, AFinishedSwitchRemovesOnlyWhatItSetAside) {
    for (const auto &target : TARGETS) {
        SCOPED_TRACE(target.name);
        Shared scene(testing_support::another_user());
        if (!teammate_acts(scene))
            GTEST_SKIP() << "user " << scene.teammate << " cannot be had to trade folders here";
        const auto held = scene.held();
        Exchanging exchanging(scene, target.with(scene));
        git::set_fault_hook([&](std::string_view step, std::size_t) -> Status {
            if (step == "switch-finish")
                EXPECT_TRUE(exchanging.start());
            return {};
        });
        int named = 0;
        auto raced = testing_support::LinkSwap::race(
            ROUNDS, 0ms, [&] { return exchanging.total(); },
            [&](int) {
                auto reply = git::git_switch_branch(scene.workspace, "main", "target", false);
                exchanging.stop();
                expect_ok_or_named(reply);
                named += !reply;
                for (const auto &item : held)
                    item->expect_whole();
                settle(scene, held);
                EXPECT_EQ(scene.head(), "refs/heads/target\n");
                ASSERT_TRUE(git::git_switch_branch(scene.workspace, "main", "main", false));
            },
            [] { return true; }, ROUNDS);
        git::set_fault_hook({});
        EXPECT_TRUE(raced.enough()) << "the exchanger was at work during " << raced.raced << " of "
                                    << raced.tries << " switches";
        EXPECT_EQ(scene.git({"status", "--porcelain", "--untracked-files=no"}), "");
        RecordProperty(std::string("named of ") + target.name, named);
    }
}

// The switch fails once its files are in place, and puts everything back while the teammate trades
// the aside for the user's folder.
TEST(SwitchAsidesExchanged, AnUndoneSwitchPutsBackOnlyWhatItSetAside) {
    for (const auto &target : TARGETS) {
        SCOPED_TRACE(target.name);
        Shared scene(testing_support::another_user());
        if (!teammate_acts(scene))
            GTEST_SKIP() << "user " << scene.teammate << " cannot be had to trade folders here";
        const auto held = scene.held();
        Exchanging exchanging(scene, target.with(scene));
        bool armed = true;
        git::set_fault_hook([&](std::string_view step, std::size_t) -> Status {
            if (step != "switch-index" || !armed)
                return {};
            EXPECT_TRUE(exchanging.start());
            return fail(std::string("stopped for the test"));
        });
        auto raced = testing_support::LinkSwap::race(
            ROUNDS, 0ms, [&] { return exchanging.total(); },
            [&](int) {
                auto reply = git::git_switch_branch(scene.workspace, "main", "target", false);
                exchanging.stop();
                EXPECT_FALSE(reply);
                for (const auto &item : held)
                    item->expect_whole();
                // Where the undo left the aside (another item stood at its name), the next switch's
                // recovery puts it back: nothing is left aside.
                for (const auto &item : held)
                    if (!item->at_its_name())
                        settle(scene, held);
                armed = false;
                auto again = git::git_switch_branch(scene.workspace, "main", "main", false);
                armed = true;
                EXPECT_TRUE(again) << again.error();
                EXPECT_EQ(scene.head(), "refs/heads/main\n");
                EXPECT_EQ(scene.git({"status", "--porcelain", "--untracked-files=no"}), "");
                EXPECT_EQ(scene.asides(), std::vector<fs::path>{});
            },
            [] { return true; }, ROUNDS);
        git::set_fault_hook({});
        EXPECT_TRUE(raced.enough()) << "the exchanger was at work during " << raced.raced << " of "
                                    << raced.tries << " switches";
        for (const auto &item : held)
            EXPECT_TRUE(item->at_its_name()) << item->path;
    }
}

// The killed side of the table below: the switch to target, killed once HEAD moved.
TEST(SwitchKilledAsideExchanged, DISABLED_KilledAtAStep) {
    testing_support::switch_killed_at_step(
        ROOT_VARIABLE, STEP_VARIABLE, INDEX_VARIABLE,
        "SwitchKilledAsideExchanged.TheRecoveryRemovesOnlyWhatTheSwitchSetAside");
}

// A switch killed once HEAD moved leaves its aside; the next switch's recovery removes it while the
// teammate trades it for the user's folder.
TEST(SwitchKilledAsideExchanged, TheRecoveryRemovesOnlyWhatTheSwitchSetAside) {
    for (const auto &target : TARGETS) {
        SCOPED_TRACE(target.name);
        Shared scene(testing_support::another_user());
        if (!teammate_acts(scene))
            GTEST_SKIP() << "user " << scene.teammate << " cannot be had to trade folders here";
        const auto held = scene.held();
        Exchanging exchanging(scene, target.with(scene));
        auto raced = testing_support::LinkSwap::race(
            ROUNDS, 0ms, [&] { return exchanging.total(); },
            [&](int) {
                const auto self = fs::read_symlink("/proc/self/exe");
                testing_support::ChildProcess child(
                    self,
                    {self.string(), "--gtest_filter=SwitchKilledAsideExchanged.DISABLED_KilledAtAStep",
                     "--gtest_also_run_disabled_tests"},
                    {{ROOT_VARIABLE, scene.proj.string()},
                     {STEP_VARIABLE, "switch-finish"},
                     {INDEX_VARIABLE, "0"}});
                auto ended = child.wait(2min);
                ASSERT_TRUE(ended && ended->signalled && ended->code == SIGKILL)
                    << "the switch was not killed";
                ASSERT_EQ(scene.head(), "refs/heads/target\n");
                ASSERT_EQ(scene.asides().size(), 1u);
                EXPECT_TRUE(exchanging.start());
                auto reply = git::git_switch_branch(scene.workspace, "main", "target", false);
                exchanging.stop();
                expect_ok_or_named(reply);
                for (const auto &item : held)
                    item->expect_whole();
                settle(scene, held);
                EXPECT_FALSE(fs::exists(scene.proj / ".git" / git::SWITCH_JOURNAL));
                auto back = git::git_switch_branch(scene.workspace, "main", "main", false);
                ASSERT_TRUE(back) << back.error();
            },
            [] { return true; }, ROUNDS);
        EXPECT_TRUE(raced.enough()) << "the exchanger was at work during " << raced.raced << " of "
                                    << raced.tries << " recoveries";
        EXPECT_EQ(scene.git({"status", "--porcelain", "--untracked-files=no"}), "");
    }
}

// Three exchangers trade the project folder, which the window holds, for another repository beside
// it while the window switches back and forth: a switch that opened the project works in it alone,
// so nothing of the other repository changes (its index, HEAD, references, logs and working files,
// byte for byte), and the project ends on a branch with its index and files on it. The other
// repository is one of the user's own beside a shared one (mode 0700, which the teammate cannot
// list or write), or, where the exchangers are the user's, an ordinary one.
TEST(SwitchProjectExchanged, NothingOfTheRepositoryBesideItChanges) {
    // Each switch is over in a moment: enough of them meet the exchangers at work on one busy core.
    constexpr int SWITCHES = 300;
    for (uid_t user : {::geteuid(), testing_support::another_user()}) {
        SCOPED_TRACE(user == ::geteuid() ? "this user" : "a teammate");
        Shared scene(user);
        if (!teammate_acts(scene))
            GTEST_SKIP() << "user " << scene.teammate << " cannot be had to trade folders here";
        // Another clone of the same history: what a switch reads by the repository's path reads as
        // well there, so that only where it writes tells the two apart.
        const fs::path other = scene.shared / "other";
        scene.runner.git({"clone", "-q", "--no-hardlinks", scene.proj.string(), other.string()});
        scene.runner.git({"-C", other.string(), "branch", "-q", "target", "origin/target"});
        scene.base.write("shared/other/page.html", "<p>theirs, changed</p>\n");
        if (user != ::geteuid())
            fs::permissions(other, fs::perms(0700));
        const auto before = testing_support::folder_contents(other);

        std::vector<std::unique_ptr<testing_support::FolderExchange>> exchanges;
        auto rounds = [&] {
            long sum = 0;
            for (const auto &exchange : exchanges)
                sum += exchange->rounds();
            return sum;
        };
        for (int k = 0; k < 3; ++k)
            exchanges.push_back(std::make_unique<testing_support::FolderExchange>(scene.proj, other, user));
        int switched = 0;
        auto raced = testing_support::LinkSwap::race(SWITCHES, 60s, rounds, [&](int i) {
            auto reply = git::git_switch_branch(scene.workspace, "main", i % 2 ? "main" : "target", false);
            switched += reply.has_value();
        });
        exchanges.clear();
        EXPECT_GE(raced.raced, testing_support::LinkSwap::RACED)
            << "the exchangers were at work during " << raced.raced << " of " << raced.tries << " switches";
        EXPECT_EQ(testing_support::changed_entries(before, testing_support::folder_contents(other)),
                  std::vector<std::string>{});
        // The project is whole: on one branch, its index and files on it.
        const std::string head = scene.head();
        EXPECT_TRUE(head == "refs/heads/main\n" || head == "refs/heads/target\n") << head;
        EXPECT_EQ(scene.git({"status", "--porcelain", "--untracked-files=no"}), "");
        EXPECT_EQ(scene.asides(), std::vector<fs::path>{});
        EXPECT_FALSE(fs::exists(scene.proj / ".git" / git::SWITCH_JOURNAL));
        RecordProperty(user == ::geteuid() ? "switched by this user" : "switched with a teammate", switched);
    }
}

// ".git" keeps trading places with a link to a copy of it while the window switches back and forth:
// a switch answers ok only where HEAD, read in the project's own git folder, is on its branch.
TEST(SwitchGitFolderLinked, NoSwitchAnswersOkWhileHeadIsNotOnItsBranch) {
    TempRepo repo;
    repo.git({"config", "user.name", "Ada"});
    repo.git({"config", "user.email", "ada@example.com"});
    repo.commit("main", {{"page.html", "<p>main</p>\n"}, {"x/a.html", "<p>a</p>\n"}});
    repo.git({"checkout", "-q", "-b", "target"});
    repo.commit("target", {{"page.html", "<p>target</p>\n"}, {"x/a.html", "<p>a, target</p>\n"}});
    repo.git({"checkout", "-q", "main"});
    TempDir away;
    const fs::path copy = away / "git-copy";
    fs::copy(repo.root() / ".git", copy, fs::copy_options::recursive);
    project::Workspace workspace;
    workspace.lock("main")->set(repo.root());
    // The project's own git folder, whichever name it has at the moment.
    const support::Descriptor own(::open((repo.root() / ".git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto head = [&] {
        char text[256] = {};
        support::Descriptor file(::openat(own.get(), "HEAD", O_RDONLY | O_CLOEXEC));
        const ssize_t n = ::read(file.get(), text, sizeof text - 1);
        return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    // The link stands at ".git" when the switch moves HEAD, whatever the swapping does next.
    std::optional<testing_support::LinkSwap> swap;
    long met = 0;
    git::set_fault_hook([&](std::string_view step, std::size_t) -> Status {
        if (step != "switch-head")
            return {};
        if (!swap)
            swap.emplace(repo.root() / ".git", copy);
        std::error_code ec;
        for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
            if (fs::is_symlink(repo.root() / ".git", ec)) {
                ++met;
                break;
            }
            std::this_thread::yield();
        }
        return {};
    });
    std::vector<std::string> wrong;
    int switched = 0;
    auto raced = testing_support::LinkSwap::race(
        150, 5000ms, [&] { return met; },
        [&](int) {
            const std::string to = head() == "ref: refs/heads/main\n" ? "target" : "main";
            auto reply = git::git_switch_branch(workspace, "main", to, false);
            swap.reset();
            switched += reply.has_value();
            if (reply && head() != "ref: refs/heads/" + to + "\n")
                wrong.push_back("switched to " + to + " with HEAD " + head());
        });
    git::set_fault_hook({});
    EXPECT_TRUE(raced.enough()) << "the link stood at the move of HEAD during " << raced.raced << " of "
                                << raced.tries << " switches";
    EXPECT_EQ(wrong, std::vector<std::string>{});
    EXPECT_GT(switched, 0);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// HEAD taken elsewhere the moment after the switch moved it (another git at work): the switch does
// not answer ok, and says what HEAD names.
TEST(SwitchGitFolderLinked, AHeadFoundElsewhereAfterTheMoveIsNamed) {
    TempRepo repo;
    repo.commit("main", {{"page.html", "<p>main</p>\n"}});
    repo.git({"checkout", "-q", "-b", "target"});
    repo.commit("target", {{"page.html", "<p>target</p>\n"}});
    repo.git({"checkout", "-q", "main"});
    git::set_fault_hook([&](std::string_view step, std::size_t) -> Status {
        if (step == "switch-finish")
            repo.write(".git/HEAD", "ref: refs/heads/main\n");
        return {};
    });
    auto handle = repo.open();
    auto reply = git::checkout_branch(*handle, "target", false);
    git::set_fault_hook({});
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("HEAD"), std::string::npos) << reply.error();
    EXPECT_NE(reply.error().find("\"refs/heads/main\" rather than \"refs/heads/target\""), std::string::npos)
        << reply.error();
}

} // namespace switch_exchanged_test
