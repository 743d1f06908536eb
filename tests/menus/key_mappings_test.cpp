// Key mappings: the catalogue, validation, canonical forms, loading old files, saving, the menus
// and the questions of the key-event monitor.
#include "menus_fixture.h"

#include <fstream>

using key_mappings::Overrides;
using support::Json;

namespace {

// Launching does not read the mappings file; the first "key_mappings" call does. A test can
// therefore store a file after the constructor has run and still have it loaded.
class KeyMappingsTest : public MenusTest {
protected:
    KeyMappingsTest() { launch(); }
    std::filesystem::path file() const { return data.path() / context::IDENTIFIER / "key-mappings.json"; }
    void store(std::string_view text) {
        // An output stream does not create missing folders, so they are made first.
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << text;
    }
    // Gives nullopt both for an unknown id and for an item without a shortcut.
    std::optional<std::string> accelerator(std::string_view id) {
        auto bar = app.menu();
        auto *item = bar.find(id);
        return item ? item->accelerator : std::nullopt;
    }
    const shell::MenuItem *standard(shell::StandardItem which) {
        // Static so that the returned pointer outlives the call. The next call overwrites this
        // menu, so use one result before asking for another.
        static shell::Menu bar;
        bar = app.menu();
        // Looks at the direct items of each menu and does not descend into submenus.
        for (const auto &menu : bar.items)
            for (const auto &item : menu.items)
                if (item.kind == shell::MenuItem::Kind::Standard && item.standard == which)
                    return &item;
        return nullptr;
    }
};

} // namespace

TEST(KeyMappings, TheCatalogueHasItsActions) {
    auto entries = key_mappings::catalog();
    ASSERT_EQ(entries.size(), 153u);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto &e) { return e.editable; }), 67);
    EXPECT_TRUE(
        std::all_of(entries.begin(), entries.end(), [](auto &e) { return e.active && !e.raw_keys.empty(); }));
    // Reads the raw catalogue text: the two-step shortcut of "skipOccurrence" is one string with a
    // comma, not two alternative keys.
    auto json = support::parse_json(key_mappings::CATALOG);
    ASSERT_TRUE(json);
    for (const auto &row : *json)
        if (row["id"] == "skipOccurrence")
            EXPECT_EQ(row["keys"], Json::parse(R"(["⌘K, ⌘D"])"));
}

TEST(KeyMappings, CanonicalFormsIgnoreModifierOrderAndCase) {
    // Cmd is folded into Mod, the modifiers get a fixed order and the letter is lower-cased, so
    // three spellings compare as equal.
    for (auto spec : {"Shift-Mod-K", "Mod-Shift-k", "Shift-Cmd-k"})
        EXPECT_EQ(key_mappings::canonical(spec), "Mod-Shift-k") << spec;
    // Ctrl stays distinct from Mod.
    EXPECT_EQ(key_mappings::canonical("Ctrl-A"), "Ctrl-a");
    // A sequence is not canonicalised step by step: everything after the first "Mod-" is
    // lower-cased, the second "Mod" included.
    EXPECT_EQ(key_mappings::canonical("Mod-k Mod-D"), "Mod-k mod-d");
    EXPECT_EQ(key_mappings::accelerator("Ctrl-`"), "Ctrl+Backquote");
    EXPECT_EQ(key_mappings::accelerator("Alt-ArrowUp"), "Alt+Up");
}

