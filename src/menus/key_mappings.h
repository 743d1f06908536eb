#pragma once
// The user's own keys for the interface's actions: overrides checked against a catalogue compiled
// into the program, stored with a revision in "key-mappings.json", put on the menus, and the two
// questions the key-event monitor asks (which window records a key, and whether a key press is the
// user's Undo or Redo key).
//
// Locks: the state mutex (the stored snapshot) and the recording mutex are never held together.
// The key-event monitor only ever tries the state mutex, so it never waits.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace key_mappings {

// The catalogue as JSON text (key_mappings_catalog.cpp).
extern const std::string_view CATALOG;

// The mappings file is read through a cap: a larger file counts as unreadable.
inline constexpr std::uint64_t READ_LIMIT = 1024 * 1024;
inline constexpr std::string_view FILE_NAME = "key-mappings.json";

struct Entry {
    std::string id;
    std::vector<std::string> raw_keys;
    bool editable = false;
    bool active = false;
};

// Action id to its keys, ordered by id in byte order.
using Overrides = std::map<std::string, std::vector<std::string>>;
using Effective = std::map<std::string, std::vector<std::string>>;

struct Snapshot {
    std::uint64_t revision = 0;
    Overrides overrides;

    bool operator==(const Snapshot &) const = default;
};
void to_json(support::Json &json, const Snapshot &snapshot);
// Both fields required, other fields ignored, a field given twice refused.
Result<Snapshot> snapshot_from_json(std::string_view text);
// The mappings file's text as loaded: read, with the overrides of retired actions and the old
// line-selection keys taken out, then checked; an error means the file counts as unreadable.
Result<Snapshot> read_stored(std::string_view text);

// The catalogue's entries in order.
std::vector<Entry> catalog();
// Modifiers in the order Alt, Ctrl, Mod, Shift (Cmd counts as Mod), then the rest lower-cased.
std::string canonical(std::string_view spec);
// "key_mappings_invalid" or "key_mappings_conflict".
Status validate(const Overrides &overrides);
Effective effective(const Overrides &overrides);
// The menu accelerator of a key specification ("Mod-Shift-n" -> "CmdOrCtrl+Shift+n").
std::string accelerator(std::string_view spec);

// Commands.
Result<Snapshot> key_mappings(shell::App &app, std::string_view window);
Result<Snapshot> save_key_mappings(shell::App &app, std::string_view window, std::uint64_t revision,
                                   const Overrides &overrides);
Status record_key_mapping(shell::App &app, std::string_view window, bool recording);

// For the key-event monitor and the window-event handler.
bool recording(std::string_view label);
bool intercept_history(std::string_view key, bool command, bool control, bool option, bool shift);
void closed(std::string_view label);

// The effective mappings on the menu bar: the accelerators of the own items, then Undo and Redo.
Status apply(shell::App &app, const Effective &mappings);
void apply_history_menu(shell::App &app, const Effective &mappings);

namespace testing {
// Forgets the loaded state and the recording window, as a new process would.
void reset();
} // namespace testing

} // namespace key_mappings
