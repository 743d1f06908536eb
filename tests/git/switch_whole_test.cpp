// A 300-file branch switch run as the application runs it, through the driver's whole command road,
// where its process meets a full disk or is killed part way: it switches whole or changes nothing,
// a kill loses nothing of the user's, and the next switch ends where `git switch` ends on a copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include "git/switch_journal.h"
#include "git/writer_state.h"
#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/json.h"
#include "support/small_disk.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

constexpr int FILES = 300;
// The switch's journal in the git folder, there from before its first rename to its end.
const std::string JOURNAL_NAME(git::SWITCH_JOURNAL);
const char *const JOURNAL = JOURNAL_NAME.c_str();

// What the user has in the repository besides its commits, and must find again whatever happens
// to a switch: an edit the target leaves alone, a new file staged, untracked files (one in a folder
// the switch writes in) and ignored ones (one in the folder the target empties, which keeps it).
const std::map<std::string, std::string> USER_FILES = {
    {"notes.html", "my notes\n"},      {"draft.html", "my staged draft\n"},
    {"loose.html", "my loose file\n"}, {"emails/0/loose.html", "my loose page\n"},
    {"build.log", "my ignored log\n"}, {"old/cache.log", "my ignored cache\n"},
};

// The lines of one state that the other lacks, a few of each: two states of 300 files told apart
// in a readable message.
std::string unlike(const std::string &ours, const std::string &git) {
    auto lines = [](const std::string &text) {
        std::multiset<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.insert(line);
        return out;
    };
    const auto a = lines(ours), b = lines(git);
    std::string text;
    int shown = 0;
    for (const auto &[from, to, mark] : {std::tuple{&a, &b, "ours: "}, std::tuple{&b, &a, "git:  "}}) {
        int count = 0;
        for (const auto &line : *from)
            if (!to->count(line) && count++ < 5)
                text += mark + line.substr(0, 100) + (line.size() > 100 ? "...\n" : "\n");
        shown += count;
    }
    return shown ? std::to_string(shown) + " lines differ\n" + text : "";
}
std::string unlike(const std::map<std::string, std::string> &now,
                   const std::map<std::string, std::string> &before) {
    auto text = [](const std::map<std::string, std::string> &files) {
        std::string out;
        for (const auto &[path, bytes] : files)
            out += path + ": " + writer_state::one_line(bytes) + "\n";
        return out;
    };
    return unlike(text(now), text(before));
}

// The driver, run as the application runs, switching a repository to "other" in a scratch home.
class DriverSwitch : public ::testing::Test {
protected:
    // The driver (started, not awaited) opening `root` in the window `main` and switching it to
    // "other", in the mount namespace of `disk` where one is given, with at most `descriptors` open
    // at once where a limit is given.
    std::unique_ptr<ChildProcess> start_switch(const fs::path &root,
                                               const testing_support::SmallDisk *disk = nullptr,
                                               std::optional<int> descriptors = std::nullopt) const {
        const fs::path input = home.write(
            "input",
            std::string(R"({"window":"main","open":true})") + "\n" +
                support::dump(support::Json{{"window", "main"},
                                            {"cmd", "open_project"},
                                            {"args", {{"root", root.string()}}},
                                            {"id", 0}}) +
                "\n" +
                R"({"window":"main","cmd":"git_switch_branch","args":{"branch":"other","create":false},"id":1})" +
                "\n");
        // The shell sets the limit in its own process (setrlimit), which the driver it becomes keeps.
        const std::string limit = descriptors ? "ulimit -Sn " + std::to_string(*descriptors) + " && " : "";
        std::vector<std::string> line = {"/bin/sh", "-c", limit + "exec \"$0\" <\"$1\"", LX_IPC_DRIVER,
                                         input.string()};
        if (disk)
            line = disk->inside(line);
        const std::string program = line[0];
        return std::make_unique<ChildProcess>(program, line, environment());
    }
    // The driver's answer to the switch, once it has ended: nothing when it said ok.
    static Status answer(ChildProcess &driver) {
        auto ended = driver.wait(120s);
        if (!ended)
            return fail("the driver did not end");
        std::istringstream lines(ended->out);
        for (std::string line; std::getline(lines, line);) {
            auto reply = support::parse_json(line);
            if (!reply || !reply->contains("id"))
                continue;
            if ((*reply)["id"] == 0 && !reply->contains("ok"))
                return fail("open_project: " + line);
            if ((*reply)["id"] == 1)
                return reply->contains("ok") ? Status() : fail(reply->value("err", line));
        }
        return fail("no answer to the switch: " + ended->err);
    }
    Status switch_to_other(const fs::path &root, const testing_support::SmallDisk *disk = nullptr) const {
        return answer(*start_switch(root, disk));
    }

private:
    // HOME and the XDG folders in a scratch folder, and no display: the driver restores and stores
    // its session there.
    std::vector<ChildProcess::EnvChange> environment() const {
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
        return {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}};
    }
    TempDir home;
};

