/*
 * Builds window labels and tells their kind from a prefix plus a UUID. The kind tests add a build
 * feature key to `has_kind`, and `is_editor_window` combines them.
 */
#include "windows/labels.h"

#include "context/build_info.h"
#include "support/random.h"
#include "support/uuid.h"

namespace window_labels {

bool parse_uuid(std::string_view text) {
    return support::parse_uuid(text).has_value();
}

// Different spellings of one UUID give the same string, so results can be compared directly.
std::optional<std::string> canonical_uuid(std::string_view text) {
    auto parsed = support::parse_uuid(text);
    return parsed ? std::optional<std::string>(std::move(*parsed)) : std::nullopt;
}

// Looks at the text only; callers that depend on a feature key must check it themselves.
bool has_kind(std::string_view label, std::string_view prefix) {
    return label.size() >= prefix.size() && label.starts_with(prefix) &&
           parse_uuid(label.substr(prefix.size()));
}

std::string new_label(std::string_view prefix) {
    return std::string(prefix) + support::uuid_v4();
}

bool is_project_window(std::string_view label) {
    return has_kind(label, PROJECT_WINDOW) && build_info::enabled("workspace.projectWindows");
}

bool is_eml_window(std::string_view label) {
    return has_kind(label, EML_WINDOW) && build_info::enabled("workspace.emlImport.dock");
}

bool is_detached_tab(std::string_view label) {
    return has_kind(label, DETACHED_TAB) && build_info::enabled("workspace.detachTabs");
}

// `main` needs no feature key; the other kinds fail here when theirs is off.
bool is_editor_window(std::string_view label) {
    return label == MAIN || is_project_window(label) || is_eml_window(label) || is_detached_tab(label);
}

} // namespace window_labels
