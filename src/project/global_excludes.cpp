// The user's global excludes file, found the way git finds it: `core.excludesFile` from the user's
// configuration files, following their `[include] path = ...` directives, else the XDG default.
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "project/project.h"
#include "project/walk.h"
#include "support/text.h"

namespace project {

namespace fs = std::filesystem;

namespace {

// git refuses to follow includes past this depth; we stop following them there.
constexpr int INCLUDE_DEPTH = 10;
constexpr std::uint64_t CONFIG_LIMIT = 1024 * 1024;

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A value as git reads it: quotes group, backslash escapes, "#" or ";" outside quotes start a
// comment, unquoted trailing blanks dropped.
std::string config_value(std::string_view raw) {
    raw = support::trim_blanks(raw);
    std::string out;
    bool quoted = false;
    std::size_t kept = 0; // length of `out` up to the last character that was not trailing space
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '"') {
            quoted = !quoted;
            kept = out.size();
            continue;
        }
        if (!quoted && (c == '#' || c == ';'))
            break;
        if (c == '\\' && i + 1 < raw.size()) {
            char e = raw[++i];
            out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
            kept = out.size();
            continue;
        }
        out.push_back(c);
        if (quoted || (c != ' ' && c != '\t'))
            kept = out.size();
    }
    out.resize(kept);
    return out;
}

// "~" and "~/..." name the home folder; none when there is no home to expand to.
std::optional<std::string> expand_home(std::string path, const std::string &home) {
    if (path == "~" || path.starts_with("~/")) {
        if (home.empty())
            return std::nullopt;
        return home + path.substr(1);
    }
    return path;
}

using SettingVisitor = std::function<void(std::string_view section, std::string_view key, std::string value)>;

// Calls `visit` for each `key = value` line of one configuration text, in order. A section header
// with a subsection (`[core "x"]`) names a section other than `core`, as in git.
void for_each_setting(std::string_view text, const SettingVisitor &visit) {
    std::string_view section;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = support::trim_blanks(line);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            std::size_t close = line.find(']');
            if (close == std::string_view::npos)
                continue;
            section = support::trim_blanks(line.substr(1, close - 1));
            line = support::trim_blanks(line.substr(close + 1));
            if (line.empty() || line.front() == '#' || line.front() == ';')
                continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue; // a bare key is a boolean, never a path
        visit(section, support::trim_blanks(line.substr(0, eq)), config_value(line.substr(eq + 1)));
    }
}

// Reads one configuration file into `setting` (the last `core.excludesFile` wins), reading each
// included file where its `[include]` stands, so that later lines override it as in git. Missing or
// unreadable files are skipped.
void read_config(const fs::path &file, int depth, const std::string &home,
                 std::optional<std::string> &setting) {
    auto text = bounded_read(file, CONFIG_LIMIT);
    if (!text)
        return;
    for_each_setting(*text, [&](std::string_view section, std::string_view key, std::string value) {
        if (support::ascii_iequal(section, "core") && support::ascii_iequal(key, "excludesfile")) {
            setting = std::move(value);
        } else if (support::ascii_iequal(section, "include") && support::ascii_iequal(key, "path") &&
                   !value.empty() && depth < INCLUDE_DEPTH) {
            auto named = expand_home(std::move(value), home);
            if (!named)
                return;
            fs::path included(*named);
            if (included.is_relative())
                included = file.parent_path() / included;
            read_config(included, depth + 1, home, setting);
        }
    });
}

} // namespace

std::optional<fs::path> global_excludes_file() {
    std::string home = env("HOME");
    std::string xdg = env("XDG_CONFIG_HOME");
    std::optional<std::string> setting;
    if (!xdg.empty())
        read_config(fs::path(xdg) / "git" / "config", 0, home, setting);
    else if (!home.empty())
        read_config(fs::path(home) / ".config" / "git" / "config", 0, home, setting);
    if (!home.empty())
        read_config(fs::path(home) / ".gitconfig", 0, home, setting);
    if (setting && !setting->empty()) {
        auto path = expand_home(std::move(*setting), home);
        if (!path)
            return std::nullopt;
        return fs::path(*path);
    }
    if (!xdg.empty())
        return fs::path(xdg) / "git" / "ignore";
    if (!home.empty())
        return fs::path(home) / ".config" / "git" / "ignore";
    return std::nullopt;
}

} // namespace project
