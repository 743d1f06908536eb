#pragma once
// The interface's git panel: staging and manual commits, branches, history and diffs, and the
// three-way merge of HTML texts. Each command takes the calling window's project lock first (the
// merge excepted, which touches no project) and holds it until it answers.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git.h"
#include "support/result.h"

struct git_commit;
struct git_diff;
struct git_patch;

namespace git {

// ---- Staging and manual commits

Status git_stage(project::Workspace &workspace, std::string_view window, std::string_view path, bool staged);
Status git_stage_all(project::Workspace &workspace, std::string_view window, const std::string &root,
                     bool staged);
Status git_stage_folder(project::Workspace &workspace, std::string_view window, const std::string &root,
                        std::string_view path, bool staged);
// Commits the staged index on the checked-out branch; answers the new commit's id.
Result<std::string> git_commit(project::Workspace &workspace, std::string_view window,
                               std::string_view message, std::string_view name, std::string_view email);
// Creates a repository (first branch "main") where the project has none; the status view either way.
Result<StatusView> git_initialize(project::Workspace &workspace, std::string_view window,
                                  const std::optional<std::string> &root);

// ---- Branches

// Where HEAD stands: kind "branch" (short name) or "detached" (commit id).
struct BranchView {
    std::string kind;
    std::string value;
    bool operator==(const BranchView &) const = default;
};
void to_json(nlohmann::ordered_json &json, const BranchView &view);

struct BranchChoices {
    std::optional<BranchView> head;
    std::vector<std::string> branches; // the other local branches, in byte order
};
void to_json(nlohmann::ordered_json &json, const BranchChoices &choices);

// None for a symbolic HEAD outside "refs/heads/".
Result<std::optional<BranchView>> branch_view(git_repository &repository);
// Checks the local branch `name` out with the safe strategy (creating it at HEAD first when asked).
Status checkout_branch(git_repository &repository, std::string_view name, bool create);

Result<std::optional<BranchView>> git_branch(project::Workspace &workspace, std::string_view window,
                                             const std::string &root);
Result<std::optional<BranchChoices>> git_branch_choices(project::Workspace &workspace,
                                                        std::string_view window, const std::string &root);
Status git_switch_branch(project::Workspace &workspace, std::string_view window, std::string_view branch,
                         bool create);
Result<std::optional<BranchView>> git_switch_status_branch(project::Workspace &workspace,
                                                           std::string_view window, const std::string &root,
                                                           std::string_view branch);

// ---- History and diffs

// Patch text is cut at a line boundary within this many bytes.
inline constexpr std::size_t PATCH_LIMIT = 262'144;

struct History {
    std::string id;
    std::string title;
    std::string author;
    std::int64_t timestamp = 0;
    static History from_commit(const ::git_commit &commit);
};
void to_json(nlohmann::ordered_json &json, const History &history);

struct HistoryPage {
    std::vector<History> rows;
    bool more = false;
};
void to_json(nlohmann::ordered_json &json, const HistoryPage &page);

struct CommitDiff {
    History commit;
    std::string patch;
    bool truncated = false;
};
void to_json(nlohmann::ordered_json &json, const CommitDiff &diff);

struct PrintedPatch {
    std::string text;
    bool binary = false;
    bool truncated = false;
};
// Appends one printed unit of a patch (a header, or a line after its prefix) made valid UTF-8;
// false, with the patch marked truncated, when it would pass PATCH_LIMIT.
bool append_printed(PrintedPatch &patch, std::string_view prefix, std::string_view content);
Result<PrintedPatch> print_patch(git_diff &diff);
Result<PrintedPatch> print_patch(git_patch &patch);
// The patch of a path in merge conflict, as git shows it: staged, a note that the path is unmerged;
// unstaged, the working file (conflict markers and all) against our side. None when the path is
// not unmerged. `index` is the repository's index as read for `path` (none when it could not be).
struct IndexData;
std::optional<Result<PrintedPatch>> conflict_patch(git_repository &repository, const fs::path &root,
                                                   const std::string &path, bool staged,
                                                   const std::optional<IndexData> &index);
// The unstaged patch of a tracked text file through libgit2 without loading its index: none when the
// entry is not the plain case (conflict, intent-to-add, skip-worktree, link, executable, gone).
// Both read the working file beneath the held project folder `root`.
std::optional<Result<PrintedPatch>> plain_unstaged_patch(git_repository &repository, const fs::path &root,
                                                         const std::string &path,
                                                         const std::optional<IndexData> &index);

Result<HistoryPage> git_history(project::Workspace &workspace, std::string_view window,
                                const std::string &root, std::string_view head, std::uint64_t offset);
Result<CommitDiff> git_commit_diff(project::Workspace &workspace, std::string_view window,
                                   const std::string &root, std::string_view id);
// The file's patch; none for a binary file; "Git diff exceeds the size limit" past the cap.
Result<std::optional<std::string>> git_file_diff(project::Workspace &workspace, std::string_view window,
                                                 const std::string &root, std::string_view path, bool staged);
Result<std::optional<Revision>> git_read_commit(project::Workspace &workspace, std::string_view window,
                                                std::string_view path,
                                                const std::optional<std::string> &commit,
                                                const std::optional<std::string> &root);

// ---- HTML three-way merge

struct MergeResult {
    std::string content;
    bool conflict = false;
};
void to_json(nlohmann::ordered_json &json, const MergeResult &merge);
// git's line merge of `ours` and `theirs` against `base`; conflicts labelled "email.html".
Result<MergeResult> git_merge_html(std::string_view base, std::string_view ours, std::string_view theirs);

} // namespace git
