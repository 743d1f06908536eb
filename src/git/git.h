#pragma once
// The window's repository through libgit2: opening a project's repository, files as committed,
// the journaled import commit every feature commits through, its repair after an interruption,
// and the status view. libgit2's headers stay out of here; code that calls libgit2 itself
// includes "git/impl.h" from its .cpp file. libgit2 calls back into this module: its pattern
// iterations over settings (opening a repository with extensions, submodules, URL rewrites) are
// config_matching.cpp's, and its TLS library's CA-bundle parse is tls.cpp's.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

struct git_repository;
struct git_oid;

namespace project {
class Workspace;
}

namespace git {

namespace fs = std::filesystem;

// Files larger than this are not read out of a commit (the editable-source limit).
inline constexpr std::uint64_t COMMITTED_LIMIT = 2'097'152;
// The refusals of writers on an index form that git writes and libgit2 cannot read, so cannot
// write back: they say how to turn the form off with git. A sparse index outlives sparse checkout
// turned off in the configuration, where `reapply` refuses to run and `disable` writes it whole.
inline constexpr const char *SPARSE_INDEX_UNWRITABLE =
    "This repository uses a sparse index, which Lanternix reads but cannot write. Turn it off with "
    "`git sparse-checkout reapply --no-sparse-index` (or `git sparse-checkout disable` where sparse "
    "checkout is turned off), then try again.";
inline constexpr const char *SPLIT_INDEX_UNWRITABLE =
    "This repository uses a split index, which Lanternix reads but cannot write. Turn it off with "
    "`git config core.splitIndex false` and `git update-index --no-split-index`, then try again.";
// The refusal of a repository whose references are not in the files libgit2 reads.
inline constexpr const char *REF_STORAGE_UNREADABLE =
    "This repository keeps its references in a storage of its own (extensions.refStorage), which "
    "Lanternix cannot read.";
// The journal of an unfinished import commit, in the repository's git folder.
inline constexpr std::string_view IMPORT_JOURNAL = "lanternix-import.json";

struct RepositoryFree {
    void operator()(git_repository *repository) const noexcept;
};
// An open repository; a handle lives only as long as the operation that opened it and is never
// shared between threads.
using Repository = std::unique_ptr<git_repository, RepositoryFree>;

// One file as it stands in one commit; `id` is the commit's id, not the blob's.
struct Revision {
    std::string id;
    std::string content;
};
void to_json(nlohmann::ordered_json &json, const Revision &revision);

// One file of an import commit. `expected` is the revision (digest of the file's bytes) the caller
// last saw; none means the file must be new.
struct Edit {
    std::string path;
    std::string content;
    std::optional<std::string> expected;
};
// Reads {path, content, expected} (missing or null `expected` = none, other keys ignored) or the
// array form [path, content, expected]. The error is a short description of what is wrong.
Result<Edit> edit_from_json(const nlohmann::ordered_json &json);

// Where a repository stood when a caller (the assistant) looked at it: HEAD's commit (none on an
// unborn branch) and the full name of the reference HEAD points at ("refs/heads/main").
struct ExpectedContext {
    std::optional<std::string> head;
    std::string branch;
};

// One changed path of the status view.
struct Entry {
    std::string path;
    bool staged = false;  // the index differs from HEAD
    bool working = false; // the working tree differs from the index, untracked, or conflicted
};
void to_json(nlohmann::ordered_json &json, const Entry &entry);

struct StatusView {
    std::optional<std::string> branch; // short name; none when HEAD is detached
    std::optional<std::string> head;   // none on an unborn branch
    std::vector<Entry> files;
    std::vector<std::string> branches;
    std::string name;
    std::string email;
};
void to_json(nlohmann::ordered_json &json, const StatusView &view);

// ---- Repository access and revisions

// Opens the repository whose working tree is exactly `root` (no search of parent folders):
// "Open the Git worktree root" for a bare repository or one whose working tree lies elsewhere.
// A ".git" that is a symbolic link is refused, so that no write of the journal, the index or the
// configuration can land outside the project.
Result<Repository> repository(const fs::path &root);
// None when `root` has no ".git" entry (links followed); otherwise repository(root).
Result<std::optional<Repository>> optional_repository(const fs::path &root);
// The commit HEAD resolves to as 40 lowercase hex digits; none for an unborn or broken HEAD.
std::optional<std::string> current_head(git_repository &repository);

// The file at `path` in the commit's tree: none when absent; "Unsupported committed file type",
// "Committed source exceeds the size limit", "Committed source must be UTF-8", or libgit2's text.
Result<std::optional<Revision>> find_revision(git_repository &repository, const git_oid &commit,
                                              std::string_view path);
// find_revision with absence as "Committed source does not exist".
Result<Revision> revision(git_repository &repository, const git_oid &commit, std::string_view path);
// Applies the project's path rules to `path`, then reads it from `commit` (hex text; fewer than
// 40 digits are zero-padded) or, without one, from HEAD (none on an unborn branch).
Result<std::optional<Revision>> read_revision(git_repository &repository, const fs::path &root,
                                              std::string_view path,
                                              std::optional<std::string_view> commit = std::nullopt);
// repository(root) then read_revision: how other subsystems read a committed project source.
Result<std::optional<Revision>>
committed_provider_source(const fs::path &root, std::string_view path,
                          std::optional<std::string_view> commit = std::nullopt);

// ---- Journaled import commit

// Commits 1 to 24 new contents on the checked-out branch and writes them into the working tree,
// so that commit, working files and index agree, leaving every other file and index entry alone.
// Crash-safe through the journal; answers the new commit's id (40 lowercase hex digits).
Result<std::string> commit_selected(git_repository &repository, const fs::path &root,
                                    std::string_view message, std::string_view author_name,
                                    std::string_view author_email, const std::vector<Edit> &edits,
                                    bool allow_dirty,
                                    const std::optional<ExpectedContext> &expected = std::nullopt);

// Puts back working files that an import wrote and that still hold its content: `previous[i]` is
// the content before the import (none: the import created the file). Failures are ignored.
void restore_files(const fs::path &root, const std::vector<Edit> &edits,
                   const std::vector<std::optional<std::string>> &previous);

// ---- Import repair

// Finishes (HEAD at the import's commit) or rolls back (HEAD at its parent) an interrupted import
// and removes its journal: true when a journal was dealt with, false when there was none.
Result<bool> repair_import(git_repository &repository, const fs::path &root);

// A branch switch of this user's that a killed process left unfinished in the repository at `root`
// (HEAD on one branch, the index or the working files on the other): finished or undone, as the next
// switch would. Nothing where none is recorded; refused, naming the record and the way out, where
// the record is not provably this user's own or the switch cannot be ended. Every writer of a commit
// runs it first. True where a switch was ended.
Result<bool> recover_switch(git_repository &repository, const fs::path &root);

// The switch's leftovers the project's sweep may remove: the tag of the unfinished switch's record
// in the repository at `root` (its tagged files are its own), none where there is no record, an
// error where a record stands that cannot be read (nothing of the switch's form is then anyone's to
// remove).
Result<std::optional<std::string>> unfinished_switch_tag(const fs::path &root);

// The `git_recover` command: under the window's project lock, false when the project has no
// ".git", else repair_import on its repository, then the end of a killed branch switch of this
// user's (true where either was ended).
Result<bool> git_recover(project::Workspace &workspace, std::string_view window);

// ---- Repository status

// The whole status view of an open repository.
Result<StatusView> detail(git_repository &repository);
// Local branch names in libgit2's order, the current branch included.
Result<std::vector<std::string>> local_branches(git_repository &repository);

// The command bodies of `git_status` and `git_tree_changes` run on the asynchronous runtime:
// the root check under the window's project lock (`status_root`, or `tree_changes_root`, which
// first asks "git.projectTreeChanges" and answers `operation_disabled`), then, with the lock
// released, the repository work below on the blocking pool.
Result<fs::path> status_root(project::Workspace &workspace, std::string_view window,
                             const std::optional<std::string> &root);
Result<fs::path> tree_changes_root(project::Workspace &workspace, std::string_view window,
                                   const std::string &root);
// The status view of the root's repository; none when the root has no ".git".
Result<std::optional<StatusView>> status(const fs::path &root);
// Every changed path in ascending byte order, empty when the root has no ".git".
Result<std::vector<std::string>> tree_changes(const fs::path &root);

// The `git_file_status` command ("git.fileStatus" gate: `operation_disabled`): "clean",
// "changed", or none when the project has no ".git".
Result<std::optional<std::string>> git_file_status(project::Workspace &workspace, std::string_view window,
                                                   const std::optional<std::string> &root,
                                                   std::string_view path);

// ---- Tracked files

// Which of `paths` ("/"-separated, relative to `folder`) the repository whose working tree holds
// `folder` tracks: the entries of its index, and the paths beneath a folder entry of a sparse index.
// That repository is the one whose ".git" lies in `folder` or the nearest folder above it, as git
// finds it; none there, none is tracked. An error when the repository or its index cannot be read.
Result<std::vector<std::string>> tracked_paths(const fs::path &folder, const std::vector<std::string> &paths);

// ---- Process set-up

// Points libgit2's HTTPS at the system's CA bundle. Parsing the bundle takes milliseconds, so it
// is not done at start-up: call it right before libgit2's first network operation.
Status init_tls();

} // namespace git
