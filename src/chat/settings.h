#pragma once
// The application settings the assistant may read and change: the settings registry compiled
// into the program, the settings piece of the answer schema and of the instructions, and the
// checks of a settings snapshot, of an answer's settings changes and of the user's request.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace chat_settings {

// The registry document as compiled in (UTF-8, two-space indentation, final newline).
extern const std::string_view REGISTRY_TEXT;

// The parsed registry, objects sorted by member name: parsed once on first use by any thread,
// read-only afterwards. Use as `*REGISTRY` or `REGISTRY->at("settings")`.
struct Registry {
    const support::Json &operator*() const;
    const support::Json *operator->() const { return &**this; }
};
inline constexpr Registry REGISTRY{};

// Whether the assistant may use settings for `operation` ("update", "read").
bool available(std::string_view operation);

// Keys of the rows of `settings` whose feature key is on, in ascending key order.
std::vector<std::string_view> enabled_keys(const support::Json &settings);
std::vector<std::string_view> enabled_keys();

// (key, {label, value: the row's schema}) for the rows whose feature key is on, in key order.
std::vector<std::pair<std::string_view, support::Json>> listing(const support::Json &settings);
std::vector<std::pair<std::string_view, support::Json>> listing();

// The `settingsChange` piece of the answer schema; none when updates are off or no setting is on.
std::optional<support::Json> schema();

// The settings paragraph of the turn instructions; empty when updates are off.
std::string guidance();

// Whether `value` is accepted by the setting `row` (its string enum, boolean, or integer range).
bool valid(const support::Json &value, const support::Json &row);

// The cleaned `settingsChange` of an answer: null, or the array unchanged; an empty array is null.
// "chat_settings_disabled" or "chat_settings_invalid" otherwise.
Result<support::Json> validate_changes(const support::Json &changes);

// Checks the settings snapshot the interface attaches to a turn.
Status validate_snapshot(const support::Json &snapshot);

// Refuses a change the user's own message does not ask for ("chat_settings_not_requested").
Status authorize(const support::Json &changes, std::string_view message);

// The text reduced to its words (letters and digits), single-spaced, with a space at each end.
std::string words(std::string_view text);
// Whether some term of `terms` (a JSON array of strings) occurs in `text` as whole words.
bool mentions(std::string_view text, const support::Json &terms);

} // namespace chat_settings
