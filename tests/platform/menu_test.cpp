/*
 * Checks the platform-neutral menu model, the reading of accelerators, and the headless shell's
 * menu events and window hooks. Menus are plain values that are searched and edited by item id;
 * once set on the app, they are changed through update_menu. The simulate calls stand for the user
 * or the page, and their results show whether the shell accepted the action. Handlers are
 * registered per window label and must go away with their window.
 */
#include "platform/menu.h"
#include "platform/menu_standard.h"

#include <gtest/gtest.h>

#include "platform/shell_headless.h"

using shell::Menu;
using shell::MenuItem;

TEST(Menu, OwnItemsAreFoundAndRemovedByIdAnywhere) {
    auto bar = shell::default_menu("lanternix-desktop");
    // The six menus are found by position here, with the window menu at index 4 and the help menu
    // at index 5. A change to their order must be made here too.
    ASSERT_EQ(bar.items.size(), 6u);
    EXPECT_EQ(bar.items[0].text, "lanternix-desktop");
    EXPECT_EQ(bar.items[4].id, shell::WINDOW_MENU_ID);
    EXPECT_EQ(bar.items[5].id, shell::HELP_MENU_ID);
    // Puts one item inside another menu and a disabled submenu below it, so find() and remove()
    // have to search beneath the top level.
    bar.items.push_back(MenuItem::submenu("File", {MenuItem::item("new-file", "New File", "CmdOrCtrl+N"),
                                                   MenuItem::submenu("Open Recent", {}, "open-recent", false)}));
    ASSERT_NE(bar.find("open-recent"), nullptr);
    EXPECT_FALSE(bar.find("open-recent")->enabled);
    EXPECT_EQ(bar.find("new-file")->accelerator, "CmdOrCtrl+N");
    EXPECT_EQ(bar.find(""), nullptr); // standard items and untitled submenus have no id
    // Returns how many items were removed.
    EXPECT_EQ(bar.remove("new-file"), 1u);
    EXPECT_EQ(bar.find("new-file"), nullptr);
}

TEST(Menu, UnreadableAcceleratorsAreDropped) {
    // In "Ctrl++" the first plus separates and the second is the key.
    for (auto good : {"CmdOrCtrl+Shift+N", "Ctrl+Backquote", "Alt+F4", "Cmd+,", "CmdOrCtrl+1", "Shift+ArrowUp",
                      "Ctrl++", "F12", "CommandOrControl+KeyW"})
        EXPECT_TRUE(shell::valid_accelerator(good)) << good;
    // These fail for a missing key, an unknown modifier or key, a function key out of range, an
    // empty modifier, or text left over after the key.
    for (auto bad : {"", "Ctrl+", "Hyper+K", "Ctrl+Shift", "CmdOrCtrl+F25", "Ctrl+Nope", "+K", "Ctrl++K"})
        EXPECT_FALSE(shell::valid_accelerator(bad)) << bad;
    // The item is still made; it only loses its shortcut.
    EXPECT_EQ(MenuItem::item("x", "X", "Ctrl+Nope").accelerator, std::nullopt);
    // One reading for every backend: the command key stays apart from Ctrl until rendered.
    auto parsed = shell::parse_accelerator("CmdOrCtrl+Shift++");
    ASSERT_TRUE(parsed);
    // The last plus is the key, after the command and shift modifiers. CmdOrCtrl sets command and
    // leaves control false, while a plain Ctrl sets control.
    EXPECT_EQ(*parsed, (shell::Accelerator{.command = true, .shift = true, .key = "+"}));
    EXPECT_EQ(shell::parse_accelerator("Ctrl+Alt+Backquote")->control, true);
}

TEST(Menu, ChoosingAnEnabledItemDeliversItsIdOnTheMainThread) {
    shell::HeadlessApp app;
    std::vector<std::string> chosen;
    app.on_menu_event([&](const std::string& id) {
        EXPECT_TRUE(app.is_main_thread());
        chosen.push_back(id);
    });
    // One item is enabled and one is not, so acceptance and refusal can be seen side by side.
    app.set_menu(Menu{{MenuItem::submenu("Tools", {MenuItem::item("toggle-terminal", "Toggle Terminal"),
                                                   MenuItem::item("off", "Off", std::nullopt, false)})}});
    EXPECT_TRUE(app.simulate_menu("toggle-terminal"));
    EXPECT_FALSE(app.simulate_menu("off"));
    EXPECT_FALSE(app.simulate_menu("missing"));
    // Edits the menu already set on the app, and the item refused a moment ago can then be chosen.
    app.update_menu([](Menu& bar) { bar.find("off")->enabled = true; });
    EXPECT_TRUE(app.simulate_menu("off"));
    // Two entries for four attempts: the refused choices did not reach the handler.
    EXPECT_EQ(chosen, (std::vector<std::string>{"toggle-terminal", "off"}));
}

TEST(WebviewHooks, NewWindowNavigationAndTitleGoToTheWindowsOwnHandlers) {
    shell::HeadlessApp app;
    shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app.create_window(main));
    EXPECT_EQ(app.simulate_window_open("main", "lanternix://tools"), std::nullopt); // no handler: denied

    std::string title;
    // Returns the label of the window it made, or nullopt to deny the request. Only the exact URL
    // with token=1 is accepted.
    app.set_new_window_handler("main", [&](const shell::NewWindowRequest& request) -> std::optional<std::string> {
        if (request.url != "lanternix://tools?token=1")
            return std::nullopt;
        shell::WindowConfig child;
        child.label = "tools-window-1";
        child.url = "about:blank";
        child.parent = request.opener;
        if (!app.create_window(child))
            return std::nullopt;
        // The hooks are set after the child exists and before its label is returned, so they are
        // in place for its first navigation.
        app.set_navigation_handler("tools-window-1", [](std::string_view url) { return url.starts_with("blob:"); });
        app.on_document_title_changed("tools-window-1", [&](std::string_view t) { title = t; });
        return child.label;
    });
    EXPECT_EQ(app.simulate_window_open("main", "lanternix://tools?token=2"), std::nullopt);
    EXPECT_EQ(app.simulate_window_open("main", "lanternix://tools?token=1"), "tools-window-1");
    // The child was made at about:blank, and the shell then took it to the requested address.
    EXPECT_EQ(app.url("tools-window-1"), "lanternix://tools?token=1");
    EXPECT_FALSE(app.simulate_navigation("tools-window-1", "https://example.com/"));
    EXPECT_TRUE(app.simulate_navigation("tools-window-1", "blob:abc"));
    app.simulate_document_title("tools-window-1", "Tools");
    EXPECT_EQ(title, "Tools");

    ASSERT_TRUE(app.eval("main", "window.scrollTo(0, 0)"));
    // The headless shell keeps the scripts it was given, so a test can read them back.
    EXPECT_EQ(app.scripts("main"), std::vector<std::string>{"window.scrollTo(0, 0)"});
    EXPECT_EQ(app.eval("gone", "x").error(), "window not found");

    // Destroying the child drops its hooks: a window made later under the same label starts clean.
    ASSERT_TRUE(app.destroy("tools-window-1"));
    shell::WindowConfig again;
    again.label = "tools-window-1";
    ASSERT_TRUE(app.create_window(again));
    // The old handler refused this same address. Without a handler navigation is allowed, unlike
    // opening a window, which is denied.
    EXPECT_TRUE(app.simulate_navigation("tools-window-1", "https://example.com/"));
}