class SwitchWhole : public DriverSwitch {
protected:
    // other changes the first two thirds of FILES pages spread over seven folders and adds the
    // rest, each larger than main's, so that it needs more blocks and inodes than main holds; it
    // removes the folder "old". The user's work lies on top. Objects are packed, so that a copy
    // takes few blocks and inodes of a small disk.
    void SetUp() override {
        repo.write(".gitignore", "*.log\n");
        repo.write("notes.html", "notes\n");
        repo.write("old/a.html", "old a\n");
        repo.write("old/b.html", "old b\n");
        for (const char *branch : {"main", "other"}) {
            const bool other = std::string_view(branch) == "other";
            if (other) {
                repo.git({"checkout", "-q", "-b", "other"});
                repo.git({"rm", "-q", "-r", "old"});
            }
            for (int k = 0; k < (other ? FILES : FILES * 2 / 3); ++k) {
                std::string page = "<p>" + std::string(branch) + " " + std::to_string(k) + "</p>\n";
                for (int row = 0; other && row < 200; ++row)
                    page += "<tr><td>" + std::to_string(k * row) + "</td></tr>\n";
                repo.write("emails/" + std::to_string(k % 7) + "/" + std::to_string(k) + ".html", page);
            }
            repo.commit(branch);
        }
        repo.git({"checkout", "-q", "main"});
        repo.git({"repack", "-a", "-d", "-q"});
        for (const auto &[path, bytes] : USER_FILES)
            repo.write(path, bytes);
        repo.git({"add", "draft.html"});

        TempRepo plain(false);
        writer_state::copy(repo, plain);
        plain.git({"switch", "-q", "other"});
        switched_by_git = writer_state::state(plain);
    }

    // What a switch leaves in a copy of `root`, read as `writer_state::state` reads it.
    static std::string state_of(const fs::path &root) {
        TempRepo copy(false);
        fs::copy(root, copy.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return writer_state::state(copy);
    }
    // What a switch must not leave in the git folder, whatever it answered.
    static std::vector<std::string> left_in_git_folder(const fs::path &root) {
        std::vector<std::string> found;
        for (const char *name : {"index.lock", "HEAD.lock", JOURNAL})
            if (fs::exists(fs::symlink_status(root / ".git" / name)))
                found.emplace_back(name);
        return found;
    }
    // The user's files that are no longer as they were, and whether the staged draft left the index.
    std::vector<std::string> user_work_lost(const TempRepo &copy) const {
        std::vector<std::string> lost;
        for (const auto &[path, bytes] : USER_FILES)
            if (writer_state::bytes_of(copy / path) != bytes)
                lost.push_back(path);
        if (copy.git({"ls-files", "--", "draft.html"}) != "draft.html\n")
            lost.emplace_back("draft.html in the index");
        return lost;
    }

    TempRepo repo;
    std::string switched_by_git;
};

class SwitchManyFolders : public DriverSwitch {};

} // namespace

