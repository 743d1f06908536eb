// Open Recent: the history's rules, its file, the commands and the rendered submenu.
#include "menus_fixture.h"

#include <fstream>

#include "project/project.h"

using build_info::testing::ScopedDisable;
using recent_history::History;
using support::Json;

namespace {

class RecentTest : public MenusTest {
protected:
    // The base class has already built the temporary data folder, HOME and the shell by the time
    // this body runs, so the launch finds them in place.
    RecentTest() { launch(); }
    std::filesystem::path file() const { return data.path() / context::IDENTIFIER / "recent-history.json"; }
    // A file that cannot be opened reads as an empty string, so a missing history shows up as a
    // failed comparison.
    std::string stored() const {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Renders what the submenu holds, without its title, and adds " (off)" when the submenu itself
    // is disabled. A disabled entry carries its own " (off)", and a submenu that is not found
    // gives the error text.
    std::string open_recent() {
        auto bar = app.menu();
        auto found = project_menu::recent_submenu(bar);
        return found ? render_items(found->second->items) + (found->second->enabled ? "" : " (off)")
                     : found.error();
    }
};

} // namespace

TEST(RecentHistory, ListsKeepAbsoluteDistinctPathsNewestFirstUpToTheirLimit) {
    History history;
    // Thirteen paths are one more than the list keeps, so "/f1" drops off the end and "/f2"
    // becomes the oldest.
    for (int i = 1; i <= 13; ++i)
        history.file("/f" + std::to_string(i));
    ASSERT_EQ(history.files.size(), 12u);
    EXPECT_EQ(history.files.front(), "/f13");
    EXPECT_EQ(history.files.back(), "/f2");
    // Filing a path that is already listed moves it to the front instead of adding a second entry,
    // so the size stays at 12.
    history.file("/f5");
    EXPECT_EQ(history.files.size(), 12u);
    EXPECT_EQ(history.files.front(), "/f5");
    EXPECT_EQ(std::count(history.files.begin(), history.files.end(), "/f5"), 1);

    // With a limit of 3, the relative "b", the path holding a NUL and the second "/a" are dropped.
    // "/a/" counts as a different path because the text is compared. The explicit length 4 keeps
    // the NUL in the string, which would otherwise end at "/c".
    EXPECT_EQ(recent_history::normalized({"/a", "b", std::string("/c\0d", 4), "/a", "/a/", "/e"}, 3),
              (std::vector<std::string>{"/a", "/a/", "/e"}));

    // Reading drops relative paths and passes over a key it does not know, but a repeated key or a
    // value of the wrong type refuses the whole text.
    auto read = History::from_json(R"({"files":["rel","/x"],"projects":["/p"],"other":1})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->files, std::vector<std::string>{"/x"});
    // The history may also be an array, where the third element sets legacy_imported.
    EXPECT_EQ(History::from_json(R"([["/x"],[],true])")->legacy_imported, true);
    EXPECT_TRUE(History::from_json("{}").has_value());
    EXPECT_FALSE(History::from_json(R"({"files":[],"files":[]})"));
    EXPECT_FALSE(History::from_json(R"({"files":"x"})"));
}

TEST_F(RecentTest, ProjectsMigrateOnceAndAClearKeepsTheOldListAway) {
    // The active project goes ahead of the roots, hence "/c", "/a", "/b".
    ASSERT_TRUE(call("main", "set_recent_projects", {{"roots", {"/a", "/b"}}, {"active", "/c"}}));
    EXPECT_EQ(stored(), R"({"files":[],"projects":["/c","/a","/b"],"legacy_imported":true})");
    // With the file gone, a write by the next call would show. The new root "/x" is not taken in,
    // because the import has already happened.
    std::filesystem::remove(file());
    ASSERT_TRUE(call("main", "set_recent_projects", {{"roots", {"/x"}}}));
    EXPECT_FALSE(std::filesystem::exists(file())); // nothing changed, nothing written

    // With two windows open the event still goes out once, with no target, which targets() writes
    // as "*".
    open("project-window-00000000-0000-4000-8000-00000000000a");
    ASSERT_TRUE(call("main", "clear_recent_history"));
    EXPECT_EQ(stored(), R"({"files":[],"projects":[],"legacy_imported":true})");
    EXPECT_EQ(targets("lanternix:recent-history-cleared"), std::vector<std::string>{"*"});
    // The clear leaves legacy_imported true, and that is what stops a page from bringing its old
    // list back.
    ASSERT_TRUE(call("main", "set_recent_projects", {{"roots", {"/a", "/b"}}}));
    EXPECT_EQ(stored(), R"({"files":[],"projects":[],"legacy_imported":true})");
}

TEST_F(RecentTest, TheSubmenuShowsShortLabelsAndClearHistory) {
    EXPECT_EQ(open_recent(), " (off)");
    // The submenu is filled once the locale is set. Clear History stays off while there is nothing
    // to clear.
    ASSERT_TRUE(call("main", "set_project_menu_locale", {{"locale", "en"}}));
    EXPECT_EQ(open_recent(), "Clear History (off)");

    const auto home = data.path().string();
    TempProject project;
    project.write("a&b.html", "x");
    ASSERT_TRUE(call("main", "open_project", {{"root", project.root().string()}}));
    ASSERT_TRUE(
        call("main", "record_recent_file", {{"path", "a&b.html"}, {"root", project.root().string()}}));
    // The fixture points HOME at this same folder, so both paths are shortened to start with "~".
    ASSERT_TRUE(call("main", "set_recent_projects", {{"roots", {home, home + "/mail & co"}}}));
    auto menu = open_recent();
    // Labels double an ampersand, since a menu takes a single one as the mark of a shortcut
    // letter.
    EXPECT_NE(menu.find("a&&b.html"), std::string::npos) << menu;
    EXPECT_TRUE(menu.ends_with(", -, ~, ~/mail && co, -, Clear History")) << menu;

    auto bar = app.menu();
    // Only the label is escaped: the item's id keeps the real path with its single ampersand.
    EXPECT_NE(bar.find("recent-file:" + (project.root() / "a&b.html").string()), nullptr);

    // The switch stays off until the end of the test. The file entries and their separator go,
    // while the projects remain.
    ScopedDisable no_files("workspace.recentHistory.files");
    ASSERT_TRUE(call("main", "initialize_recent_history", {{"roots", Json::array()}}));
    EXPECT_EQ(open_recent(), "~, ~/mail && co, -, Clear History");
    EXPECT_EQ(
        call("main", "record_recent_file", {{"path", "a&b.html"}, {"root", project.root().string()}}).error(),
        "Open Recent files is disabled in this build");
}

TEST_F(RecentTest, RecordingAFileChecksTheWindowsProjectAndTheFile) {
    TempProject project;
    project.mkdir("folder");
    project.write("a.html", "x");
    const auto root = project.root().string();
    ASSERT_TRUE(call("main", "open_project", {{"root", root}}));
    // The root must equal the open project's text, so even a trailing slash is refused, and an
    // absolute path is refused although it lies inside the project.
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {{{"path", "folder"}, {"root", root}}, "open_read_failed"},
        {{{"path", "gone.html"}, {"root", root}}, "open_read_failed"},
        {{{"path", "a.html"}}, "open_workspace_changed"},
        {{{"path", "a.html"}, {"root", root + "/"}}, "open_workspace_changed"},
        {{{"path", "../a.html"}, {"root", root}}, "Path must stay inside the project"},
        {{{"path", root + "/a.html"}, {"root", root}}, "Choose a location in the save dialog first"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call("main", "record_recent_file", c.args).error(), c.error) << c.args;
    // None of the refused calls may leave a history file behind.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(RecentTest, AnUnreadableHistoryFileFailsEveryCommandAndIsKept) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << "{not json";
    EXPECT_FALSE(call("main", "set_recent_projects", {{"roots", {"/a"}}}));
    EXPECT_EQ(stored(), "{not json");
    // This is 128 KiB plus one byte. The padded text is still not JSON, so getting the size error
    // shows that the size is checked before parsing.
    std::filesystem::resize_file(file(), 131073);
    EXPECT_EQ(call("main", "set_recent_projects", {{"roots", {"/a"}}}).error(),
              "File exceeds the size limit");
}
