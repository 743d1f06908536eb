#pragma once
// The text of a git configuration file read by ourselves, strictly: git and libgit2 agree on the
// plain form (sections, quoted subsections, `name = value` with quotes, escapes and comments), and
// where they could read a text differently this reader declines instead of picking one reading.
// No libgit2 here: the object reader uses it too. Private to the git module.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git {

// One variable of a configuration file: "section.name" or "section.subsection.name", the section
// and the name in lower case; no value for a variable written without "=".
struct ConfigItem {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const ConfigItem &) const = default;
};

// The variables of one file in order; none when the text holds anything this reader does not model
// exactly (includes, continued or quoted-over lines, old-style or escaped section names, a byte
// order mark, carriage returns, tabs inside a value, malformed lines).
std::optional<std::vector<ConfigItem>> parse_config(std::string_view text);

} // namespace git