TEST(KeyMappings, ValidationRefusesBadKeysAndConflicts) {
    // Folds success and failure into one string, so a single comparison covers both.
    auto check = [](Overrides overrides) {
        auto valid = key_mappings::validate(overrides);
        return valid ? std::string("ok") : valid.error();
    };
    // A plain letter needs a modifier other than Shift, and function keys outside F1 to F24 are
    // refused. Cmd-x is refused here although canonical() reads Cmd as Mod.
    for (auto bad : {"Mod-Escape", "a", "Shift-a", "Cmd-x", "F25", "F0", "F+", "Mod-k Mod-d", "Mod- "})
        EXPECT_EQ(check({{"newFile", {bad}}}), "key_mappings_invalid") << bad;
    EXPECT_EQ(check({{"newFile", {"Mod-" + std::string(80, 'x')}}}), "key_mappings_invalid");
    // Only the form of the key is tested. It is lenient in places: "F+5", a bare "F" and a doubled
    // Mod all pass.
    for (auto good : {"Mod-a", "Ctrl-Alt-Space", "F24", "Shift-F5", "F+5", "F", "Mod-Mod-x"})
        EXPECT_NE(check({{"save", {good}}}), "key_mappings_invalid") << good; // Mod-a may still conflict
    EXPECT_EQ(check({{"indentMore", {"Tab"}}}), "key_mappings_invalid");
    EXPECT_EQ(check({{"foldCode", {"Cmd-Alt-["}}}), "key_mappings_invalid");
    // Mod-j is an acceptable key, as the save test below gives it to "projectSidebar", so here the
    // refusal comes from the action's id.
    EXPECT_EQ(check({{"hide", {"Mod-j"}}}), "key_mappings_invalid");
    EXPECT_EQ(check({{"nope", {"Mod-j"}}}), "key_mappings_invalid");
    // Nine keys for one action are refused, even though each is acceptable alone.
    EXPECT_EQ(check({{"save", std::vector<std::string>(9, "Mod-j")}}), "key_mappings_invalid");
    Overrides many;
    // 154 ids, one more than the catalogue's 153 entries, with empty key lists so that no key can
    // be at fault.
    for (int i = 0; i < 154; ++i)
        many["x" + std::to_string(i)] = {};
    EXPECT_EQ(check(many), "key_mappings_invalid");

    EXPECT_EQ(check({{"newFile", {"Mod-w"}}}), "key_mappings_conflict");
    EXPECT_EQ(check({{"closeTab", {"Mod-w"}}}), "ok"); // a default the catalogue shares
    // Mod-k is also the first step of the catalogue's two-step ⌘K, ⌘D.
    EXPECT_EQ(check({{"newFile", {"Mod-k"}}}), "key_mappings_conflict");
    // Found in spite of the different order and case of its parts.
    EXPECT_EQ(check({{"newFile", {"Shift-Mod-N"}}}), "key_mappings_conflict");
    // Conflicts are judged on the mappings as they would end up: Mod-o is free for "newFile"
    // because "openProject" gives it up in the same change.
    EXPECT_EQ(check({{"newFile", {"Mod-o"}}, {"openProject", {"Mod-n"}}}), "ok"); // a swap
}

TEST_F(KeyMappingsTest, AnOldFileLosesRetiredOverridesAndTabShortcutsGiveWay) {
    store(
        R"({"revision":4,"overrides":{"previousPaneTab":["Mod-p"],"newFile":["Mod-1","Shift-Mod-ArrowLeft"]}})");
    auto loaded = call("main", "key_mappings");
    ASSERT_TRUE(loaded) << loaded.error();
    // The revision survives the clean-up. "previousPaneTab" and the arrow key are dropped, while
    // "newFile" keeps Mod-1; "selectTab1" gets an explicit empty list, so the two do not clash.
    EXPECT_EQ(*loaded, Json::parse(R"({"revision":4,"overrides":{"newFile":["Mod-1"],"selectTab1":[]}})"));
    EXPECT_EQ(accelerator("new-file"), "CmdOrCtrl+1");

    // Forgets the loaded state, so the next call reads the new file.
    key_mappings::testing::reset();
    store(R"({"revision":4,"overrides":{"hide":["Mod-j"]}})");
    // An override of "hide" is refused by validation, and here the whole file is discarded with
    // it: the revision starts again at 0 instead of staying at 4.
    EXPECT_EQ(*call("main", "key_mappings"), Json::parse(R"({"revision":0,"overrides":{}})"));
}

