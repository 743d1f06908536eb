// A library source's history: the commits that changed it, its text at one of them, and restoring
// that text as a new commit. Only HEAD and its ancestors are read.
#include <git2.h>

#include <memory>
#include <system_error>

#include "git/git_impl.h"
#include "project/project.h"
#include "library/remote.h"

namespace provider_drafts::library {

using support::Json;

namespace {

struct WalkFree {
    void operator()(git_revwalk *walk) const noexcept { git_revwalk_free(walk); }
};

// The blob id at `path` in the first parent's tree; none when there is no parent, its tree cannot
// be read or it has no such path.
std::optional<git_oid> parent_entry(git_commit *commit, const char *path) {
    if (git_commit_parentcount(commit) == 0)
        return std::nullopt;
    git_commit *raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit, 0) < 0)
        return std::nullopt;
    git::Commit parent(raw_parent);
    git_tree *raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, parent.get()) < 0)
        return std::nullopt;
    git::Tree tree(raw_tree);
    git_tree_entry *raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path) < 0)
        return std::nullopt;
    git::TreeEntry entry(raw_entry);
    return *git_tree_entry_id(entry.get());
}

} // namespace

Result<Json> history(const fs::path &root, const Record &record, std::uint64_t offset) {
    std::error_code ec;
    if (record.synced_file && fs::symlink_status(root / ".git", ec).type() == fs::file_type::not_found)
        return Json{{"entries", Json::array()}, {"more", false}};
    auto repo = LX_TRY(read_repository(root));
    git_revwalk *raw_walk = nullptr;
    if (git_revwalk_new(&raw_walk, repo.get()) < 0)
        return fail("git_required");
    std::unique_ptr<git_revwalk, WalkFree> walk(raw_walk);
    if (git_revwalk_push_head(walk.get()) < 0)
        return fail("git_required");
    Json entries = Json::array();
    std::uint64_t changes = 0;
    for (std::uint64_t taken = 0; taken < HISTORY_WALK_LIMIT; ++taken) {
        git_oid id;
        int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER)
            break;
        if (rc < 0)
            return fail("git_required");
        auto loaded = git::load_commit(*repo, id);
        if (!loaded)
            return fail("git_required");
        git_tree_entry *raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, loaded->tree.get(), record.path.c_str()) < 0)
            continue;
        git::TreeEntry entry(raw_entry);
        auto before = parent_entry(loaded->commit.get(), record.path.c_str());
        if (before && git_oid_equal(&*before, git_tree_entry_id(entry.get())))
            continue;
        if (++changes <= offset)
            continue;
        const char *summary = git_commit_summary(loaded->commit.get());
        entries.push_back(Json{{"commit", git::oid_text(id)},
                               {"message", summary ? summary : ""},
                               {"timestamp", std::int64_t(git_commit_time(loaded->commit.get()))}});
        if (entries.size() > HISTORY_PAGE)
            break;
    }
    bool more = entries.size() > HISTORY_PAGE;
    if (more)
        entries.erase(entries.end() - 1);
    return Json{{"entries", std::move(entries)}, {"more", more}};
}

Result<std::string> revision(const fs::path &root, const Record &record, std::string_view commit_text) {
    auto repo = LX_TRY(read_repository(root));
    auto id = git::parse_oid(commit_text);
    if (!id)
        return fail("invalid_source");
    auto head = git::head_oid(*repo);
    if (!head)
        return fail("git_required");
    if (!git_oid_equal(&*head, &*id) && git_graph_descendant_of(repo.get(), &*head, &*id) != 1)
        return fail("invalid_source");
    auto loaded = git::load_commit(*repo, *id);
    if (!loaded)
        return fail("invalid_source");
    git_tree_entry *raw_entry = nullptr;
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
        auto repo = LX_TRY(repository(root));
        unsigned int flags = 0;
        if (git_status_file(&flags, repo.get(), record.path.c_str()) < 0)
            return fail("invalid_source");
        if (flags != GIT_STATUS_CURRENT)
            return fail("unsaved_source");
    }
    auto old = LX_TRY(revision(root, record, commit_text));
    auto current = LX_TRY(project::read(root, record.path));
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
