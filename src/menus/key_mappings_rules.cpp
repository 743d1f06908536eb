// The rules of key specifications and the reader of the mappings file, apart from the state and
// the commands so that the file's reader can be exercised on its own.
#include <algorithm>
#include <array>
#include <charconv>

#include "menus/key_mappings.h"
#include "support/unicode.h"

namespace key_mappings {

namespace {

// Limits for user overrides: keys per action, checked in validate, and bytes per key including its
// modifiers, checked in valid_spec.
constexpr std::size_t MAX_KEYS = 8;
constexpr std::size_t MAX_SPEC_BYTES = 80;

// Matched with exact case, so "Tab" is accepted and "tab" is not. Function keys are recognised
// apart, by function_key.
constexpr std::array<std::string_view, 13> NAMED_KEYS = {
    "Tab",     "End",      "Home",      "Enter",     "Space",     "Delete",    "PageUp",
    "ArrowUp", "PageDown", "ArrowLeft", "ArrowDown", "Backspace", "ArrowRight"};

// Modifiers become flags, so their order and repetition no longer matter. `rest` is a view into
// the text given to split and must not outlive it.
struct Chord {
    bool alt = false, ctrl = false, mod = false, shift = false;
    std::string_view rest;
};

// Takes off the leading modifier prefixes; `cmd` also reads "Cmd-" (as Mod).
Chord split(std::string_view spec, bool cmd) {
    // "Ctrl-Alt-Ctrl-x" sets ctrl and alt and leaves "x". With `cmd` false, "Cmd-k" stays whole in
    // `rest`, which makes valid_spec refuse it.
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
    // from_chars reads no plus sign, so one is skipped by hand.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return false;
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing text such as "F5x", and the error code covers missing digits
    // and overflow.
    if (error != std::errc() || end != digits.data() + digits.size() || value > 255)
        return false;
    return value >= 1 && value <= 24;
}

// Function keys pass with or without modifiers. Shift does not count as a command modifier, so
// "Shift-a" is refused while "Mod-Shift-a" passes.
bool valid_spec(std::string_view spec) {
    if (spec.size() > MAX_SPEC_BYTES)
        return false;
    auto chord = split(spec, false);
    const bool command = chord.mod || chord.ctrl || chord.alt;
    const auto name = chord.rest;
    if (function_key(name))
        return true;
    // The range is printable ASCII without the blank, which has to be written as "Space".
    const bool single = name.size() == 1 && name[0] >= '!' && name[0] <= '~';
    const bool named = std::find(NAMED_KEYS.begin(), NAMED_KEYS.end(), name) != NAMED_KEYS.end();
    if (!single && !named)
        return false;
    return command || name.starts_with('F');
}

// Checks shapes only and fails as a whole on the first wrong one; ids and key texts are left to
// validate. An empty list is kept, as it means an action without keys.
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
    // These go before validate runs, because one id unknown to the catalogue makes it refuse the
    // whole set.
    overrides.erase("previousPaneTab");
    overrides.erase("nextPaneTab");
    for (auto &[id, keys] : overrides)
        std::erase_if(keys, [](const std::string &key) {
            // Comparing canonical forms also catches other spellings: "Shift-Cmd-ArrowRight"
            // becomes "Mod-Shift-arrowright". The key name is lower case here because canonical
            // lowers it.
            const auto form = canonical(key);
            return form == "Mod-Shift-arrowright" || form == "Mod-Shift-arrowleft";
        });
}

// A tab shortcut gives way to the user's own use of its key.
void preserve_remaps_for_tab_shortcuts(Overrides &overrides, const std::vector<Entry> &entries) {
    // First collects the canonical keys that overrides give to active actions. Inactive actions
    // are left out, just as validate ignores them when it looks for conflicts.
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
        // An override the user set for the tab action itself is never replaced; if it clashes,
        // validate reports it.
        if (!tab || overrides.contains(entry.id))
            continue;
        // The empty override hides the default, so the action ends up with no keys and validate
        // finds no clash. For example, if a tab action defaults to "Mod-1" and the user gave
        // "Cmd-1" to another action, both read "Mod-1" and the tab action yields.
        if (std::find(used.begin(), used.end(), canonical(entry.raw_keys.front())) != used.end())
            overrides[entry.id] = {};
    }
}

} // namespace

