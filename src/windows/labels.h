#pragma once
// Every window is known by its label, and the label alone says what kind of window it is.
// The system makes labels as a prefix plus a fresh lowercase hyphenated v4 UUID; when reading a
// label back (from a command, an event or a file name) the UUID part is parsed leniently.
#include <optional>
#include <string>
#include <string_view>

namespace window_labels {

inline constexpr std::string_view MAIN = "main";
inline constexpr std::string_view PROJECT_WINDOW = "project-window-";
inline constexpr std::string_view DETACHED_TAB = "detached-tab-";
inline constexpr std::string_view EML_WINDOW = "eml-window-";
inline constexpr std::string_view TOOLS_WINDOW = "tools-window-";
inline constexpr std::string_view TERMINAL_WINDOW = "terminal-window-";

// True for the hyphenated, 32-digit, braced and URN forms, hexadecimal digits in either case.
bool parse_uuid(std::string_view text);

// The UUID in any accepted form, written lowercase and hyphenated; none when it does not parse.
std::optional<std::string> canonical_uuid(std::string_view text);

// The label begins with `prefix` (case-sensitive) and the rest parses as a UUID.
bool has_kind(std::string_view label, std::string_view prefix);

// A new label: `prefix` plus a random version 4 UUID.
std::string new_label(std::string_view prefix);

// The kind tests with the feature key that goes with each kind.
bool is_project_window(std::string_view label);
bool is_eml_window(std::string_view label);
bool is_detached_tab(std::string_view label);

// `main`, or a project, e-mail import or detached-tab window whose kind is on in this build.
bool is_editor_window(std::string_view label);

} // namespace window_labels
