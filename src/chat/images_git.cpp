// Where a chat image's file sits in Git.
#include "chat/images.h"
#include "git/impl.h"
#include "support/utf8.h"

namespace chat_images {

Result<std::optional<GitPoint>> git_point(const fs::path &path) {
    git::ensure_libgit2();
    git_buf found = GIT_BUF_INIT;
    const fs::path folder = path.parent_path();
    if (git_repository_discover(&found, folder.c_str(), 0, nullptr) != 0) {
        git_buf_dispose(&found);
        git_error_clear();
        return std::nullopt;
    }
    bool unopened = false;
    auto opened = git::open_handle(found.ptr, nullptr, &unopened);
    git_buf_dispose(&found);
    // A repository that cannot be opened is none to commit into; one whose objects libgit2 would
    // write in a form the repository does not use is refused, before anything is written there.
    if (!opened && unopened)
        return std::nullopt;
    std::shared_ptr<git_repository> repository(LX_TRY(std::move(opened)).release(), git_repository_free);
    git_repository *raw = repository.get();
    const char *workdir = git_repository_workdir(raw);
    if (!workdir)
        return std::nullopt;
    std::error_code error;
    const fs::path work = fs::canonical(workdir, error);
    if (error)
        return std::nullopt;
    const fs::path relative = path.lexically_relative(work);
    if (relative.empty() || relative == "." || *relative.begin() == ".." || relative.is_absolute())
        return std::nullopt;
    git_reference *head_raw = nullptr;
    if (git_reference_lookup(&head_raw, raw, "HEAD") != 0)
        return std::nullopt;
    git::Reference head(head_raw);
    if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC)
        return std::nullopt;
    const char *target = git_reference_symbolic_target(head.get());
    if (!target)
        return std::nullopt;
    return GitPoint{relative.generic_string(), std::move(repository), target};
}

} // namespace chat_images

namespace chat_images {

namespace {

using git::Blob;
using git::Commit;
using git::Index;
using git::Reference;
using git::Transaction;
using git::Tree;
using git::TreeEntry;
using Signature = std::unique_ptr<git_signature, git::Deleter<git_signature_free>>;

// HEAD's commit and its tree; none on an unborn branch.
std::optional<std::pair<Commit, Tree>> head_tree(git_repository *repository) {
    git_oid head;
    if (git_reference_name_to_id(&head, repository, "HEAD") != 0)
        return std::nullopt;
    git_commit *commit = nullptr;
    if (git_commit_lookup(&commit, repository, &head) != 0)
        return std::nullopt;
    Commit owned(commit);
    git_tree *tree = nullptr;
    if (git_commit_tree(&tree, commit) != 0)
        return std::nullopt;
    return std::make_pair(std::move(owned), Tree(tree));
}

} // namespace

std::optional<std::string> git_head(const fs::path &path) {
    auto point = git_point(path);
    return point && *point ? std::optional((*point)->head) : std::nullopt;
}

bool recoverable(const fs::path &path, std::string_view bytes) {
    auto found = git_point(path);
    if (!found || !*found)
        return false;
    auto &point = *found;
    auto head = head_tree(point->repository.get());
    if (!head)
        return false;
    git_tree_entry *raw = nullptr;
    if (git_tree_entry_bypath(&raw, head->second.get(), point->relative.c_str()) != 0)
        return false;
    TreeEntry entry(raw);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB)
        return false;
    git_blob *blob = nullptr;
    if (git_blob_lookup(&blob, point->repository.get(), git_tree_entry_id(entry.get())) != 0)
        return false;
    Blob owned(blob);
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blob));
    return size == bytes.size() &&
           std::string_view(static_cast<const char *>(git_blob_rawcontent(blob)), size) == bytes;
}

