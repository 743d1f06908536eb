// The removal of an item a writer looked at first: only that item goes, whatever another process
// puts at its name between the look and the removal, and a tree of any depth goes with a bounded
// number of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "project/removal.h"
#include "support/fd_io.h"
#include "support/random.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

namespace removal_test {

namespace {

project::NotedItem noted_at(const fs::path &item) {
    struct stat st {};
    EXPECT_EQ(::lstat(item.c_str(), &st), 0) << item;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), {}};
}

std::string own_name() {
    return ".test-own-" + support::random_text(8);
}

// A folder of the user's that must outlive every removal beside it: held open, with its file.
struct Kept {
    support::Descriptor folder, file;
    explicit Kept(const fs::path &path)
        : folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          file(::openat(folder.get(), "secret", O_RDONLY | O_CLOEXEC)) {}
    // Neither removed (a removed item has no link left), and the file's bytes as written.
    void expect_whole(std::string_view bytes) const {
        struct stat st {};
        ASSERT_EQ(::fstat(folder.get(), &st), 0);
        EXPECT_GT(st.st_nlink, 0u);
        ASSERT_EQ(::fstat(file.get(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        std::string read(bytes.size() + 1, '\0');
        EXPECT_EQ(::pread(file.get(), read.data(), read.size(), 0), static_cast<ssize_t>(bytes.size()));
        read.resize(bytes.size());
        EXPECT_EQ(read, bytes);
    }
};

} // namespace

// Another process trades the item for the user's folder between the look that noted it and the
// removal: the user's folder stays whole, at the name it was given, and the answer says another item
// stood there.
TEST(NotedRemoval, AnItemExchangedAfterItsLookIsLeftWhole) {
    // A folder others may write, where the item is moved into a folder of the removal's own first,
    // and one only the user may write, where it is removed from where it stands.
    for (auto [contents, mode] : {std::pair{true, 0775}, {false, 0775}, {true, 0755}, {false, 0755}}) {
        SCOPED_TRACE(std::string(contents ? "with its contents" : "only where empty") +
                     (mode == 0775 ? ", others may write" : ", only the user may write"));
        TempDir base;
        ::chmod(base.path().c_str(), static_cast<mode_t>(mode));
        base.mkdir("aside");
        if (contents)
            base.write("aside/old.html", "old");
        base.write("private/secret", "the user's own");
        ::chmod((base / "private").c_str(), 0700);
        Kept kept(base / "private");
        const auto noted = noted_at(base / "aside");
        ASSERT_EQ(::renameat2(AT_FDCWD, (base / "aside").c_str(), AT_FDCWD, (base / "private").c_str(),
                              RENAME_EXCHANGE),
                  0);
        support::Descriptor folder(::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto removed = project::remove_noted(folder.get(), "aside", noted, own_name, contents);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, project::Removal::Other);
        kept.expect_whole("the user's own");
        EXPECT_EQ(base.read("aside/secret"), "the user's own");
        if (contents)
            EXPECT_EQ(base.read("private/old.html"), "old");
        EXPECT_EQ(base.names(), (std::vector<std::string>{"aside", "private"}));
    }
}

// Nothing there, or another item from the start: nothing is touched. A folder that must be empty
// but is not stays at its name, the answer saying why.
TEST(NotedRemoval, RemovesOnlyTheItemNotedAndWhereAskedOnlyWhenEmpty) {
    TempDir base;
    base.write("item/a.html", "a");
    base.write("other/b.html", "b");
    support::Descriptor folder(::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto item = noted_at(base / "item");
    EXPECT_EQ(project::remove_noted(folder.get(), "missing", item, own_name).value(),
              project::Removal::Missing);
    EXPECT_EQ(project::remove_noted(folder.get(), "other", item, own_name).value(), project::Removal::Other);
    auto full = project::remove_noted(folder.get(), "item", item, own_name, false);
    ASSERT_FALSE(full);
    EXPECT_EQ(base.read("item/a.html"), "a");
    EXPECT_EQ(project::remove_noted(folder.get(), "item", item, own_name).value(), project::Removal::Removed);
    EXPECT_EQ(base.names(), std::vector<std::string>{"other"});
}

// A tree of three thousand folders, half of them nested one in another, goes whole under a descriptor
// limit far below its depth.
TEST(NotedRemoval, ADeepTreeGoesUnderALowDescriptorLimit) {
    TempDir base;
    constexpr int DEEP = 1500, WIDE = 1500;
    {
        support::Descriptor at(::open(base.mkdir("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int k = 0; k < DEEP; ++k) {
            ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
            support::Descriptor file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            at = support::Descriptor(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(at.valid());
        }
        for (int k = 0; k < WIDE; ++k)
            base.write("tree/wide/" + std::to_string(k) + "/f", "f");
    }
    const auto noted = noted_at(base / "tree");
    support::Descriptor folder(::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto removed = project::remove_noted(folder.get(), "tree", noted, own_name);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, project::Removal::Removed);
    EXPECT_EQ(base.names(), std::vector<std::string>{});
}

} // namespace removal_test
