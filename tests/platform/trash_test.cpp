// The freedesktop Trash: items taken from the folder they were opened in, with the record a file
// manager needs to put them back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "platform/trash.h"
#include "support/data_home.h"
#include "support/fd_io.h"
#include "support/temp_project.h"
#include "support/utf8.h"

namespace fs = std::filesystem;
using support::Descriptor;

namespace {

Descriptor open_folder(const fs::path &folder) {
    return Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string information(const fs::path &trash, const std::string &name) {
    std::ifstream in(trash / "info" / (name + ".trashinfo"));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The record of a trashed item: where it was, escaped as in a URL, and when it went (local time).
bool records(const std::string &information, const std::string &escaped_path) {
    const std::string head = "[Trash Info]\nPath=" + escaped_path + "\nDeletionDate=";
    return information.starts_with(head) &&
           std::regex_match(information.substr(head.size()),
                            std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n"));
}

} // namespace

TEST(Trash, TakesWhatTheOpenedFolderHoldsAndRecordsWhereItWas) {
    TempDir t;
    ScopedDataHome data(t / "data");
    const auto trash = t / "data/Trash";
    t.write("my site/page.html", "first");
    t.write("my site/sub/inner.html", "inner");
    auto folder = open_folder(t / "my site");

    // The Trash is made on first use, private to the user.
    ASSERT_TRUE(platform::trash::move_to_trash(folder.get(), "page.html", t / "my site/page.html"));
    struct stat info;
    ASSERT_EQ(::stat(trash.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(t.read("data/Trash/files/page.html"), "first");
    const std::string escaped = t.path().string() + "/my%20site/page.html";
    EXPECT_TRUE(records(information(trash, "page.html"), escaped)) << information(trash, "page.html");

    // A name the Trash holds already, with or without its record, gets a number; folders go whole.
    t.write("my site/page.html", "second");
    ASSERT_TRUE(platform::trash::move_to_trash(folder.get(), "page.html", t / "my site/page.html"));
    t.write("data/Trash/files/page.3.html", "left without a record");
    t.write("my site/page.html", "third");
    ASSERT_TRUE(platform::trash::move_to_trash(folder.get(), "page.html", t / "my site/page.html"));
    ASSERT_TRUE(platform::trash::move_to_trash(folder.get(), "sub", t / "my site/sub"));
    EXPECT_EQ(t.read("data/Trash/files/page.2.html"), "second");
    EXPECT_EQ(t.read("data/Trash/files/page.3.html"), "left without a record");
    EXPECT_EQ(t.read("data/Trash/files/page.4.html"), "third");
    EXPECT_EQ(t.read("data/Trash/files/sub/inner.html"), "inner");
    EXPECT_EQ(t.names("data/Trash/info"),
              (std::vector<std::string>{"page.2.html.trashinfo", "page.4.html.trashinfo",
                                        "page.html.trashinfo", "sub.trashinfo"}));
    EXPECT_TRUE(t.names("my site").empty());

    // The folder moved away and another put at its path: the item comes from the folder that was
    // opened, and the other folder keeps its own.
    t.write("my site/x.html", "opened");
    fs::rename(t / "my site", t / "moved");
    t.write("my site/x.html", "other");
    ASSERT_TRUE(platform::trash::move_to_trash(folder.get(), "x.html", t / "my site/x.html"));
    EXPECT_EQ(t.read("data/Trash/files/x.html"), "opened");
    EXPECT_EQ(t.read("my site/x.html"), "other");

    // Nothing there: the system's text, and no record left behind.
    EXPECT_EQ(platform::trash::move_to_trash(folder.get(), "gone.html", t / "moved/gone.html").error(),
              "No such file or directory");
    EXPECT_FALSE(fs::exists(trash / "info/gone.html.trashinfo"));
}

// Names the Trash holds already, and names too long to have ".trashinfo" added: the item still
// goes, under a free name that fits with its information file, and the record keeps its real path.
TEST(Trash, EveryItemFindsAFreeNameThatFits) {
    const auto tag = [](int n) { return n == 1 ? std::string() : "." + std::to_string(n); };
    // What the first 1,000 items of "page.html" and of a 250-byte name took.
    std::vector<std::string> pages, long_pages;
    for (int n = 1; n <= 1000; ++n) {
        pages.push_back("page" + tag(n) + ".html");
        long_pages.push_back(std::string(240 - tag(n).size(), 'x') + tag(n) + ".html");
    }
    const std::string long_name = std::string(245, 'x') + ".html";
    std::string wide = "a", wide_escaped = "a";
    for (int i = 0; i < 81; ++i) {
        wide += "日";
        wide_escaped += "%E6%97%A5";
    }
    wide += ".html";
    wide_escaped += ".html";
    const std::string dotted = "notes." + std::string(240, 'z') + ".html";
    struct Case {
        std::string label, name, escaped;
        std::vector<std::string> taken; // names whose information files are there already
        std::string trashed;            // the name the item gets, as a pattern
    } cases[] = {
        {"the 1,001st item of one name", "page.html", "page.html", pages, "page\\..+\\.html"},
        {"a 250-byte name", long_name, long_name, {}, "x{240}\\.html"},
        {"a 250-byte name that needs a number", long_name, long_name, {long_pages[0]}, "x{238}\\.2\\.html"},
        {"the 1,001st item of a 250-byte name", long_name, long_name, long_pages, "x+\\..+\\.html"},
        {"a long name of three-byte characters", wide, wide_escaped, {}, "a(日){79}\\.html"},
        {"a 255-byte name without an extension", std::string(255, 'y'), std::string(255, 'y'), {}, "y{245}"},
        {"a long name whose first dot starts no extension", dotted, dotted, {}, "notes\\.z{234}\\.html"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir t;
        ScopedDataHome data(t / "data");
        const auto trash = t / "data/Trash";
        for (const auto &name : c.taken)
            t.write("data/Trash/info/" + name + ".trashinfo", "[Trash Info]\n");
        t.write("my site/" + c.name, "item");
        auto folder = open_folder(t / "my site");

        // Each row goes on to the next when it fails.
        if (auto moved = platform::trash::move_to_trash(folder.get(), c.name, t / "my site" / c.name);
            !moved) {
            ADD_FAILURE() << moved.error();
            continue;
        }
        EXPECT_TRUE(t.names("my site").empty());
        const auto files = t.names("data/Trash/files");
        if (files.size() != 1) {
            ADD_FAILURE() << files.size() << " items in the Trash";
            continue;
        }
        const std::string &trashed = files[0];
        EXPECT_TRUE(std::regex_match(trashed, std::regex(c.trashed))) << trashed;
        EXPECT_LE(trashed.size() + std::string_view(".trashinfo").size(), 255u) << trashed;
        EXPECT_TRUE(support::is_utf8(trashed)) << trashed;
        EXPECT_EQ(t.read("data/Trash/files/" + trashed), "item");
        auto infos = c.taken;
        infos.push_back(trashed);
        for (auto &name : infos)
            name += ".trashinfo";
        std::sort(infos.begin(), infos.end());
        EXPECT_EQ(t.names("data/Trash/info"), infos);
        EXPECT_TRUE(records(information(trash, trashed), t.path().string() + "/my%20site/" + c.escaped))
            << information(trash, trashed);
    }
}

// An item on another file system than the home trash goes to the trash at the top of its own, with
// its path recorded from there; a link in that trash's place is never followed.
TEST(Trash, AnotherFileSystemUsesTheTrashAtItsTop) {
    TempDir t;
    ScopedDataHome data(t / "data");
    const fs::path top = "/dev/shm";
    struct stat home, shm;
    if (::stat(t.path().c_str(), &home) != 0 || ::stat(top.c_str(), &shm) != 0 || home.st_dev == shm.st_dev ||
        ::access(top.c_str(), W_OK) != 0)
        GTEST_SKIP() << "no second writable file system at " << top;
    const fs::path own = top / (".Trash-" + std::to_string(::getuid()));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(own, ec)))
        GTEST_SKIP() << own << " is in use";

    std::string pattern = (top / "lx-trash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path project = pattern;
    struct Cleanup {
        fs::path project, own;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(project, ignored);
            fs::remove_all(own, ignored);
        }
    } cleanup{project, own};
    { std::ofstream(project / "page.html") << "on shm"; }
    auto folder = open_folder(project);

    fs::create_directory_symlink(t.mkdir("elsewhere"), own);
    EXPECT_FALSE(platform::trash::move_to_trash(folder.get(), "page.html", project / "page.html"));
    EXPECT_TRUE(fs::exists(project / "page.html"));
    EXPECT_TRUE(t.names("elsewhere").empty());
    fs::remove(own);

    ASSERT_TRUE(platform::trash::move_to_trash(folder.get(), "page.html", project / "page.html"));
    EXPECT_FALSE(fs::exists(project / "page.html"));
    std::ifstream moved(own / "files/page.html");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "on shm");
    EXPECT_TRUE(records(information(own, "page.html"), project.filename().string() + "/page.html"))
        << information(own, "page.html");
    EXPECT_FALSE(fs::exists(t / "data/Trash/files/page.html"));
}
