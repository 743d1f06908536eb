#include "menus/key_mappings.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "context/build_info.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/guarded.h"
#include "support/unicode.h"

namespace key_mappings {

namespace {

constexpr std::size_t MAX_KEYS = 8;
constexpr std::size_t MAX_SPEC_BYTES = 80;

constexpr std::array<std::string_view, 13> NAMED_KEYS = {
    "Tab",     "End",      "Home",      "Enter",     "Space",     "Delete",    "PageUp",
    "ArrowUp", "PageDown", "ArrowLeft", "ArrowDown", "Backspace", "ArrowRight"};

struct State {
    std::optional<Snapshot> snapshot; // none until the first load
};

support::Guarded<State> &state() {
    static support::Guarded<State> value;
    return value;
}

support::Guarded<std::optional<std::string>> &recording_window() {
    static support::Guarded<std::optional<std::string>> value;
    return value;
}

bool features_on() {
    return build_info::enabled("workspace.keyRemapping") && build_info::enabled("workspace.keyBindings");
}

struct Chord {
    bool alt = false, ctrl = false, mod = false, shift = false;
    std::string_view rest;
};

// Takes off the leading modifier prefixes; `cmd` also reads "Cmd-" (as Mod).
Chord split(std::string_view spec, bool cmd) {
    Chord chord;
    for (;;) {
        if (spec.starts_with("Mod-"))
            chord.mod = true, spec.remove_prefix(4);
        else if (cmd && spec.starts_with("Cmd-"))
            chord.mod = true, spec.remove_prefix(4);
        else if (spec.starts_with("Ctrl-"))
            chord.ctrl = true, spec.remove_prefix(5);
        else if (spec.starts_with("Alt-"))
            chord.alt = true, spec.remove_prefix(4);
        else if (spec.starts_with("Shift-"))
            chord.shift = true, spec.remove_prefix(6);
        else
            break;
    }
    chord.rest = spec;
    return chord;
}

// "F" and a decimal number from 1 to 24 read as an unsigned 8-bit number ("F+5", "F05").
bool function_key(std::string_view name) {
    if (name.size() < 2 || name[0] != 'F')
        return false;
    auto digits = name.substr(1);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return false;
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > 255)
        return false;
    return value >= 1 && value <= 24;
}

bool valid_spec(std::string_view spec) {
    if (spec.size() > MAX_SPEC_BYTES)
        return false;
    auto chord = split(spec, false);
    const bool command = chord.mod || chord.ctrl || chord.alt;
    const auto name = chord.rest;
    if (function_key(name))
        return true;
    const bool single = name.size() == 1 && name[0] >= '!' && name[0] <= '~';
    const bool named = std::find(NAMED_KEYS.begin(), NAMED_KEYS.end(), name) != NAMED_KEYS.end();
    if (!single && !named)
        return false;
    return command || name.starts_with('F');
}

Result<Overrides> overrides_from(const support::Json &json) {
    if (!json.is_object())
        return fail("invalid type: expected a map");
    Overrides overrides;
    for (const auto &[id, keys] : json.items()) {
        if (!keys.is_array())
            return fail("invalid type: expected a sequence");
        std::vector<std::string> list;
        for (const auto &key : keys) {
            if (!key.is_string())
                return fail("invalid type: expected a string");
            list.push_back(key.get<std::string>());
        }
        overrides[id] = std::move(list);
    }
    return overrides;
}

// Actions that no longer exist lose their overrides, and the old line-selection keys go back to
// the editor.
void restore_line_selection(Overrides &overrides) {
    overrides.erase("previousPaneTab");
    overrides.erase("nextPaneTab");
    for (auto &[id, keys] : overrides)
        std::erase_if(keys, [](const std::string &key) {
            const auto form = canonical(key);
            return form == "Mod-Shift-arrowright" || form == "Mod-Shift-arrowleft";
        });
}

// A tab shortcut gives way to the user's own use of its key.
void preserve_remaps_for_tab_shortcuts(Overrides &overrides, const std::vector<Entry> &entries) {
    std::vector<std::string> used;
    for (const auto &entry : entries) {
        if (!entry.active)
            continue;
        if (auto it = overrides.find(entry.id); it != overrides.end())
            for (const auto &key : it->second)
                used.push_back(canonical(key));
    }
    for (const auto &entry : entries) {
        if (!entry.active || entry.raw_keys.empty())
            continue;
        const bool tab = entry.id.starts_with("selectTab") || entry.id == "focusFirst" ||
                         entry.id == "focusSecond" || entry.id == "cycleEditorTab";
        if (!tab || overrides.contains(entry.id))
            continue;
        if (std::find(used.begin(), used.end(), canonical(entry.raw_keys.front())) != used.end())
            overrides[entry.id] = {};
    }
}

Snapshot load() {
    Snapshot none;
    auto folder = platform::app_data_dir(context::IDENTIFIER);
    if (!folder)
        return none;
    auto bytes = project::bounded_read(*folder / FILE_NAME, READ_LIMIT);
    if (!bytes)
        return none;
    auto snapshot = snapshot_from_json(*bytes);
    if (!snapshot)
        return none;
    restore_line_selection(snapshot->overrides);
    preserve_remaps_for_tab_shortcuts(snapshot->overrides, catalog());
    if (!validate(snapshot->overrides))
        return none;
    return std::move(*snapshot);
}

// The state, loaded on first use; none when poisoned.
std::optional<support::Guarded<State>::Lock> loaded_state() {
    auto lock = state().lock();
    if (lock && !(*lock)->snapshot)
        (*lock)->snapshot = load();
    return lock;
}

} // namespace

