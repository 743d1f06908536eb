// The menu commands black-box through the ipc-driver, HOME and XDG folders in a temporary folder:
// key mappings and recent history that outlive the process, the Dock menu model and the fonts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "driver_session.h"

using support::Json;

namespace {

// Reads the bytes as they are, with no line-ending conversion, since the tests compare whole
// files. A file that cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The accelerator of the own item `id` in the menu JSON, or "" when it has none.
std::string accelerator_of(const Json &items, const std::string &id) {
    // Searches depth first: an item is checked before its submenu, and the first match ends the
    // search.
    for (const auto &item : items) {
        // Items without an id, such as separators, give null here and match nothing. An
        // accelerator that is present but not a string gives "".
        if (item.value("id", Json()) == id && item.contains("accelerator"))
            return item["accelerator"].is_string() ? item["accelerator"].get<std::string>() : "";
        if (item.contains("items"))
            if (auto found = accelerator_of(item["items"], id); found != "?")
                return found;
    }
    // Means that nothing was found in this list. The caller one level up then goes on to its next
    // item, whereas "" is a real answer and stops the search.
    return "?";
}

// Counts the events sent to all windows; one aimed at a single window has a target and is left
// out.
std::size_t broadcasts(const DriverSession &driver, const std::string &event) {
    return std::count_if(driver.events.begin(), driver.events.end(),
                         [&](const Json &e) { return e["event"] == event && e["target"].is_null(); });
}

} // namespace

TEST(DriverMenus, KeyMappingsAreValidatedSavedAppliedAndOutliveTheProcess) {
    // Outlives both sessions of the test. The inner block ends the first process, so the second
    // can know the mappings from the files alone.
    TempDir home;
    {
        DriverSession driver(home.path());
        // The starting state with no file saved: revision 0 and no overrides.
        EXPECT_EQ(ok(driver.call("key_mappings", Json::object())),
                  Json::parse(R"({"revision":0,"overrides":{}})"));
        // Mod-w clashes with another shortcut. The refusal does not use up the revision: the next
        // save still sends 0 and is accepted.
        EXPECT_EQ(
            err(driver.call("save_key_mappings", {{"revision", 0}, {"overrides", {{"newFile", {"Mod-w"}}}}})),
            "key_mappings_conflict");
        // A save sends the revision it was based on and gets back the next one, here 0 and then 1.
        auto saved = ok(
            driver.call("save_key_mappings", {{"revision", 0}, {"overrides", {{"newFile", {"Mod-Alt-n"}}}}}));
        EXPECT_EQ(saved, Json::parse(R"({"revision":1,"overrides":{"newFile":["Mod-Alt-n"]}})"));
        EXPECT_EQ(file_text(home / "data/app.lanternix.desktop/key-mappings.json"),
                  R"({"revision":1,"overrides":{"newFile":["Mod-Alt-n"]}})");
        // Counted over the whole session, so the refused save before it sent nothing.
        EXPECT_EQ(broadcasts(driver, "lanternix:key-mappings"), 1u);
        // The menu already shows the new keys without a restart, in its own notation: Mod becomes
        // CmdOrCtrl.
        EXPECT_EQ(accelerator_of(ok(driver.send({{"menu", true}})), "new-file"), "CmdOrCtrl+Alt+n");
        // The overrides are fine, but revision 0 is out of date now that 1 is saved. This keeps
        // one window from overwriting what another has just stored.
        EXPECT_EQ(err(driver.call("save_key_mappings", {{"revision", 0}, {"overrides", Json::object()}})),
                  "key_mappings_changed");
    }
    DriverSession again(home.path());
    EXPECT_EQ(ok(again.call("key_mappings", Json::object()))["revision"], 1);
}

TEST(DriverMenus, RecentFilesOutliveTheProcessAndOnlyTheyOpen) {
    TempDir home;
    TempProject project;
    project.write("emails/a.html", "<p>a</p>");
    // Exists on disk but is never recorded, so its refusal below cannot be due to a missing file.
    project.write("emails/b.html", "<p>b</p>");
    const std::string root = project.root().string();
    const auto history = home / "data/app.lanternix.desktop/recent-history.json";
    {
        DriverSession driver(home.path());
        ok(driver.call("open_project", {{"root", root}}));
        // The path goes in relative to the project; the history holds it in full, as the file
        // check below shows.
        EXPECT_EQ(ok(driver.call("record_recent_file", {{"path", "emails/a.html"}, {"root", root}})), Json());
        EXPECT_EQ(file_text(history),
                  R"({"files":[")" + root + R"(/emails/a.html"],"projects":[],"legacy_imported":false})");
    }
    // A new process with no project opened: the history is all that lets the file be read.
    DriverSession driver(home.path());
    auto opened = ok(driver.call("open_recent_file", {{"path", root + "/emails/a.html"}}));
    // Fatal, because the next line reads the first item.
    ASSERT_EQ(opened["items"].size(), 1u) << opened;
    EXPECT_EQ(opened["items"][0]["kind"], "text") << opened;
    EXPECT_EQ(err(driver.call("open_recent_file", {{"path", root + "/emails/b.html"}})), "open_read_failed");

    EXPECT_EQ(ok(driver.call("clear_recent_history", Json::object())), Json());
    // Clearing empties the lists and also turns `legacy_imported` from false to true.
    EXPECT_EQ(file_text(history), R"({"files":[],"projects":[],"legacy_imported":true})");
    EXPECT_EQ(broadcasts(driver, "lanternix:recent-history-cleared"), 1u);
}

