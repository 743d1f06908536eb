// History and diffs: pages of the commit history, one commit's patch, one file's staged or
// unstaged patch, and a file as committed. Patches go through one printer with a size cap.
#include <nlohmann/json.hpp>
#include <system_error>

#include "context/build_info.h"
#include "git/git_commands.h"
#include "git/git_impl.h"
#include "git/git_window.h"
#include "support/utf8.h"

namespace git {

namespace {

using Revwalk = std::unique_ptr<git_revwalk, Deleter<git_revwalk_free>>;
using Diff = std::unique_ptr<git_diff, Deleter<git_diff_free>>;

constexpr std::size_t PAGE = 20;
constexpr std::size_t UNPAGED = 100;

// Handed to libgit2 as the opaque payload, so text and flags build up across the callbacks of a
// single print.
struct Printer {
    PrintedPatch patch;
};

// libgit2 calls this once per piece of the patch, file and hunk headers included. Returning 0 asks
// for the next piece; any other value ends the print, and git_diff_print passes that value back to
// print_patch.
int print_line(const git_diff_delta *, const git_diff_hunk *, const git_diff_line *line, void *payload) {
    auto &patch = static_cast<Printer *>(payload)->patch;
    std::string_view prefix;
    switch (line->origin) {
    case GIT_DIFF_LINE_ADDITION:
        prefix = "+";
        break;
    case GIT_DIFF_LINE_DELETION:
        prefix = "-";
        break;
    // Headers and the notes about a missing final newline arrive as complete text, so a prefix
    // would corrupt the patch. Added, deleted and context lines arrive without their marker, which
    // is put back here.
    case GIT_DIFF_LINE_FILE_HDR:
    case GIT_DIFF_LINE_HUNK_HDR:
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
        break;
    case GIT_DIFF_LINE_BINARY:
        patch.binary = true;
        break;
    default:
        prefix = " ";
        break;
    }
    // The content is not NUL-terminated, so its length has to come from content_len.
    std::string_view content(line->content, line->content_len);
    // Checked before the conversion and again after it, so no line is appended past the cap.
    if (patch.text.size() + content.size() + prefix.size() > PATCH_LIMIT) {
        patch.truncated = true;
        return 1;
    }
    std::string converted = support::is_utf8(content) ? std::string(content) : support::lossy_utf8(content);
    // The lossy conversion can change the length, hence the second sum. Landing exactly on the cap
    // is allowed: with 3 bytes left, "+" and 2 bytes of content still fit, while 3 bytes of
    // content set truncated and append nothing.
    if (patch.text.size() + converted.size() + prefix.size() > PATCH_LIMIT) {
        patch.truncated = true;
        return 1;
    }
    patch.text += prefix;
    patch.text += converted;
    return 0;
}

} // namespace

History History::from_commit(const ::git_commit &commit) {
    auto *c = const_cast<::git_commit *>(&commit); // libgit2 caches the summary in the commit
    History history;
    history.id = oid_text(*git_commit_id(c));
    // A missing or non-UTF-8 summary leaves the title at its default and does not fail the whole
    // page; the author name below is treated the same way.
    if (const char *summary = git_commit_summary(c); summary && support::is_utf8(summary))
        history.title = summary;
    if (const git_signature *author = git_commit_author(c);
        author && author->name && support::is_utf8(author->name))
        history.author = author->name;
    // This is the committer's time in seconds since the epoch, although the name above is the
    // author's. After a rebase or an amend the two can belong to different people and moments.
    history.timestamp = static_cast<std::int64_t>(git_commit_time(c));
    return history;
}

void to_json(nlohmann::ordered_json &json, const History &history) {
    json = nlohmann::ordered_json{{"id", history.id},
                                  {"title", history.title},
                                  {"author", history.author},
                                  {"timestamp", history.timestamp}};
}

// Each row is converted by the History overload above; ordered_json keeps the keys in the order
// they are assigned.
void to_json(nlohmann::ordered_json &json, const HistoryPage &page) {
    json = nlohmann::ordered_json::object();
    json["rows"] = page.rows;
    json["more"] = page.more;
}

void to_json(nlohmann::ordered_json &json, const CommitDiff &diff) {
    json = nlohmann::ordered_json::object();
    json["commit"] = diff.commit;
    json["patch"] = diff.patch;
    json["truncated"] = diff.truncated;
}

// The cap makes print_line return 1, which comes back as a nonzero rc. The truncated flag must
// therefore be tested before rc, or a patch cut at the cap would be reported as a failure.
Result<PrintedPatch> print_patch(git_diff &diff) {
    Printer printer;
    int rc = git_diff_print(&diff, GIT_DIFF_FORMAT_PATCH, print_line, &printer);
    if (printer.patch.truncated)
        return std::move(printer.patch); // the stop the cap caused is not an error
    LX_TRY_VOID(git(rc));
    return std::move(printer.patch);
}

Result<HistoryPage> git_history(project::Workspace &workspace, std::string_view window,
                                const std::string &root, std::string_view head, std::uint64_t offset) {
    bool paged = build_info::enabled("git.historyPagination");
    // Without pagination only the first stretch of history exists, so any other offset is refused
    // before the repository is opened.
    if (!paged && offset != 0)
        return fail("Git history pagination is disabled in this build");
    auto w = LX_TRY(window_repository(workspace, window, root));
    git_repository &repo = *w.repository;

    git_revwalk *raw = nullptr;
    int rc = git_revwalk_new(&raw, &repo);
    // Owned before rc is checked, so every early return below frees the walk.
    Revwalk walk(raw);
    LX_TRY_VOID(git(rc));
    LX_TRY_VOID(git(git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME)));
    git_oid start = LX_TRY(parse_oid(head));
    // The walk starts at the commit the caller names, not at the repository's current HEAD. A
    // caller that repeats the same head for later offsets continues the same sequence even if the
    // branch has moved meanwhile.
    LX_TRY_VOID(git(git_revwalk_push(walk.get(), &start)));