// The repository on a small file system, filled to leave a few blocks, or a few inodes: at each
// level the switch goes through whole, or refuses with HEAD, the index and every working file as
// they were, and nothing left locked; once room is made, the next switch goes through. What it
// switched ends where `git switch` ends on a copy. Beside a spread of levels, the least room in
// which the switch goes through is found by halving, and the few pages or inodes below it are
// tried: there the room runs out at the switch's last writes, once its files are in place.
TEST_F(SwitchWhole, OnAFullDiskItSwitchesWholeOrChangesNothing) {
    {
        TempDir probe;
        testing_support::SmallDisk disk(probe.mkdir("disk"), "size=1m");
        if (!disk.unavailable().empty())
            GTEST_SKIP() << disk.unavailable();
    }
    struct Case {
        const char *name;
        const char *options; // of the tmpfs
        bool inodes;         // levels of free inodes rather than of free KiB
        std::uint64_t step;  // the file system's unit: a page, an inode
        std::vector<std::uint64_t> left;
    };
    const Case cases[] = {
        {"KiB left", "size=16m", false, 4, {0, 4, 64, 512, 1200, 1600, 2400, 8000}},
        {"inodes left", "size=16m,nr_inodes=2000", true, 1, {0, 1, 2, 64, 100, 150, 300, 1000}},
    };
    const std::vector<ChildProcess::EnvChange> git_env = {
        {"HOME", repo.home().string()},
        {"XDG_CONFIG_HOME", (repo.home() / ".config").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"}};
    int refused = 0;
    for (const auto &c : cases) {
        // Switches with `left` KiB or inodes free; true when the first switch went through.
        std::map<std::uint64_t, bool> went_through;
        auto switched_with = [&](std::uint64_t left) {
            if (auto tried = went_through.find(left); tried != went_through.end())
                return tried->second;
            SCOPED_TRACE(std::to_string(left) + " " + c.name);
            TempDir scratch;
            const fs::path mount = scratch.mkdir("disk");
            testing_support::SmallDisk disk(mount, c.options);
            const fs::path root = mount / "repo";
            // A copy keeps the files' times; git's refresh gives its index the copy's inodes.
            auto copied =
                disk.run({"/bin/sh", "-c", "/usr/bin/cp -a \"$0\" \"$1\" && /usr/bin/git -C \"$1\" status -s",
                          repo.root().string(), root.string()},
                         git_env);
            if (!copied || copied->code != 0 || !(c.inodes ? disk.leave_inodes(left) : disk.leave_kb(left))) {
                ADD_FAILURE() << "not set up: " << (copied ? copied->err : "cp did not end") << ", "
                              << (c.inodes ? disk.free_inodes() : disk.free_kb()) << " left";
                return false;
            }
            const auto before = writer_state::standing(disk.reach(root));

            auto reply = switch_to_other(root, &disk);
            const bool first = went_through[left] = reply.has_value();
            EXPECT_EQ(left_in_git_folder(disk.reach(root)), std::vector<std::string>{});
            if (!reply) {
                ++refused;
                EXPECT_EQ(unlike(writer_state::standing(disk.reach(root)), before), "") << reply.error();
                disk.unfill();
                reply = switch_to_other(root, &disk);
                if (!reply) {
                    ADD_FAILURE() << "once room was made: " << reply.error();
                    return first;
                }
            }
            EXPECT_EQ(unlike(state_of(disk.reach(root)), switched_by_git), "");
            return first;
        };
        for (auto left : c.left)
            switched_with(left);
        auto least =
            std::find_if(went_through.begin(), went_through.end(), [](auto &level) { return level.second; });
        if (least == went_through.end() || least == went_through.begin())
            continue;
        std::uint64_t refused_at = std::prev(least)->first, switched_at = least->first;
        while (switched_at - refused_at > c.step) {
            const std::uint64_t middle = (refused_at + switched_at) / 2 / c.step * c.step;
            (switched_with(middle) ? switched_at : refused_at) = middle;
        }
        for (std::uint64_t below = 1; below <= 4 && below * c.step <= switched_at; ++below)
            switched_with(switched_at - below * c.step);
    }
    EXPECT_GT(refused, 0) << "no level was full enough to refuse the switch";
}

// The driver killed at points spread over a switch's run, from git's lock on the index appearing to
// the switch's end (timed once, unkilled): the user's edits, untracked, ignored and staged files are
// all there after the kill, and the next switch goes through and ends where `git switch` ends.
TEST_F(SwitchWhole, KilledAnywhereItLosesNothingAndTheNextSwitchFinishes) {
    const auto lock = [](const TempRepo &copy) {
        return fs::exists(fs::symlink_status(copy / ".git/index.lock"));
    };
    // Starts the switch in `copy` and waits for git's lock on the index: the moment it began writing.
    // None when the driver ended before the lock was seen.
    auto started = [&](const TempRepo &copy, std::unique_ptr<ChildProcess> &driver) {
        driver = start_switch(copy.root());
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (lock(copy))
                return std::optional(std::chrono::steady_clock::now());
            if (!driver->still_running_after(0ms))
                return std::optional<std::chrono::steady_clock::time_point>{};
            std::this_thread::sleep_for(100us);
        }
        return std::optional<std::chrono::steady_clock::time_point>{};
    };

    std::chrono::microseconds span = 1ms;
    {
        TempRepo copy(false);
        writer_state::copy(repo, copy);
        std::unique_ptr<ChildProcess> driver;
        auto began = started(copy, driver);
        ASSERT_TRUE(began) << "the switch was over before its lock was seen";
        while (driver->still_running_after(0ms) && (lock(copy) || fs::exists(copy / ".git" / JOURNAL)))
            std::this_thread::sleep_for(100us);
        span = std::max(span, std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - *began));
        auto reply = answer(*driver);
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(unlike(writer_state::state(copy), switched_by_git), "");
    }

    constexpr int ROUNDS = 16;
    int killed = 0;
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    for (int round = 0; round < ROUNDS && std::chrono::steady_clock::now() < deadline; ++round) {
        // Evenly spread over the timed run and a quarter beyond it, where the driver may have
        // finished the switch and only be ending.
        const auto delay = span * 5 * round / (4 * (ROUNDS - 1));
        SCOPED_TRACE("killed " + std::to_string(delay.count()) + " us after the lock appeared, of " +
                     std::to_string(span.count()) + " us");
        TempRepo copy(false);
        writer_state::copy(repo, copy);
        std::unique_ptr<ChildProcess> driver;
        if (auto began = started(copy, driver)) {
            std::this_thread::sleep_until(*began + delay);
            driver->signal(SIGKILL);
        }
        auto ended = driver->wait(120s);
        ASSERT_TRUE(ended);
        killed += ended->signalled && ended->code == SIGKILL;
        EXPECT_EQ(user_work_lost(copy), std::vector<std::string>{});

        auto reply = switch_to_other(copy.root());
        EXPECT_TRUE(reply) << "the next switch: " << reply.error();
        EXPECT_EQ(left_in_git_folder(copy.root()), std::vector<std::string>{});
        EXPECT_EQ(unlike(writer_state::state(copy), switched_by_git), "");
    }
    EXPECT_GT(killed, 0);
}