TEST_F(KeyMappingsTest, SavesPutTheKeysOnTheMenusAndAFailedWriteTakesThemBack) {
    // Loading is what puts the mapped keys on the menus; they are written in lower case, "n".
    ASSERT_TRUE(call("main", "key_mappings"));
    EXPECT_EQ(accelerator("new-file"), "CmdOrCtrl+n");
    EXPECT_EQ(accelerator("toggle-terminal"), "Ctrl+Backquote");
    EXPECT_EQ(standard(shell::StandardItem::Undo)->accelerator, "CmdOrCtrl+z");
    EXPECT_EQ(standard(shell::StandardItem::Redo)->accelerator, "CmdOrCtrl+Shift+z");

    // Three shapes of override: an empty list removes the shortcut, the first of several keys is
    // the one shown on the menu, and modifiers stay in the order they were written.
    Json overrides = {{"terminal", Json::array()},
                      {"projectSidebar", {"Ctrl-Alt-ArrowRight", "Mod-j"}},
                      {"undo", {"Shift-Mod-U"}}};
    auto saved = call("main", "save_key_mappings", {{"revision", 0}, {"overrides", overrides}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(accelerator("toggle-terminal"), std::nullopt);
    EXPECT_EQ(accelerator("toggle-sidebar"), "Ctrl+Alt+Right");
    EXPECT_EQ(standard(shell::StandardItem::Undo)->accelerator, "Shift+CmdOrCtrl+u");
    // Announced once to "*" instead of to a single window.
    EXPECT_EQ(targets("lanternix:key-mappings"), std::vector<std::string>{"*"});

    // A write that fails leaves the file, the state and the menus as they were.
    std::filesystem::remove(file());
    // A folder in the file's place makes the write fail.
    std::filesystem::create_directory(file());
    // Revision 1 is current, because the first save moved it on from 0; the failure below can then
    // only come from the write.
    EXPECT_FALSE(call("main", "save_key_mappings", {{"revision", 1}, {"overrides", Json::object()}}));
    EXPECT_EQ(accelerator("toggle-sidebar"), "Ctrl+Alt+Right");
    EXPECT_EQ((*call("main", "key_mappings"))["revision"], 1);
    // Revision 0 is out of date by now, and that is reported although the file still cannot be
    // written.
    EXPECT_EQ(call("main", "save_key_mappings", {{"revision", 0}, {"overrides", Json::object()}}).error(),
              "key_mappings_changed");
}

TEST_F(KeyMappingsTest, RecordingFollowsTheFocusedWindowAndHistoryKeysFollowTheOverrides) {
    EXPECT_FALSE(key_mappings::intercept_history("z", true, false, false, false)); // not loaded yet
    ASSERT_TRUE(call("main", "key_mappings"));
    EXPECT_FALSE(key_mappings::intercept_history("z", true, false, false, false)); // no overrides

    open("project-window-00000000-0000-4000-8000-00000000000a");
    ASSERT_TRUE(app.focus("main"));
    // Only the focused window may start a recording.
    EXPECT_EQ(call("project-window-00000000-0000-4000-8000-00000000000a", "record_key_mapping",
                   {{"recording", true}})
                  .error(),
              "key_mappings_unfocused");
    ASSERT_TRUE(call("main", "record_key_mapping", {{"recording", true}}));
    EXPECT_TRUE(key_mappings::recording("main"));
    // The call succeeds, but a window cannot end a recording that another one holds.
    ASSERT_TRUE(call("project-window-00000000-0000-4000-8000-00000000000a", "record_key_mapping",
                     {{"recording", false}}));
    EXPECT_TRUE(key_mappings::recording("main"));
    // Destroying the window ends its recording, so no later key is held for a window that is gone.
    ASSERT_TRUE(app.destroy("main"));
    EXPECT_FALSE(key_mappings::recording("main"));

    ASSERT_TRUE(call("project-window-00000000-0000-4000-8000-00000000000a", "save_key_mappings",
                     {{"revision", 0}, {"overrides", {{"undo", {"Mod-u"}}}}}));
    EXPECT_TRUE(key_mappings::intercept_history("u", true, false, false, false));
    // The default key is intercepted along with the new one once undo has been moved.
    EXPECT_TRUE(key_mappings::intercept_history("z", true, false, false, false));
    EXPECT_FALSE(key_mappings::intercept_history("z", true, false, false, true)); // no redo override
}