Result<std::optional<std::string>> commit_image(const fs::path &path, std::string_view bytes,
                                                std::string_view message,
                                                std::optional<std::string> *index_warning) {
    LX_TRY_VOID(require("commits"));
    auto point = LX_TRY(git_point(path));
    if (!point)
        return std::optional<std::string>();
    git_repository *repository = point->repository.get();
    if (git_repository_state(repository) != GIT_REPOSITORY_STATE_NONE)
        return fail("Finish the current Git operation first");
    // The commit would stand with the index behind it for good where libgit2 cannot write the index
    // (a sparse or split one): refused before it is made.
    LX_TRY_VOID(git::writable_index(*repository));
    // A branch switch killed part way leaves HEAD and the index on two branches: ended first, or the
    // commit refused naming its record.
    if (const char *workdir = git_repository_workdir(repository))
        LX_TRY_VOID(git::recover_switch(*repository, fs::path(workdir).parent_path()));
    git_signature *raw_signature = nullptr;
    if (git_signature_default(&raw_signature, repository) != 0)
        return fail("chat_git_identity");
    Signature signature(raw_signature);

    // HEAD and its branch stay locked from before HEAD is read until the branch has moved.
    git_transaction *raw_transaction = nullptr;
    LX_TRY_VOID(git::git(git_transaction_new(&raw_transaction, repository)));
    Transaction transaction(raw_transaction);
    LX_TRY_VOID(git::git(git_transaction_lock_ref(raw_transaction, "HEAD")));
    LX_TRY_VOID(git::git(git_transaction_lock_ref(raw_transaction, point->head.c_str())));
    {
        git_reference *raw_head = nullptr;
        if (git_reference_lookup(&raw_head, repository, "HEAD") != 0)
            return fail("chat_git_changed");
        Reference head(raw_head);
        const char *target = git_reference_type(raw_head) == GIT_REFERENCE_SYMBOLIC
                                 ? git_reference_symbolic_target(raw_head)
                                 : nullptr;
        if (!target || point->head != target)
            return fail("chat_git_changed");
    }
    auto parent = head_tree(repository);

    git_index *raw_index = nullptr;
    LX_TRY_VOID(git::git(git_index_new(&raw_index)));
    Index index(raw_index);
    if (parent)
        LX_TRY_VOID(git::git(git_index_read_tree(raw_index, parent->second.get())));
    // Found by its folder, the image is in the repository that holds it, but for a submodule whose
    // folder holds no repository: its gitlink would give way to the image.
    LX_TRY_VOID(
        git::outside_nested(*repository, *raw_index, git_repository_workdir(repository), point->relative));
    std::uint32_t mode = GIT_FILEMODE_BLOB;
    if (const git_index_entry *existing = git_index_get_bypath(raw_index, point->relative.c_str(), 0))
        mode = existing->mode;

    git_oid blob;
    LX_TRY_VOID(git::git(git_blob_create_from_buffer(&blob, repository, bytes.data(), bytes.size())));
    if (!support::is_utf8(point->relative))
        return fail("chat_image_read");
    const git::StagedEntry staged{point->relative, blob, static_cast<std::uint32_t>(bytes.size()), mode};
    git_index_entry entry = staged.entry();
    LX_TRY_VOID(git::git(git_index_add(raw_index, &entry)));
    git_oid tree_id;
    LX_TRY_VOID(git::git(git_index_write_tree_to(&tree_id, raw_index, repository)));
    if (parent && git_oid_equal(&tree_id, git_tree_id(parent->second.get())))
        return std::optional<std::string>();

    git_tree *raw_tree = nullptr;
    LX_TRY_VOID(git::git(git_tree_lookup(&raw_tree, repository, &tree_id)));
    Tree tree(raw_tree);
    const std::string text(message);
    const git_commit *parents[] = {parent ? parent->first.get() : nullptr};
    git_oid commit;
    LX_TRY_VOID(git::git(git_commit_create(&commit, repository, nullptr, signature.get(), signature.get(),
                                           nullptr, text.c_str(), raw_tree, parent ? 1 : 0, parents)));
    LX_TRY_VOID(git::git(git_transaction_set_target(raw_transaction, point->head.c_str(), &commit,
                                                    signature.get(), text.c_str())));
    LX_TRY_VOID(git::git(git_transaction_commit(raw_transaction)));

    // Only this path's entry of the repository's own index changes; without it the next ordinary
    // commit would take the old image back. The commit stands whatever happens here.
    if (auto indexed = git::update_scoped_index(*repository, {staged}); !indexed && index_warning)
        *index_warning = indexed.error();
    return std::optional<std::string>(git::oid_text(commit));
}

} // namespace chat_images
