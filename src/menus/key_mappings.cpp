/*
 * Keeps the user's key overrides in memory, puts them on the menus and saves them to disk. Two
 * process-wide guarded values carry the state: the snapshot, read from the file on first use, and
 * the label of the window that is recording a key. A save checks the request, applies it to the
 * menus, writes the file and only then replaces the snapshot, putting the old menus back if a step
 * fails. The history check looks only at a snapshot already in memory, so it answers false until a
 * read or save command has loaded one.
 */
#include "menus/key_mappings.h"

#include <algorithm>

#include "context/build_info.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/guarded.h"

namespace key_mappings {

namespace {

// An absent snapshot means the file has not been looked at yet. A present one with revision 0 and
// no overrides means it was looked at and gave nothing usable, so it is not read again.
struct State {
    std::optional<Snapshot> snapshot; // none until the first load
};

// A function-local static is built on the first call, and the language makes that safe across
// threads. Callers share the one object through the reference.
support::Guarded<State> &state() {
    static support::Guarded<State> value;
    return value;
}

// Holds the label of the recording window, or nothing when no window records. There is room for
// one label, so at most one window records at a time.
support::Guarded<std::optional<std::string>> &recording_window() {
    static support::Guarded<std::optional<std::string>> value;
    return value;
}

// Both switches must be on; with either one off the commands fail and the key-event questions
// answer false.
bool features_on() {
    return build_info::enabled("workspace.keyRemapping") && build_info::enabled("workspace.keyBindings");
}

// Does not report errors: no data folder, an unreadable file and refused contents all give
// revision 0 with no overrides. The effective mappings are then computed from an empty override
// set, and the first save has to name revision 0.
Snapshot load() {
    auto folder = platform::app_data_dir(context::IDENTIFIER);
    if (!folder)
        return {};
    // The cap bounds how much is read into memory for a file the user can edit.
    auto bytes = project::bounded_read(*folder / FILE_NAME, READ_LIMIT);
    if (!bytes)
        return {};
    // The stored text is checked while it is read, so an error here stands for bad contents as
    // well as bad syntax.
    return read_stored(*bytes).value_or(Snapshot{});
}

// The state, loaded on first use; none when poisoned.
std::optional<support::Guarded<State>::Lock> loaded_state() {
    // The file is read with the lock held, so two first callers cannot both load it. A key press
    // that arrives meanwhile finds the lock taken and is not intercepted.
    auto lock = state().lock();
    if (lock && !(*lock)->snapshot)
        (*lock)->snapshot = load();
    // The caller receives the lock itself, not a copy of the state. While it holds a lock returned
    // from here, the snapshot is present and may be dereferenced without another test.
    return lock;
}

} // namespace

// Reading the mappings also puts them on the menu bar, so this call has an effect beyond its
// answer. If the menus cannot be set, the caller gets that error instead of the snapshot.
Result<Snapshot> key_mappings(shell::App &app, std::string_view) {
    if (!features_on())
        return fail("key_mappings_disabled");
    // Declared outside the block below so that it outlives the lock. Everything after the block
    // works on this copy.
    Snapshot copy;
    {
        // The lock ends with this block, so the state mutex is not held while the menus are
        // changed.
        auto lock = loaded_state();
        if (!lock)
            return fail("key_mappings_unavailable");
        copy = *(*lock)->snapshot;
    }
    // Overrides that do not pass the check are answered with an empty snapshot before the menus
    // are touched.
    if (!validate(copy.overrides))
        return Snapshot{};
    // The menus need keys for actions the user left alone too, so they get the effective mappings
    // and not the bare overrides.
    LX_TRY_VOID(key_mappings::apply(app, effective(copy.overrides)));
    return copy;
}

// The state lock is held from the revision check to the return, so two saves cannot both build on
// the same revision. With revision 4 stored, a save that names 4 becomes 5; a second one that
// still names 4 gets "key_mappings_changed" and must read again first. The overrides given replace
// the stored set as a whole, so an action left out loses its override.
Result<Snapshot> save_key_mappings(shell::App &app, std::string_view, std::uint64_t revision,
                                   const Overrides &overrides) {
    if (!features_on())
        return fail("key_mappings_disabled");
    // This depends on the argument alone, so it runs before the lock is taken and a bad request
    // never waits for it or triggers a load.
    LX_TRY_VOID(validate(overrides));
    auto lock = loaded_state();
    if (!lock)
        return fail("key_mappings_unavailable");
    // A reference into the guarded state, valid because the lock lives until the function returns.
    // Assigning to it below is what commits the save.
    auto &stored = *(*lock)->snapshot;
    if (revision != stored.revision)
        return fail("key_mappings_changed");
    // An inactive action may keep the override it already has or lose it, but cannot gain or
    // change one. If the stored keys are "Mod-j", sending "Mod-j" again or leaving the action out
    // passes, while "Mod-u" is refused.
    for (const auto &entry : catalog()) {
        if (entry.active)
            continue;
        auto given = overrides.find(entry.id);
        auto kept = stored.overrides.find(entry.id);
        // The test for a missing stored override comes first, because the comparison after it
        // dereferences that iterator.
        if (given != overrides.end() && (kept == stored.overrides.end() || kept->second != given->second))
            return fail("key_mappings_disabled");
    }
    // The new snapshot is built aside, so the stored one stays untouched for the rollbacks below.
    Snapshot next{stored.revision + 1, overrides};
    // Found before the menus change, so a missing folder ends the save with nothing to undo.
    auto folder = LX_TRY(platform::app_data_dir(context::IDENTIFIER));
    // Computed while the stored overrides are still the old ones, for use by both rollbacks.
    const auto old_mappings = effective(stored.overrides);
    // The menus come before the file, so keys the menus refuse are never written. On failure the
    // old mappings are put back in case some items had already changed; the result of that is
    // dropped so the caller gets the error that stopped the save.
    if (auto applied = key_mappings::apply(app, effective(next.overrides)); !applied) {
        (void)key_mappings::apply(app, old_mappings);
        return fail(applied.error());
    }
    // The same JSON goes into the file and into the event, so the windows are told exactly what
    // was stored.
    support::Json json = next;
    // The menus already show the new keys at this point, so a failed write has to put the old ones
    // back or they would disagree with both the file and the snapshot.
    if (auto written = project::atomic_write(folder / FILE_NAME, support::dump(json), true); !written) {
        (void)key_mappings::apply(app, old_mappings);
        return fail(written.error());
    }
    // Reached only when the menus and the file both hold the new mappings, so memory never runs
    // ahead of the disk. The event follows the commit, and its result is ignored because the save
    // has already taken effect.
    stored = next;
    (void)app.emit_all("lanternix:key-mappings", json);
    // The caller needs the raised revision from this answer to make its next save.
    return next;
}

// Starting requires focus, stopping does not. A start replaces whichever window was recording, and
// a stop counts only when it comes from the window on record.
Status record_key_mapping(shell::App &app, std::string_view window, bool recording) {
    if (!features_on())
        return fail("key_mappings_disabled");
    auto lock = recording_window().lock();
    if (!lock)
        return fail("key_mappings_unavailable");
    // If "main" records and "second" then starts, "second" is on record; a late stop from "main"
    // changes nothing and still succeeds, so it cannot end the other window's recording.
    if (recording) {
        // A focus query that fails is treated like a window without focus, and the label on record
        // stays as it was.
        auto focused = app.is_focused(window);
        if (!focused || !*focused)
            return fail("key_mappings_unfocused");
        **lock = std::string(window);
    } else if (**lock == window) {
        (*lock)->reset();
    }
    return {};
}

// A disabled feature or an unavailable lock gives false, so the caller handles the key as an
// ordinary one.
bool recording(std::string_view label) {
    if (!features_on())
        return false;
    auto lock = recording_window().lock();
    // An optional without a value never equals a label, so no separate test for "nobody records"
    // is needed.
    return lock && **lock == label;
}

// Forgets a closing window's recording, so that its label does not stay on record. The feature
// switches are not consulted, and a label that is not the one on record has no effect.
void closed(std::string_view label) {
    auto lock = recording_window().lock();
    if (lock && **lock == label)
        (*lock)->reset();
}

// Tells whether a key press belongs to a history action the user has remapped. Actions without an
// override give false here, whatever the key.
bool intercept_history(std::string_view key, bool command, bool control, bool option, bool shift) {
    if (!features_on())
        return false;
    // The chord is written in the notation of the stored specifications so that canonical() can
    // treat both alike: "z" with command and shift becomes "Mod-Shift-z". The order of the
    // modifiers here does not matter, since canonical() puts them in its own order.
    std::string chord;
    if (command)
        chord += "Mod-";
    if (control)
        chord += "Ctrl-";
    if (option)
        chord += "Alt-";
    if (shift)
        chord += "Shift-";
    // The key comes last, after the final dash. For the key "-" with command and shift this gives
    // "Mod-Shift--", the same form the catalogue uses for that chord.
    chord += key;
    // When another thread holds the state, for instance during a save, the key press passes
    // through instead of waiting for menu and file work. The file is not loaded from here either.
    auto lock = state().try_lock();
    if (!lock || !(*lock)->snapshot)
        return false;
    // Pressed and stored keys are compared in canonical form, so differences in modifier order, in
    // Cmd against Mod or in letter case do not hide a match.
    const auto form = canonical(chord);
    // A reference into the guarded snapshot, usable because the lock lives until the function
    // returns.
    const auto &overrides = (*lock)->snapshot->overrides;
    // Once an action has an override, its standard key matches as well as the user's own. With
    // undo set to "Alt-u", both "Alt-u" and "Mod-z" give true, while "Mod-Shift-z" gives true only
    // if redo has an override too or one of the listed keys equals it. An override with an empty
    // key list still catches the standard key.
    auto matches = [&](std::string_view id, std::string_view standard) {
        // The map is ordered by std::string without a transparent comparison, so the lookup needs
        // a string built from the view.
        auto it = overrides.find(std::string(id));
        if (it == overrides.end())
            return false;
        if (form == canonical(standard))
            return true;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const std::string &k) { return canonical(k) == form; });
    };
    // The standard keys repeat the catalogue's defaults for "undo" and "redo"; a change to the ids
    // or defaults there has to be made here too.
    return matches("undo", "Mod-z") || matches("redo", "Mod-Shift-z");
}

namespace testing {
// Each lock ends with its own if statement, so the two mutexes are never held together. The next
// command that needs the snapshot reads the file again. A value whose lock is unavailable is left
// as it is.
void reset() {
    if (auto lock = state().lock())
        (*lock)->snapshot.reset();
    if (auto lock = recording_window().lock())
        (*lock)->reset();
}
} // namespace testing

} // namespace key_mappings