    std::size_t page = paged ? PAGE : UNPAGED;
    // Paged, one extra id is read: 21 ids give 20 rows and more = true, 20 ids give 20 rows and
    // more = false. Unpaged, at most 100 are read, so read > page cannot hold and more is false.
    std::size_t wanted = paged ? PAGE + 1 : UNPAGED;
    HistoryPage result;
    git_oid id;
    // Offset 40 discards 40 ids, and the page begins with the 41st. An offset past the end gives a
    // page without rows, not an error.
    for (std::uint64_t skipped = 0; skipped < offset; ++skipped)
        if (git_revwalk_next(&id, walk.get()) == GIT_ITEROVER)
            return result; // errors while skipping count as skipped commits
    std::size_t read = 0;
    while (read < wanted) {
        rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER)
            break;
        LX_TRY_VOID(git(rc));
        ++read;
        if (result.rows.size() == page)
            continue; // the one beyond the page only tells that there is more
        ::git_commit *raw_commit = nullptr;
        rc = git_commit_lookup(&raw_commit, &repo, &id);
        Commit commit(raw_commit);
        LX_TRY_VOID(git(rc));
        result.rows.push_back(History::from_commit(*commit));
    }
    result.more = read > page;
    return result;
}

Result<CommitDiff> git_commit_diff(project::Workspace &workspace, std::string_view window,
                                   const std::string &root, std::string_view id) {
    auto w = LX_TRY(window_repository(workspace, window, root));
    git_repository &repo = *w.repository;
    auto commit = LX_TRY(load_commit(repo, LX_TRY(parse_oid(id))));
    // Stays null for a commit without parents. libgit2 takes a null tree as an empty one, so a
    // root commit shows all its files as added.
    Tree parent_tree;
    // A merge is compared with its first parent only, so its patch shows what the merge brought
    // into that line of history.
    if (git_commit_parentcount(commit.commit.get()) > 0)
        parent_tree =
            std::move(LX_TRY(load_commit(repo, *git_commit_parent_id(commit.commit.get(), 0))).tree);
    git_diff *raw = nullptr;
    int rc = git_diff_tree_to_tree(&raw, &repo, parent_tree.get(), commit.tree.get(), nullptr);
    Diff diff(raw);
    LX_TRY_VOID(git(rc));
    auto printed = LX_TRY(print_patch(*diff));
    // A cut patch is still returned here, with the flag telling the reader; git_file_diff turns
    // the same case into an error.
    return CommitDiff{History::from_commit(*commit.commit), std::move(printed.text), printed.truncated};
}

Result<std::optional<std::string>> git_file_diff(project::Workspace &workspace, std::string_view window,
                                                 const std::string &root, std::string_view path,
                                                 bool staged) {
    // The guard lives until the function returns, so the lock also covers opening the repository
    // and building the diff.
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    auto file = LX_TRY(project::resolve(selected, path));
    std::error_code ec;
    // With an error code the test does not throw and yields false for a path that does not exist,
    // so a deleted file passes this check.
    if (fs::is_directory(file, ec))
        return fail("Choose a project file");
    auto repo = LX_TRY(repository(selected));

    // libgit2 wants a mutable, NUL-terminated string, which a string_view does not promise. The
    // copy must outlive the diff call that reads it through options.
    std::string spec(path);
    char *specs[] = {spec.data()};
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.pathspec = {specs, 1};
    // Takes the path literally: "a[1].txt" means that one file and is not read as a pattern
    // matching "a1.txt".
    options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    git_diff *raw = nullptr;
    int rc;
    if (staged) {
        // Without a HEAD commit the tree stays null and counts as empty, so everything staged
        // shows as added.
        Tree head_tree;
        if (auto head = head_oid(*repo))
            head_tree = std::move(LX_TRY(load_commit(*repo, *head)).tree);
        rc = git_diff_tree_to_index(&raw, repo.get(), head_tree.get(), nullptr, &options);
    } else {
        // A new file would otherwise have no lines to show. Recursing is needed when it lies in a
        // folder that is itself untracked.
        options.flags |= GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
        rc = git_diff_index_to_workdir(&raw, repo.get(), nullptr, &options);
    }
    Diff diff(raw);
    LX_TRY_VOID(git(rc));
    auto printed = LX_TRY(print_patch(*diff));
    // Tested before binary, so a patch that is both too long and binary fails. After that, an
    // empty optional means binary, while an empty string means there is no difference.
    if (printed.truncated)
        return fail("Git diff exceeds the size limit");
    if (printed.binary)
        return std::optional<std::string>{};
    return std::optional(std::move(printed.text));
}

Result<std::optional<Revision>> git_read_commit(project::Workspace &workspace, std::string_view window,
                                                std::string_view path,
                                                const std::optional<std::string> &commit,
                                                const std::optional<std::string> &root) {
    auto w = LX_TRY(window_repository(workspace, window, root));
    // Only a view into the caller's string, which outlives this call; without a commit the empty
    // optional is passed on.
    std::optional<std::string_view> id;
    if (commit)
        id = *commit;
    return read_revision(*w.repository, w.root, path, id);
}

} // namespace git
