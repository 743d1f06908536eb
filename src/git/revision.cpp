// Files as they stand in a commit.
#include <nlohmann/json.hpp>

#include "git/impl.h"
#include "project/project.h"
#include "support/utf8.h"

namespace git {

// The ordered JSON type keeps "id" ahead of "content". Serialising needs valid UTF-8, which
// blob_text has checked for revisions built by find_revision.
void to_json(nlohmann::ordered_json &json, const Revision &revision) {
    json = nlohmann::ordered_json{{"id", revision.id}, {"content", revision.content}};
}

// The returned pair owns both handles. Each raw pointer starts null and is wrapped before its
// return code is tested, so an early return releases whatever was already acquired.
Result<CommitTree> load_commit(git_repository &repository, const git_oid &id) {
    ::git_commit *commit_raw = nullptr;
    int rc = git_commit_lookup(&commit_raw, &repository, &id);
    Commit commit(commit_raw);
    LX_TRY_VOID(git(rc));
    git_tree *tree_raw = nullptr;
    rc = git_commit_tree(&tree_raw, commit.get());
    Tree tree(tree_raw);
    LX_TRY_VOID(git(rc));
    return CommitTree{std::move(commit), std::move(tree)};
}

// The caller supplies both refusal messages. The limit is inclusive: a blob of exactly
// COMMITTED_LIMIT bytes is still read.
Result<std::string> blob_text(git_repository &repository, const git_oid &id, std::string_view too_large,
                              std::string_view not_utf8) {
    git_blob *blob_raw = nullptr;
    int rc = git_blob_lookup(&blob_raw, &repository, &id);
    Blob blob(blob_raw);
    LX_TRY_VOID(git(rc));
    // The size is known before the content is copied, so an oversized blob costs nothing.
    if (static_cast<std::uint64_t>(git_blob_rawsize(blob.get())) > COMMITTED_LIMIT)
        return fail(std::string(too_large));
    // This view borrows the blob's memory, so the text is copied out before the blob goes. The
    // explicit length keeps any NUL bytes in the content.
    std::string_view bytes(static_cast<const char *>(git_blob_rawcontent(blob.get())),
                           static_cast<size_t>(git_blob_rawsize(blob.get())));
    if (!support::is_utf8(bytes))
        return fail(std::string(not_utf8));
    return std::string(bytes);
}

// An absent path is an empty result, not a failure; a path that exists but isn't a regular file is
// an error.
Result<std::optional<Revision>> find_revision(git_repository &repository, const git_oid &commit_id,
                                              std::string_view path) {
    auto commit = LX_TRY(load_commit(repository, commit_id));
    git_tree_entry *entry_raw = nullptr;
    int rc = git_tree_entry_bypath(&entry_raw, commit.tree.get(), std::string(path).c_str());
    TreeEntry entry(entry_raw);
    // GIT_ENOTFOUND is itself negative, so it must be tested before the general failure check or a
    // missing file would be reported as an error.
    if (rc == GIT_ENOTFOUND)
        return std::optional<Revision>{};
    if (rc < 0)
        return fail(full_error_text(rc));

    // Folders, symbolic links and submodules also resolve to tree entries, and only the first two
    // modes' content is a file's own text.
    auto mode = git_tree_entry_filemode(entry.get());
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE)
        return fail("Unsupported committed file type");

    auto content =
        LX_TRY(blob_text(repository, *git_tree_entry_id(entry.get()),
                         "Committed source exceeds the size limit", "Committed source must be UTF-8"));
    // The id is that of the commit looked in, not of the blob or of the commit that last changed
    // the file.
    return Revision{oid_text(commit_id), std::move(content)};
}

Result<Revision> revision(git_repository &repository, const git_oid &commit, std::string_view path) {
    auto found = LX_TRY(find_revision(repository, commit, path));
    if (!found)
        return fail("Committed source does not exist");
    return std::move(*found);
}

// Without a commit, HEAD is read. When HEAD gives no id, as before the first commit, the result is
// empty, just as for a path HEAD lacks.
Result<std::optional<Revision>> read_revision(git_repository &repository, const fs::path &root,
                                              std::string_view path, std::optional<std::string_view> commit) {
    // Only the path rules matter here; the tree lookup uses the path as given.
    LX_TRY(project::resolve(root, path));
    git_oid id;
    if (commit) {
        id = LX_TRY(parse_oid(*commit));
    } else {
        auto head = head_oid(repository);
        if (!head)
            return std::optional<Revision>{};
        id = *head;
    }
    return find_revision(repository, id, path);
}

Result<std::optional<Revision>> committed_provider_source(const fs::path &root, std::string_view path,
                                                          std::optional<std::string_view> commit) {
    auto repo = LX_TRY(repository(root));
    return read_revision(*repo, root, path, commit);
}

} // namespace git