void to_json(support::Json &json, const Snapshot &snapshot) {
    json = support::Json::object();
    json["revision"] = snapshot.revision;
    support::Json overrides = support::Json::object();
    for (const auto &[id, keys] : snapshot.overrides)
        overrides[id] = keys;
    json["overrides"] = std::move(overrides);
}

Result<Snapshot> snapshot_from_json(std::string_view text) {
    auto json = LX_TRY(support::parse_json(text, {.refuse_duplicate_keys = true}));
    if (!json.is_object())
        return fail("invalid type: expected struct KeyMappingSnapshot");
    if (!json.contains("revision"))
        return fail("missing field `revision`");
    if (!json.contains("overrides"))
        return fail("missing field `overrides`");
    if (!json["revision"].is_number_unsigned())
        return fail("invalid type for revision: expected u64");
    Snapshot snapshot;
    snapshot.revision = json["revision"].get<std::uint64_t>();
    snapshot.overrides = LX_TRY(overrides_from(json["overrides"]));
    return snapshot;
}

std::vector<Entry> catalog() {
    std::vector<Entry> entries;
    auto json = support::parse_json(CATALOG);
    if (!json || !json->is_array())
        return entries;
    for (const auto &row : *json) {
        Entry entry;
        entry.id = row.value("id", "");
        for (const auto &key : row.value("rawKeys", support::Json::array()))
            entry.raw_keys.push_back(key.get<std::string>());
        entry.editable = row.value("editable", false);
        entry.active = row.value("active", false);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string canonical(std::string_view spec) {
    auto chord = split(spec, true);
    std::string out;
    if (chord.alt)
        out += "Alt-";
    if (chord.ctrl)
        out += "Ctrl-";
    if (chord.mod)
        out += "Mod-";
    if (chord.shift)
        out += "Shift-";
    return out + support::unicode_lower(chord.rest);
}

Effective effective(const Overrides &overrides) {
    Effective mappings;
    for (auto &entry : catalog())
        mappings[entry.id] = std::move(entry.raw_keys);
    for (const auto &[id, keys] : overrides)
        mappings[id] = keys;
    return mappings;
}

Status validate(const Overrides &overrides) {
    const auto entries = catalog();
    if (overrides.size() > entries.size())
        return fail("key_mappings_invalid");
    auto entry_of = [&](std::string_view id) -> const Entry * {
        for (const auto &entry : entries)
            if (entry.id == id)
                return &entry;
        return nullptr;
    };
    for (const auto &[id, keys] : overrides) {
        const auto *entry = entry_of(id);
        if (!entry || !entry->editable || keys.size() > MAX_KEYS)
            return fail("key_mappings_invalid");
        for (const auto &key : keys)
            if (!valid_spec(key))
                return fail("key_mappings_invalid");
    }
    const auto mappings = effective(overrides);
    for (const auto &[id, keys] : overrides) {
        const auto *own = entry_of(id);
        if (!own->active)
            continue;
        for (const auto &key : keys) {
            const auto form = canonical(key);
            auto among = [&](const std::vector<std::string> &list) {
                return std::any_of(list.begin(), list.end(),
                                   [&](const auto &k) { return canonical(k) == form; });
            };
            for (const auto &other : entries) {
                if (other.id == id || !other.active)
                    continue;
                const auto &other_keys = mappings.at(other.id);
                const bool hit = std::any_of(other_keys.begin(), other_keys.end(), [&](const std::string &k) {
                    const auto first = std::string_view(k).substr(0, k.find(' '));
                    return canonical(k) == form || canonical(first) == form;
                });
                // A default that the catalogue itself gives both actions stays allowed.
                if (hit && !(among(own->raw_keys) && among(other.raw_keys)))
                    return fail("key_mappings_conflict");
            }
        }
    }
    return {};
}

std::string accelerator(std::string_view spec) {
    std::string text(spec);
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    };
    replace_all("Mod-", "CmdOrCtrl+");
    replace_all("Ctrl-", "Ctrl+");
    replace_all("Alt-", "Alt+");
    replace_all("Shift-", "Shift+");
    replace_all("ArrowLeft", "Left");
    replace_all("ArrowRight", "Right");
    replace_all("ArrowUp", "Up");
    replace_all("ArrowDown", "Down");
    replace_all("`", "Backquote");
    return text;
}

Result<Snapshot> key_mappings(shell::App &app, std::string_view) {
    if (!features_on())
        return fail("key_mappings_disabled");
    Snapshot copy;
    {
        auto lock = loaded_state();
        if (!lock)
            return fail("key_mappings_unavailable");
        copy = *(*lock)->snapshot;
    }
    if (!validate(copy.overrides))
        return Snapshot{};
    LX_TRY_VOID(key_mappings::apply(app, effective(copy.overrides)));
    return copy;
}

Result<Snapshot> save_key_mappings(shell::App &app, std::string_view, std::uint64_t revision,
                                   const Overrides &overrides) {
    if (!features_on())
        return fail("key_mappings_disabled");
    LX_TRY_VOID(validate(overrides));
    auto lock = loaded_state();
    if (!lock)
        return fail("key_mappings_unavailable");
    auto &stored = *(*lock)->snapshot;
    if (revision != stored.revision)
        return fail("key_mappings_changed");
    for (const auto &entry : catalog()) {
        if (entry.active)
            continue;
        auto given = overrides.find(entry.id);
        auto kept = stored.overrides.find(entry.id);
        if (given != overrides.end() && (kept == stored.overrides.end() || kept->second != given->second))
            return fail("key_mappings_disabled");
    }
    Snapshot next{stored.revision + 1, overrides};
    auto folder = LX_TRY(platform::app_data_dir(context::IDENTIFIER));
    const auto old_mappings = effective(stored.overrides);
    if (auto applied = key_mappings::apply(app, effective(next.overrides)); !applied) {
        (void)key_mappings::apply(app, old_mappings);
        return fail(applied.error());
    }
    support::Json json = next;
    if (auto written = project::atomic_write(folder / FILE_NAME, support::dump(json), true); !written) {
        (void)key_mappings::apply(app, old_mappings);
        return fail(written.error());
    }
    stored = next;
    (void)app.emit_all("lanternix:key-mappings", json);
    return next;
}

Status record_key_mapping(shell::App &app, std::string_view window, bool recording) {
    if (!features_on())
        return fail("key_mappings_disabled");
    auto lock = recording_window().lock();
    if (!lock)
        return fail("key_mappings_unavailable");
    if (recording) {
        auto focused = app.is_focused(window);
        if (!focused || !*focused)
            return fail("key_mappings_unfocused");
        **lock = std::string(window);
    } else if (**lock == window) {
        (*lock)->reset();
    }
    return {};
}

bool recording(std::string_view label) {
    if (!features_on())
        return false;
    auto lock = recording_window().lock();
    return lock && **lock == label;
}

void closed(std::string_view label) {
    auto lock = recording_window().lock();
    if (lock && **lock == label)
        (*lock)->reset();
}

bool intercept_history(std::string_view key, bool command, bool control, bool option, bool shift) {
    if (!features_on())
        return false;
    std::string chord;
    if (command)
        chord += "Mod-";
    if (control)
        chord += "Ctrl-";
    if (option)
        chord += "Alt-";
    if (shift)
        chord += "Shift-";
    chord += key;
    auto lock = state().try_lock();
    if (!lock || !(*lock)->snapshot)
        return false;
    const auto form = canonical(chord);
    const auto &overrides = (*lock)->snapshot->overrides;
    auto matches = [&](std::string_view id, std::string_view standard) {
        auto it = overrides.find(std::string(id));
        if (it == overrides.end())
            return false;
        if (form == canonical(standard))
            return true;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const std::string &k) { return canonical(k) == form; });
    };
    return matches("undo", "Mod-z") || matches("redo", "Mod-Shift-z");
}

namespace testing {
void reset() {
    if (auto lock = state().lock())
        (*lock)->snapshot.reset();
    if (auto lock = recording_window().lock())
        (*lock)->reset();
}
} // namespace testing

} // namespace key_mappings