// Under the descriptor limit desktops start programs with, a switch that changes a file in each of
// a thousand folders, fills a thousand new ones and empties a thousand more ends where `git switch`
// ends: the folders it holds open at once stay few however many it changes.
TEST_F(SwitchManyFolders, UnderTheUsualDescriptorLimitItEndsWhereGitSwitchEnds) {
    constexpr int EACH = 1000;
    // Both commits in one stream of git's fast-import, which writes one pack rather than thousands of
    // loose objects; the working tree is then checked out once.
    std::string stream;
    auto file = [&](const std::string &path, const std::string &bytes) {
        stream += "M 100644 inline " + path + "\ndata " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
    };
    auto page = [](const char *kind, int k) {
        return std::string(kind) + "/" + std::to_string(k) + "/page.html";
    };
    auto text = [](const char *what, int k) { return std::string(what) + " " + std::to_string(k) + "\n"; };
    stream += "commit refs/heads/main\nmark :1\ncommitter Owner <owner@example.com> 1700000000 +0000\n"
              "data 5\nmain\n\n";
    file(".gitignore", "*.log\n");
    for (int k = 0; k < EACH; ++k) {
        file(page("changed", k), text("main", k));
        file(page("emptied", k), text("emptied", k));
    }
    stream += "commit refs/heads/other\ncommitter Owner <owner@example.com> 1700000001 +0000\n"
              "data 6\nother\n\nfrom :1\nD emptied\n";
    for (int k = 0; k < EACH; ++k) {
        file(page("changed", k), text("other", k));
        file(page("added", k), text("added", k));
    }
    TempRepo repo;
    TempDir scratch;
    const fs::path input = scratch.write("stream", stream);
    ChildProcess import("/bin/sh",
                        {"/bin/sh", "-c", "exec /usr/bin/git -C \"$0\" fast-import --quiet <\"$1\"",
                         repo.root().string(), input.string()},
                        {{"HOME", repo.home().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    auto imported = import.wait(120s);
    ASSERT_TRUE(imported && !imported->signalled && imported->code == 0) << (imported ? imported->err : "");
    repo.git({"reset", "-q", "--hard"});
    // The user's untracked page in a folder the switch writes in, and an ignored log that keeps a
    // folder the target empties.
    repo.write("changed/7/mine.html", "my page\n");
    repo.write("emptied/9/build.log", "my log\n");

    TempRepo plain(false);
    writer_state::copy(repo, plain);
    plain.git({"switch", "-q", "other"});

    auto reply = answer(*start_switch(repo.root(), nullptr, 1024));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(unlike(writer_state::state(repo), writer_state::state(plain)), "");
}

// A file of the target takes the place of a folder that holds, beside its tracked page, an ignored
// tree of three thousand folders, half of them nested one in another: under the usual descriptor
// limit the switch removes it whole, as `git switch` does.
TEST_F(SwitchManyFolders, AFolderAFileReplacesGoesWholeHoweverDeepItsIgnoredTree) {
    constexpr int DEEP = 1500, WIDE = 1500;
    TempRepo repo;
    repo.write(".gitignore", "cache/\n");
    repo.write("deep/page.html", "<p>main</p>\n");
    repo.commit("main");
    repo.git({"checkout", "-q", "-b", "other"});
    repo.git({"rm", "-q", "-r", "deep"});
    repo.write("deep", "a file on other\n");
    repo.commit("other");
    repo.git({"checkout", "-q", "main"});
    {
        support::Descriptor at(::open(repo.write("deep/cache/f", "f").parent_path().c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int k = 0; k < DEEP; ++k) {
            ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
            at = support::Descriptor(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(at.valid());
            support::Descriptor file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }
    for (int k = 0; k < WIDE; ++k)
        repo.write("deep/cache/wide/" + std::to_string(k) + "/f", "f");

    TempRepo plain(false);
    writer_state::copy(repo, plain);
    plain.git({"switch", "-q", "other"});

    auto reply = answer(*start_switch(repo.root(), nullptr, 1024));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(unlike(writer_state::state(repo), writer_state::state(plain)), "");
    EXPECT_EQ(repo.names(), plain.names());
}
