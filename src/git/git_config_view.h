#pragma once
// A repository's configuration as the code beside libgit2 reads it, and whether clean filters
// (end-of-line conversion, attributes) may change a file's content before it is hashed. Private to
// the git module.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_impl.h"
#include "git/git_index.h"

namespace git {

struct ConfigView {
    Config config;
    bool flag(const char *name, bool otherwise) const;
    std::optional<std::string> text(const char *name) const;
};

// git's reading of a boolean that is unset or false.
bool is_false(const std::optional<std::string> &value);

// A file of the user's git folder ($XDG_CONFIG_HOME/git or ~/.config/git) as libgit2 finds it.
std::optional<std::filesystem::path> global_file(const char *name);

// Whether content may need end-of-line conversion or a filter before it is hashed, as far as the
// configuration, the repository's and the user's attribute files and the index tell.
bool filters_possible(const ConfigView &config, const IndexData &index, const std::filesystem::path &git_dir);

// Whether a ".gitattributes" lies in the working tree's root or a folder on the way to `path`.
bool attributes_along(const std::filesystem::path &workdir, std::string_view path);

} // namespace git
