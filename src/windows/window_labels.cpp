/*
 * Makes and recognizes the labels of editor windows, which are `main` or a kind's prefix followed
 * by a UUID. The `is_...` checks combine the label's shape with the feature that allows the kind,
 * so the same label stops counting as an editor window when its feature is off. The UUID parsing
 * underneath also serves callers that need one fixed spelling.
 */
#include "windows/window_labels.h"

#include "context/build_info.h"
#include "support/random.h"

namespace window_labels {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex(std::string_view text) {
    for (char c : text)
        if (!is_hex(c))
            return false;
    return true;
}

// 8-4-4-4-12 groups of hexadecimal digits.
bool hyphenated(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The dashes sit behind 8, 12, 16 and 20 digits, at indexes 8, 13, 18 and 23 once the
        // earlier dashes are counted.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i]))
            return false;
    }
    return true;
}

} // namespace

// The length picks the spelling: 32 characters for bare digits, 38 for braces, 45 for the URN form
// and 36 for the plain hyphenated one. The URN prefix must be in lower case; digits may be in
// either case.
bool parse_uuid(std::string_view text) {
    if (text.size() == 32)
        return all_hex(text);
    if (text.size() == 38)
        return text.front() == '{' && text.back() == '}' && hyphenated(text.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == urn.size() + 36 && text.starts_with(urn))
        return hyphenated(text.substr(urn.size()));
    return hyphenated(text);
}

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (!parse_uuid(text))
        return std::nullopt;
    // Collects the digits in lower case and drops dashes, braces and prefix characters. The URN
    // form yields 33 characters because of the prefix's "d", and keeping the last 32 removes it.
    std::string digits;
    for (char c : text)
        if (is_hex(c))
            digits += c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c;
    // The URN prefix holds hexadecimal letters of its own ("urn:uuid:" has a "d").
    digits = digits.substr(digits.size() - 32);
    return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
           digits.substr(16, 4) + '-' + digits.substr(20);
}

bool has_kind(std::string_view label, std::string_view prefix) {
    // The prefix test comes first so that `substr` stays within the label. Any UUID spelling is
    // accepted behind the prefix, not just the one `new_label` makes.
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

bool is_editor_window(std::string_view label) {
    return label == MAIN || is_project_window(label) || is_eml_window(label) || is_detached_tab(label);
}

} // namespace window_labels
