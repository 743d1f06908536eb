// git's configuration files found and merged by ourselves, each read by the strict reader of
// git_config_text.h.
#include "git/config_files.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "git/impl.h"
#include "git/objects.h"
#include "support/text.h"

namespace git {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t FILE_LIMIT = 4u << 20;

struct Places {
    std::optional<fs::path> system, xdg, home;
};

std::mutex confine_mutex;
bool confined = false;
fs::path confined_home;

// git's reading of an environment switch; none when it is not one of the plain forms.
std::optional<bool> env_switch(const char *value) {
    std::string v = support::ascii_lower(value);
    if (v == "1" || v == "true" || v == "yes" || v == "on")
        return true;
    if (v == "0" || v == "false" || v == "no" || v == "off" || v.empty())
        return false;
    return std::nullopt;
}

// None when the places are unclear: libgit2 would then fall back on guesses of its own.
std::optional<Places> places() {
    {
        std::lock_guard lock(confine_mutex);
        if (confined)
            return Places{std::nullopt, std::nullopt, confined_home};
    }
    if (::getuid() != ::geteuid())
        return std::nullopt; // libgit2 then asks the password database for the home folder
    const char *home = std::getenv("HOME");
    if (!home || *home != '/')
        return std::nullopt;
    Places places;
    places.home = fs::path(home);
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME")) {
        if (*xdg != '/')
            return std::nullopt;
        places.xdg = fs::path(xdg) / "git";
    } else {
        places.xdg = *places.home / ".config" / "git";
    }
    const char *nosystem = std::getenv("GIT_CONFIG_NOSYSTEM");
    auto skip_system = nosystem ? env_switch(nosystem) : std::optional<bool>(false);
    if (!skip_system)
        return std::nullopt;
    if (!*skip_system)
        places.system = fs::path("/etc");
    return places;
}

// git's reading of a boolean in its plain forms; none for any other text.
std::optional<bool> plain_bool(const std::optional<std::string> &value) {
    if (!value)
        return true; // a variable written without "=" is true
    std::string v = support::ascii_lower(*value);
    if (v == "true" || v == "yes" || v == "on" || v == "1")
        return true;
    if (v == "false" || v == "no" || v == "off" || v == "0" || v.empty())
        return false;
    return std::nullopt;
}

// A key as the files store it: the section and the name in lower case, a subsection as written.
std::string stored_key(std::string_view name) {
    auto first = name.find('.'), last = name.rfind('.');
    if (first == last)
        return support::ascii_lower(name);
    return support::ascii_lower(name.substr(0, first)) + std::string(name.substr(first, last - first)) +
           support::ascii_lower(name.substr(last));
}

// One file's variables merged into `values`, later ones winning; false when it cannot be read
// or is not in the plain form. `worktree_config` is set where the file turns per-worktree
// configuration on, and left as it is where it says nothing of it.
bool merge_file(const fs::path &file, std::map<std::string, std::optional<std::string>, std::less<>> &values,
                std::optional<bool> *worktree_config = nullptr) {
    std::string text;
    switch (read_file(file, FILE_LIMIT, true, text)) {
    case FileRead::Absent:
        return true;
    case FileRead::Refused:
        return false;
    case FileRead::Read:
        break;
    }
    auto items = parse_config(text);
    if (!items)
        return false;
    for (auto &item : *items) {
        if (worktree_config && item.key == "extensions.worktreeconfig") {
            *worktree_config = plain_bool(item.value);
            if (!*worktree_config)
                return false; // a value git and this reader might read differently
        }
        values.insert_or_assign(std::move(item.key), std::move(item.value));
    }
    return true;
}

} // namespace

void confine_user_configuration(const std::optional<fs::path> &home) {
    ensure_libgit2();
    {
        std::lock_guard lock(confine_mutex);
        confined = home.has_value();
        confined_home = home.value_or(fs::path());
    }
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                      GIT_CONFIG_LEVEL_PROGRAMDATA}) {
        // No path makes libgit2 guess its default again, from the environment as it is now.
        const char *path = !home ? nullptr : level == GIT_CONFIG_LEVEL_GLOBAL ? home->c_str() : "";
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, path);
    }
}

std::optional<ConfigFiles> ConfigFiles::load(const fs::path &common_dir, const fs::path &git_dir) {
    auto where = places();
    if (!where)
        return std::nullopt;
    ConfigFiles config;
    config.home_ = where->home;
    config.xdg_ = where->xdg;
    std::vector<fs::path> files;
    if (where->system)
        files.push_back(*where->system / "gitconfig");
    if (where->xdg)
        files.push_back(*where->xdg / "config");
    if (where->home)
        files.push_back(*where->home / ".gitconfig");
    for (const auto &file : files)
        if (!merge_file(file, config.values_))
            return std::nullopt;
    // git takes the switch for the worktree's own file from the repository's file alone.
    std::optional<bool> worktree_config = false;
    if (!merge_file(common_dir / "config", config.values_, &worktree_config))
        return std::nullopt;
    if (*worktree_config && !merge_file(git_dir / "config.worktree", config.values_))
        return std::nullopt;
    config.worktree_file_ = *worktree_config;
    return config;
}

const std::optional<std::string> *ConfigFiles::find(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::vector<std::string> ConfigFiles::section_keys(std::string_view section) const {
    std::string prefix = support::ascii_lower(section) + ".";
    std::vector<std::string> keys;
    for (auto it = values_.lower_bound(prefix); it != values_.end() && it->first.starts_with(prefix); ++it)
        keys.push_back(it->first);
    return keys;
}

std::optional<std::string> ConfigFiles::text(const char *name) const {
    const auto *value = find(stored_key(name));
    if (!value)
        return std::nullopt;
    return value->value_or(std::string());
}

bool ConfigFiles::flag(const char *name, bool otherwise) const {
    const auto *value = find(stored_key(name));
    if (!value)
        return otherwise;
    if (!*value)
        return true; // a variable written without "=" is true
    std::string v = support::ascii_lower(**value);
    if (v == "true" || v == "yes" || v == "on")
        return true;
    if (v == "false" || v == "no" || v == "off" || v.empty())
        return false;
    std::string_view digits = v;
    if (digits.starts_with('-'))
        digits.remove_prefix(1);
    if (digits == "0")
        return false;
    if (!digits.empty() && digits.size() <= 9 && digits[0] != '0' &&
        digits.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    doubt_ = true; // other number forms (suffixes, octal, hexadecimal) or no boolean at all
    return otherwise;
}

std::optional<fs::path> ConfigFiles::path(const char *name) const {
    const auto *value = find(stored_key(name));
    if (!value)
        return std::nullopt;
    if (!*value || (*value)->empty() || (*value)->starts_with("%(")) {
        doubt_ = true;
        return std::nullopt;
    }
    std::string_view v = **value;
    if (!v.starts_with('~'))
        return fs::path(v);
    if (!v.starts_with("~/") || v.size() == 2 || v[2] == '/' || !home_) {
        doubt_ = true; // another user's home, or the home folder itself
        return std::nullopt;
    }
    return *home_ / v.substr(2);
}

std::optional<fs::path> ConfigFiles::user_file(const char *name) const {
    if (!xdg_)
        return std::nullopt;
    return *xdg_ / name;
}

} // namespace git
