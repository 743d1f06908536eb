#pragma once
// The author identity of a project: "user.name" and "user.email" in the repository's own git
// configuration, read through every level libgit2 reads and saved with git's locking convention.
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

struct git_repository;
struct git_signature;

namespace project {
class Workspace;
}

namespace git_author {

inline constexpr size_t NAME_LIMIT = 256;
inline constexpr size_t EMAIL_LIMIT = 512;
inline constexpr std::uint64_t CONFIG_LIMIT = 4'194'304;

// An unset value is the empty string.
struct Identity {
    std::string name;
    std::string email;
    bool operator==(const Identity &) const = default;
};
void to_json(nlohmann::ordered_json &json, const Identity &identity);

struct SignatureFree {
    void operator()(git_signature *signature) const noexcept;
};
using Signature = std::unique_ptr<git_signature, SignatureFree>;

// The configured identity (unset or unreadable values read as ""), or libgit2's full error
// description when the configuration cannot be opened.
Result<Identity> identity(git_repository &repository);

// A signature with the current time: the repository's default identity when
// `repository_identity` is set, otherwise made from the trimmed name and e-mail.
Result<Signature> signature(git_repository &repository, std::string_view name, std::string_view email,
                            bool repository_identity);

// Writes the trimmed name and e-mail into the repository's own configuration file ("config", or
// "config.worktree" when worktree configuration is enabled) under git's ".lock" convention:
// `git_author_invalid`, `git_author_config`, `git_author_locked`, `git_author_changed`. `root` is
// the project folder the repository was opened at: a git folder inside it is reached beneath it.
Result<Identity> save(git_repository &repository, const std::filesystem::path &root, std::string_view name,
                      std::string_view email);

// The two commands, gates ("git.enabled", "git.identitySettings": `git_author_disabled`) and the
// window's project lock included. Reading answers none when the project has no repository; saving
// answers `git_author_no_repository` then.
Result<std::optional<Identity>> git_author_identity(project::Workspace &workspace, std::string_view window,
                                                    const std::optional<std::string> &root);
Result<Identity> save_git_author_identity(project::Workspace &workspace, std::string_view window,
                                          const std::optional<std::string> &root, std::string_view name,
                                          std::string_view email);

} // namespace git_author