void to_json(support::Json &json, const Snapshot &snapshot) {
    json = support::Json::object();
    json["revision"] = snapshot.revision;
    // Starting from an empty object makes a snapshot without overrides write a map, which is the
    // form overrides_from requires.
    support::Json overrides = support::Json::object();
    for (const auto &[id, keys] : snapshot.overrides)
        overrides[id] = keys;
    json["overrides"] = std::move(overrides);
}

// Reads the form only, without repairs or catalogue checks; read_stored adds those. Both fields
// are required, while additional ones are ignored. A key given twice is refused by the parser
// option.
Result<Snapshot> snapshot_from_json(std::string_view text) {
    auto json = LX_TRY(support::parse_json(text, {.refuse_duplicate_keys = true}));
    if (!json.is_object())
        return fail("invalid type: expected struct KeyMappingSnapshot");
    if (!json.contains("revision"))
        return fail("missing field `revision`");
    if (!json.contains("overrides"))
        return fail("missing field `overrides`");
    // A negative or fractional revision is refused here, before the conversion to 64 bits.
    if (!json["revision"].is_number_unsigned())
        return fail("invalid type for revision: expected u64");
    Snapshot snapshot;
    snapshot.revision = json["revision"].get<std::uint64_t>();
    snapshot.overrides = LX_TRY(overrides_from(json["overrides"]));
    return snapshot;
}

// Parses the catalogue anew on each call and hands the caller its own copy, which is why effective
// may move keys out of it. If the text is not a JSON array the result is empty, and validate then
// refuses every override.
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
        // A missing flag counts as false, so a row that does not say it is editable cannot be
        // overridden.
        entry.editable = row.value("editable", false);
        entry.active = row.value("active", false);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Gives spellings of the same chord one form for comparison, with modifiers in fixed order and the
// key in lower case: "Shift-Cmd-K" becomes "Mod-Shift-k". Ctrl and Mod stay distinct. The result
// is not meant for valid_spec, which would refuse a name such as "arrowleft".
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

// Defaults go in first, then each override replaces the whole list of its action. Keys are not
// merged, so an empty override leaves the action with none.
Effective effective(const Overrides &overrides) {
    Effective mappings;
    for (auto &entry : catalog())
        mappings[entry.id] = std::move(entry.raw_keys);
    for (const auto &[id, keys] : overrides)
        mappings[id] = keys;
    return mappings;
}

// Runs in two passes: the first checks each override by itself, the second looks for keys shared
// with other active actions. The second relies on the first having refused unknown ids.
Status validate(const Overrides &overrides) {
    const auto entries = catalog();
    // Ids are unique in the map, so more overrides than catalogue entries means at least one is
    // unknown.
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
    // Conflicts are sought in the merged mappings, so an override may take a default key that
    // another override has given up, but not one still in force.
    const auto mappings = effective(overrides);
    for (const auto &[id, keys] : overrides) {
        // Never null here, since the first pass returned on any unknown id.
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
                // The lookup cannot throw, because effective enters every catalogue id.
                const auto &other_keys = mappings.at(other.id);
                // A default may be a sequence split by blanks, and its first step counts as taken
                // too: "Mod-k" clashes with "Mod-k Mod-s". Without a blank, find gives npos and
                // the whole key is compared. Overrides hold no sequences, as valid_spec refuses
                // them.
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

// Plain text replacement: "Mod-Shift-ArrowLeft" becomes "CmdOrCtrl+Shift+Left". The result is not
// checked here, so walk tests it with valid_accelerator before use.
std::string accelerator(std::string_view spec) {
    std::string text(spec);
    auto replace_all = [&](std::string_view from, std::string_view to) {
        // Moving on by the length of the new text keeps the search from scanning what it just
        // inserted.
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

// The order matters: both repairs run before validate, which would otherwise refuse a stored file
// for the very entries they remove or silence. The repairs change only the returned snapshot, and
// its revision stays as read.
Result<Snapshot> read_stored(std::string_view text) {
    auto snapshot = LX_TRY(snapshot_from_json(text));
    restore_line_selection(snapshot.overrides);
    preserve_remaps_for_tab_shortcuts(snapshot.overrides, catalog());
    LX_TRY_VOID(validate(snapshot.overrides));
    return snapshot;
}

} // namespace key_mappings
