/*
 * Exercises the file layer: reads capped by size, SHA-256 digests and writes that either complete
 * or leave the target as it was. The last argument of atomic_write chooses between replacing an
 * existing file and only creating a new one. Failures are produced with real file system obstacles
 * or with a fault hook that fires once the temporary file is there. After them the tests list the
 * folder, because a leftover temporary counts as a failure as much as a damaged target does.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "project/files_testing.h"
#include "project/project.h"
#include "support/temp_project.h"
#include "project/temporaries.h"

namespace fs = std::filesystem;

namespace {

// The mask drops the file type and keeps the permission, set-ID and sticky bits, so the result
// compares directly with a value such as 0640. stat follows links, so a link answers for its
// target.
mode_t mode_of(const fs::path &path) {
    struct stat info;
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Looks at the folder's direct entries only, not into subfolders.
bool has_temporary(const fs::path &folder) {
    for (const auto &entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(project::TEMPORARY_PREFIX))
            return true;
    return false;
}

// Interrupts every atomic_write after its temporary file is complete, for the scope of the test.
struct InterruptedWrites {
    InterruptedWrites() {
        // The hook stays set until the destructor clears it, so without this guard later tests
        // would see their writes fail too. The error it returns is what atomic_write answers.
        project::testing::set_write_fault([](const fs::path &temporary) -> Status {
            EXPECT_TRUE(fs::exists(temporary));
            return fail("Input/output error");
        });
    }
    ~InterruptedWrites() { project::testing::set_write_fault(nullptr); }
};

} // namespace

TEST(BoundedRead, AcceptsTheLimitAndRefusesOneByteMore) {
    TempDir dir;
    EXPECT_EQ(project::bounded_read(dir.write("ten", "0123456789"), 10).value(), "0123456789");
    EXPECT_EQ(project::bounded_read(dir.write("eleven", "0123456789A"), 10).error(),
              "File exceeds the size limit");
    EXPECT_EQ(project::bounded_read(dir.write("empty", ""), 10).value(), "");
    // With the largest possible limit, adding one to it would wrap to zero. The 200,000 bytes must
    // still come back whole.
    EXPECT_EQ(project::bounded_read(dir.write("big", std::string(200000, 'x')), UINT64_MAX).value().size(),
              200000u);
    // A limit of zero is a real limit, not a way to ask for no limit.
    EXPECT_EQ(project::bounded_read(dir / "ten", 0).error(), "File exceeds the size limit");
}

TEST(BoundedRead, ReadsRegularFilesOnlyFollowingLinks) {
    TempDir dir;
    dir.write("file.txt", "hello");
    dir.mkdir("folder");
    dir.symlink("link.txt", "file.txt");
    dir.symlink("broken", "nowhere");
    dir.symlink("folder-link", "folder");
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(project::bounded_read(dir / "link.txt", 100).value(), "hello");
    // A missing path, a folder, a broken link and a pipe get the same answer, so callers cannot
    // tell them apart by the error.
    for (auto name : {"missing", "folder", "broken", "folder-link", "fifo"})
        EXPECT_EQ(project::bounded_read(dir / name, 100).error(), "File does not exist") << name;
}

TEST(Digest, IsLowercaseHexSha256) {
    EXPECT_EQ(project::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(project::digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AtomicWrite, ReplaceKeepsModeBitsAndNewFilesAre0600) {
    TempDir dir;
    fs::path existing = dir.write("page.html", "old");
    // chmod sets the bits exactly, whatever the umask, so 0640 differs for certain from the 0600
    // that new files get. A replace that forgot to copy the mode would show up as 0600.
    ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
    ASSERT_TRUE(project::atomic_write(existing, "new", true));
    EXPECT_EQ(dir.read("page.html"), "new");
    EXPECT_EQ(mode_of(existing), 0640u);

    // Replacing also works when there is nothing to replace: the file is created.
    ASSERT_TRUE(project::atomic_write(dir / "fresh.html", "a", true));
    EXPECT_EQ(mode_of(dir / "fresh.html"), 0600u);
    ASSERT_TRUE(project::atomic_write(dir / "created.html", "b", false));
    EXPECT_EQ(mode_of(dir / "created.html"), 0600u);
    EXPECT_EQ(dir.read("created.html"), "b");
    EXPECT_FALSE(has_temporary(dir.path()));
}

TEST(AtomicWrite, CreateOnlyRefusesAnExistingFile) {
    TempDir dir;
    fs::path existing = dir.write("index.html", "keep me");
    EXPECT_EQ(project::atomic_write(existing, "other", false).error(), "File exists");
    EXPECT_EQ(dir.read("index.html"), "keep me");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"index.html"});

    dir.mkdir("folder");
    // A folder at the path counts as existing, just as a file does.
    EXPECT_EQ(project::atomic_write(dir / "folder", "x", false).error(), "File exists");
    EXPECT_FALSE(has_temporary(dir.path()));
}

TEST(AtomicWrite, CreatesMissingParentFolders) {
    TempDir dir;
    // Neither "a" nor "a/b" exists beforehand; the write makes both.
    ASSERT_TRUE(project::atomic_write(dir / "a/b/c.txt", "deep", false));
    EXPECT_EQ(dir.read("a/b/c.txt"), "deep");
    EXPECT_EQ(dir.names("a/b"), std::vector<std::string>{"c.txt"});
}

TEST(AtomicWrite, RefusesAPathWithoutParent) {
    // Even with replacing allowed, an empty path and the root are refused with a text of their own
    // rather than a system error.
    EXPECT_EQ(project::atomic_write("", "x", true).error(), "File needs a parent folder");
    EXPECT_EQ(project::atomic_write("/", "x", true).error(), "File needs a parent folder");
}

TEST(AtomicWrite, InterruptedWriteLeavesTargetWholeAndNoTemporary) {
    TempDir dir;
    fs::path target = dir.write("index.html", "old content");
    // Set only after the old file is written, so the fault meets just the two writes under test,
    // one replacing and one creating.
    InterruptedWrites interrupted;
    EXPECT_EQ(project::atomic_write(target, "new content", true).error(), "Input/output error");
    EXPECT_EQ(project::atomic_write(dir / "new.html", "x", false).error(), "Input/output error");
    EXPECT_EQ(dir.read("index.html"), "old content");
    // One name means that both temporaries were removed and that "new.html" never appeared.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"index.html"});
}

TEST(AtomicWrite, SystemFailuresAnswerTheSystemTextAndLeaveNothing) {
    TempDir dir;
    dir.write("plain", "file");
    dir.mkdir("folder");
    // "plain" is a file, so it cannot serve as the parent folder of "child.txt".
    EXPECT_EQ(project::atomic_write(dir / "plain/child.txt", "x", true).error(), "Not a directory");
    // Unlike the create-only case, replacing gets as far as the folder itself, and the system's
    // own refusal is passed on.
    EXPECT_EQ(project::atomic_write(dir / "folder", "x", true).error(), "Is a directory");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "plain"}));
}

TEST(AtomicWrite, ConcurrentCreateOnlyWritesHaveOneWinner) {
    TempDir dir;
    std::atomic<int> winners = 0;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            // The index is captured by value because the loop goes on changing it while threads
            // run. Eight writers race for one path, and the check for an existing file and the
            // creation must act as one step, or two of them could both succeed.
            if (project::atomic_write(dir / "once.txt", std::to_string(i), false))
                ++winners;
        });
    // Joining first makes the count final and keeps the captured locals alive while threads use
    // them.
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(winners, 1);
    // The seven losers must also have removed their temporaries.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"once.txt"});
}
