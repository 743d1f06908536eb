#pragma once
// The Dock menu of open tabs, grouped by editor window. Each editor window reports its tabs with
// `set_dock_tabs`; the menu is built from the last reports each time it is asked for, and
// choosing a tab brings its window forward and tells it to select the tab. Linux has no Dock: the
// menu is a model (`build_menu`) that a presenter shows, and `activate` is what choosing one of
// its items does.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace dock_menu {

struct Tab {
    std::string id;
    std::string label;
    bool dirty = false;
};

struct Snapshot {
    std::string title;
    std::optional<std::string> selected;
    std::vector<Tab> tabs;
};

// Managed state: each window's last accepted report, by label.
class DockTabs {
public:
    support::Guarded<std::map<std::string, Snapshot>> reports;
};

// One Dock item's target.
struct Target {
    std::string label;
    std::string id;
    std::size_t index = 0;
};

// One item of the built menu.
struct Item {
    enum class Kind { Separator, Header, Tab };
    Kind kind = Kind::Separator;
    std::string title;
    bool enabled = false;
    bool checked = false;
    int indentation = 0;
    std::optional<Target> target; // tabs only
};
support::Json to_json(const Item &item);

// The command.
Status set_dock_tabs(shell::App &app, const std::string &window, Snapshot snapshot);

// Setup (main thread): keeps the application handle for the menu's builds.
void install(shell::App &app);
// The menu as the Dock would show it now; empty when there is none of ours.
std::vector<Item> build_menu(shell::App &app);
// Choosing an item of the last build.
void activate(shell::App &app, const Target &target);
// A destroyed window's report goes with it.
void closed(shell::App &app, const std::string &label);

namespace testing {
// The application handle installed at setup goes, as in a new process.
void reset();
} // namespace testing

} // namespace dock_menu
