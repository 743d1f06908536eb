#pragma once
// A plain repository opened without libgit2: its configuration, objects and local references read
// by ourselves. Only the form whose reading matches libgit2's exactly is opened; anything else
// (redirecting environment, another owner, a linked or bare git folder, extensions) is declined,
// and libgit2 opens the repository instead, with its own results and errors. Private to the git
// module.
#include <filesystem>
#include <optional>
#include <string>

#include "git/config_files.h"
#include "git/objects.h"
#include "git/refs.h"

namespace git {

struct Plain {
    std::filesystem::path root;
    std::string git_dir; // with a trailing "/", as libgit2 names it
    ConfigFiles config;
    ObjectStore objects;
    LocalRefs refs;
};

enum class Opened { NoRepository, Declined, Plain };

Opened open_plain(const std::filesystem::path &root, std::optional<Plain> &out);

} // namespace git
