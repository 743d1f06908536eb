#pragma once
// The whole application on the headless shell, registered and set up as at launch, with its data
// folder and home in a temporary folder, and the menu bar written as one line per menu.
#include <gtest/gtest.h>

#include "app/about.h"
#include "app/entry.h"
#include "cloud/tokens.h"
#include "context/build_info_testing.h"
#include "context/configuration.h"
#include "maintenance/reporting.h"
#include "maintenance/updater_testing.h"
#include "menus/dock_menu.h"
#include "menus/key_mappings.h"
#include "menus/project_menu.h"
#include "platform/menu_standard.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

// "Title: item, item [accelerator], item (off), Sub{...}, -" per top-level menu.
inline std::string render_items(const std::vector<shell::MenuItem> &items) {
    std::string out;
    for (const auto &item : items) {
        if (!out.empty())
            out += ", ";
        if (item.kind == shell::MenuItem::Kind::Standard) {
            out += item.standard == shell::StandardItem::Separator ? "-" : shell::item_title(item);
            continue;
        }
        out += item.text;
        if (item.kind == shell::MenuItem::Kind::Submenu)
            out += "{" + render_items(item.items) + "}";
        if (item.accelerator)
            out += " [" + *item.accelerator + "]";
        if (!item.enabled)
            out += " (off)";
    }
    return out;
}

inline std::string render(const shell::Menu &bar) {
    std::string out;
    for (const auto &menu : bar.items)
        out += menu.text + ": " + render_items(menu.items) + "\n";
    return out;
}

class MenusTest : public ::testing::Test {
protected:
    MenusTest() { key_mappings::testing::reset(); }
    ~MenusTest() override {
        build_info::testing::restore_all();
        updater::testing::set_executable(std::nullopt);
        key_mappings::testing::reset();
        dock_menu::testing::reset();
        about::set_locale("en");
        cloud::keychain::SPANISH = false;
    }

    // Registers and installs everything as at launch, then runs the menu builder and setup.
    void launch() {
        entry::register_application(app,
                                    std::make_shared<reporting::Reporting>(std::string(context::IDENTIFIER)));
        auto built = app.build();
        ASSERT_TRUE(built) << built.error();
    }
    // Runs a command as the window's page would and waits for its reply.
    Result<support::Json> call(const std::string &window, const std::string &command,
                               support::Json args = support::Json::object()) {
        auto reply = app.pump_wait(app.invoke(window, command, std::move(args)));
        if (!reply)
            return fail("no reply: " + reply.error());
        return *reply;
    }
    std::vector<std::string> targets(std::string_view event) const {
        std::vector<std::string> labels;
        for (const auto &e : app.events_named(event))
            labels.push_back(e.target.value_or("*"));
        return labels;
    }
    // A window as the shell makes it, without its page.
    void open(const std::string &label) {
        shell::WindowConfig config = context::main_window();
        config.label = label;
        ASSERT_TRUE(app.create_window(config));
    }

    TempDir data;
    ScopedDataHome data_home{data.path()};
    ScopedEnv home{"HOME", data.path().c_str()};
    shell::HeadlessApp app;
};
