#pragma once
// Whether content brought in from outside (provider imports and refreshes, draft fetches,
// checkpoints) is recorded in the project's git history or only written to its files, and carrying
// that out: a journaled import commit, or plain writes with their own rollback.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git.h"
#include "support/result.h"

namespace fetch_history {

namespace fs = std::filesystem;

// The name and fixed address commits fall back to when the repository has no identity.
inline constexpr std::string_view FALLBACK_NAME = "Lanternix";
inline constexpr std::string_view FALLBACK_EMAIL = "git@lanternix.app";

// The repository's configured author, with FALLBACK_NAME and FALLBACK_EMAIL for what is missing.
std::pair<std::string, std::string> identity(git_repository &repository);

struct Mode {
    enum Value : std::uint8_t {
        Commit = 0,              // into the project's existing repository
        InitializeAndCommit = 1, // initialising a repository where there is none
        FilesOnly = 2,           // plain files, no git
    };
    Value value;
    constexpr Mode(Value v) : value(v) {}
    bool operator==(const Mode &) const = default;

    // The repository the mode needs: none for FilesOnly; `operation_disabled`, `git_required`.
    Result<std::optional<git::Repository>> repository(const fs::path &root) const;
    // An import commit left unfinished in the repository of `root` finished or rolled back
    // (git::repair_import), for a caller that reads what such a commit wrote before it commits
    // through apply: a record the commit wrote would otherwise pass for one made already, and the
    // index would stay behind the branch. Nothing for FilesOnly, nor where there is no repository.
    Status settle(const fs::path &root) const;
    // The new commit's id, or none when the edits were written as files only.
    Result<std::optional<std::string>> apply(const fs::path &root, std::string_view message,
                                             const std::vector<git::Edit> &edits) const;
};

// Chooses the mode from the feature keys, the repository's presence and the caller's wish (true:
// record in history, false: files only, none: by the repository's presence).
Result<Mode> select(const fs::path &root, std::optional<bool> wish);

// The repository of `root`, stricter than git::repository about ".git": none without one,
// `invalid_source` for a linked ".git", `git_required` when it cannot be opened, `wrong_workspace`
// when its working tree is elsewhere.
Result<std::optional<git::Repository>> repository(const fs::path &root);

// Writes 1 to 24 edits as plain files after checking all of them (`invalid_source`, `review_again`);
// a failed write puts back the files written before it.
Status write_files(const fs::path &root, const std::vector<git::Edit> &edits);

} // namespace fetch_history

namespace git {

// The reviewed commit of the interface's scoped commit, under the window's project lock: the root
// re-checked, an interrupted import repaired, HEAD compared with `head` ("Git moved after review").
Result<std::string> with_repo(std::string_view window, project::Workspace &workspace,
                              const std::vector<Edit> &edits, const std::optional<std::string> &root,
                              const std::optional<std::string> &head, std::string_view message,
                              std::string_view name, std::string_view email);

// The `git_scoped_commit` command: the new commit's id, or none when the edits were written
// without a commit.
Result<std::optional<std::string>>
git_scoped_commit(project::Workspace &workspace, std::string_view window,
                  const std::optional<std::string> &root, std::string_view message, std::string_view name,
                  std::string_view email, const std::optional<std::string> &head,
                  const std::vector<Edit> &edits, std::string_view operation, std::optional<bool> commit);

} // namespace git
