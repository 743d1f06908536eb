// A library source's history: the commits that changed it, its text at one of them, and restoring
// that text as a new commit. Only HEAD and its ancestors are read.
#include <git2.h>

#include <memory>
#include <system_error>

#include "git/impl.h"
#include "git/path_history.h"
#include "library/remote.h"
#include "project/project.h"

namespace provider_drafts::library {

using support::Json;

namespace {

// The page of a walk that collected one change beyond it when there are more.
Json history_answer(git::PathHistory history) {
    Json entries = Json::array();
    for (auto &change : history.changes)
        entries.push_back(Json{{"commit", std::move(change.commit)},
                               {"message", std::move(change.message)},
                               {"timestamp", change.timestamp}});
    // The walk is asked for `HISTORY_PAGE` and may return one extra change as the sign that more
    // follow. Were the page 20, then 21 collected changes give `more` true and 20 entries, while
    // exactly 20 give `more` false and lose nothing.
    bool more = entries.size() > HISTORY_PAGE;
    if (more)
        entries.erase(entries.end() - 1);
    return Json{{"entries", std::move(entries)}, {"more", more}};
}

} // namespace

Result<Json> history(const fs::path &root, const Record &record, std::uint64_t offset) {
    std::error_code ec;
    // A record synced through plain files may live in a project without a repository, so a missing
    // `.git` means an empty history instead of an error. With the error code overload a failed
    // lookup does not throw; it yields another type and falls through to the code below.
    if (record.synced_file && fs::symlink_status(root / ".git", ec).type() == fs::file_type::not_found)
        return Json{{"entries", Json::array()}, {"more", false}};
    // The quick reader is tried where `.git` is a real directory. A `.git` file, as in a linked
    // worktree, or an empty answer from the reader leaves the walk to libgit2.
    if (fs::symlink_status(root / ".git", ec).type() == fs::file_type::directory)
        if (auto quick =
                git::path_history_from_objects(root, record.path, offset, HISTORY_PAGE, HISTORY_WALK_LIMIT))
            return history_answer(std::move(*quick));
    auto repo = LX_TRY(read_repository(root));
    auto found =
        git::path_history_through_libgit2(*repo, record.path, offset, HISTORY_PAGE, HISTORY_WALK_LIMIT);
    if (!found)
        return fail("git_required");
    return history_answer(std::move(*found));
}

Result<std::string> revision(const fs::path &root, const Record &record, std::string_view commit_text) {
    auto repo = LX_TRY(read_repository(root));
    auto id = git::parse_oid(commit_text);
    if (!id)
        return fail("invalid_source");
    auto head = git::head_oid(*repo);
    if (!head)
        return fail("git_required");
    // libgit2 does not count a commit as its own descendant, so HEAD is compared separately. The
    // call returns 1 for yes, 0 for no and a negative error; testing against 1 refuses both
    // unrelated commits and failed lookups.
    if (!git_oid_equal(&*head, &*id) && git_graph_descendant_of(repo.get(), &*head, &*id) != 1)
        return fail("invalid_source");
    auto loaded = git::load_commit(*repo, *id);
    if (!loaded)
        return fail("invalid_source");
    git_tree_entry *raw_entry = nullptr;
    // The lookup uses the path the record has now, so a commit that lacks the file there is
    // refused.
    if (git_tree_entry_bypath(&raw_entry, loaded->tree.get(), record.path.c_str()) < 0)
        return fail("invalid_source");
    git::TreeEntry entry(raw_entry);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB)
        return fail("invalid_source");
    auto content = git::blob_text(*repo, *git_tree_entry_id(entry.get()), "invalid_source", "invalid_source");
    if (!content)
        return fail("invalid_source");
    return std::move(*content);
}

Result<std::string> restore(const fs::path &root, std::string_view id, std::string_view commit_text) {
    auto record = LX_TRY(read_record(root, id));
    if (record.pending)
        return fail("resume_existing");
    {
        // This scope closes the repository handle before the reads and the commit that follow.
        auto repo = LX_TRY(repository(root));
        unsigned int flags = 0;
        if (git_status_file(&flags, repo.get(), record.path.c_str()) < 0)
            return fail("invalid_source");
        // Staged, modified, untracked and ignored states all set a flag, so a source with
        // uncommitted work is refused before its text could be overwritten.
        if (flags != GIT_STATUS_CURRENT)
            return fail("unsaved_source");
    }
    auto old = LX_TRY(revision(root, record, commit_text));
    auto current = LX_TRY(project::read(root, record.path));
    // Restoring text the source already has makes no commit. The answer is then HEAD's id, which
    // may differ from the requested commit.
    if (old == current.content) {
        auto repo = LX_TRY(read_repository(root));
        auto head = git::head_oid(*repo);
        if (!head)
            return fail("git_required");
        return git::oid_text(*head);
    }
    auto change = LX_TRY(edit(root, record.path, std::move(old)));
    auto message = "Restore beehiiv source from " + std::string(commit_text.substr(0, 8));
    return commit(root, message, {change});
}

} // namespace provider_drafts::library