TEST(DriverMenus, TheDockMenuModelOrdersWindowsAndSelectsOnlyInTheOwner) {
    DriverSession driver;
    // This window and the next get titles and tabs that resemble those of `main`, so a mix-up
    // between windows would show.
    const std::string alpha = "project-window-00000000-0000-4000-8000-000000000001";
    const std::string beta = "project-window-00000000-0000-4000-8000-000000000002";
    // The same tab id and label for every window, with the title as the one difference. The tab is
    // both selected and unsaved, which the menu has to show.
    auto tabs = [](const std::string &title) {
        return Json{{"snapshot",
                     {{"title", title},
                      {"selected", "untitled://1"},
                      {"tabs", {{{"id", "untitled://1"}, {"label", "index.html"}, {"dirty", true}}}}}}};
    };
    EXPECT_EQ(err(driver.call(
                  "set_dock_tabs",
                  {{"snapshot",
                    {{"title", "T"}, {"tabs", {{{"id", "a://b"}, {"label", "x"}, {"dirty", false}}}}}}})),
              "Invalid Dock tab metadata");
    // The windows must be open before they can send their own tabs.
    for (const auto &label : {alpha, beta})
        ok(driver.send({{"window", label}, {"open", true}}));
    // Sent without naming a window, it sets the tabs of `main`, as the target of the selection at
    // the end confirms.
    ok(driver.call("set_dock_tabs", tabs("Alpha")));
    ok(driver.send({{"window", alpha}, {"cmd", "set_dock_tabs"}, {"args", tabs("alpha")}}));
    ok(driver.send({{"window", beta}, {"cmd", "set_dock_tabs"}, {"args", tabs("beta")}}));
    // The last window to send its tabs gets the focus, and its group must move to the top.
    ok(driver.send({{"focus", beta}}));

    auto menu = ok(driver.send({{"dock_menu", true}}));
    std::vector<std::string> headers;
    for (const auto &item : menu)
        if (item["kind"] == "header")
            headers.push_back(item["title"]);
    // The focused window leads; for the other two, whose titles differ in case alone, Alpha comes
    // before alpha.
    EXPECT_EQ(headers, (std::vector<std::string>{"beta", "Alpha", "alpha"})) << menu;
    // Entry 0 is the header of beta and entry 1 its tab. The bullet marks the unsaved state.
    EXPECT_EQ(menu[1]["title"], "index.html \u2022");
    EXPECT_TRUE(menu[1]["checked"].get<bool>());

    // The same tab id lives in every window; choosing Alpha's reaches `main` alone.
    driver.events.clear();
    ok(driver.send({{"dock_select", 4}}));
    std::vector<Json> selected;
    for (const auto &e : driver.events)
        if (e["event"] == "lanternix:dock-select-tab")
            selected.push_back(e);
    // One event in all: the other two windows have a tab with this id and must not hear of it.
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0]["target"], "main");
    EXPECT_EQ(selected[0]["payload"], "untitled://1");
}

// Needs the DejaVu fonts on the machine that runs it. The two names come from one type family, of
// which Mono alone has a fixed width.
TEST(DriverMenus, EditorFontsListMonospacedFamiliesOnly) {
    DriverSession driver;
    auto fonts = ok(driver.call("editor_fonts", Json::object()));
    ASSERT_TRUE(fonts.is_array()) << fonts;
    // Compares whole names, so "DejaVu Sans" is not found by way of "DejaVu Sans Mono".
    auto has = [&](const char *name) { return std::find(fonts.begin(), fonts.end(), name) != fonts.end(); };
    EXPECT_TRUE(has("DejaVu Sans Mono")) << fonts;
    EXPECT_FALSE(has("DejaVu Sans")) << fonts;
}
