// Staging and manual commits on the repository's own index; working files are never written.
#include <set>
#include <system_error>

#include "context/build_info.h"
#include "git/author.h"
#include "git/commands.h"
#include "git/impl.h"
#include "git/sparse_checkout.h"
#include "git/window.h"
#include "support/utf8.h"

namespace git {

namespace {

constexpr unsigned STAGED_BITS = 0x1f;
constexpr unsigned WORKING_BITS = 0x8f80;
constexpr std::string_view BUSY = "Finish the current Git operation first";

Result<Index> open_index(git_repository &repo) {
    return index_to_write(repo);
}

// An in-memory index holding HEAD's tree; empty on a branch without a commit.
Result<Index> head_index(git_repository &repo) {
    git_index *raw = nullptr;
    int rc = git_index_new(&raw);
    Index index(raw);
    LX_TRY_VOID(git(rc));
    if (auto head = head_oid(repo)) {
        auto commit = LX_TRY(load_commit(repo, *head));
        LX_TRY_VOID(git(git_index_read_tree(index.get(), commit.tree.get())));
    }
    return index;
}

Status ensure_idle(git_repository &repo, git_index &index) {
    if (git_index_has_conflicts(&index) || git_repository_state(&repo) != GIT_REPOSITORY_STATE_NONE)
        return fail(std::string(BUSY));
    return {};
}

// Resets the index entry of `path` to HEAD's (zero file-system stamps), or removes it where HEAD has
// none, as git's reset does: an entry that already holds HEAD's content stays as it is, and the
// entry put back keeps the skip-worktree mark of the one it replaces, or is marked where the index
// had none and the sparse checkout leaves the path out, so that its absent file never reads as
// deleted.
Status unstage_path(git_index &index, git_index &head, const std::string &path,
                    const SparseCheckout &checkout) {
    const git_index_entry *current = git_index_get_bypath(&index, path.c_str(), 0);
    if (const git_index_entry *committed = git_index_get_bypath(&head, path.c_str(), 0)) {
        if (current && git_oid_equal(&current->id, &committed->id) && current->mode == committed->mode &&
            !(current->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD))
            return {};
        bool marked =
            current ? current->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE : !checkout.includes(path);
        git_index_entry entry = index_entry(path, committed->id, committed->file_size, committed->mode);
        if (marked)
            entry.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
        return git(git_index_add(&index, &entry));
    }
    if (current)
        return git(git_index_remove_bypath(&index, path.c_str()));
    return {};
}

// Paths git does not stage: outside the sparse checkout, where git stages nothing, or (without one)
// marked skip-worktree. The refusal says how to bring them in.
std::string not_staged(const SparseCheckout &checkout, const std::vector<std::string> &paths) {
    std::string named = "\"" + paths.front() + "\"";
    if (!checkout.on())
        return named +
               " is marked skip-worktree, and git stages nothing there. Clear the mark with `git "
               "update-index --no-skip-worktree " +
               command_word(paths.front()) + "`, then try again.";
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const auto &path : paths)
        if (auto folder = command_word(checkout.widening(path)); seen.insert(folder).second)
            folders.push_back(std::move(folder));
    // A long list is cut: the command stays one the user can run.
    constexpr std::size_t NAMED = 8;
    std::string command = "`git sparse-checkout add";
    for (std::size_t k = 0; k < folders.size() && k < NAMED; ++k)
        command += " " + folders[k];
    command += "`";
    if (folders.size() > NAMED)
        command += " and the other " + std::to_string(folders.size() - NAMED) + " folders";
    if (paths.size() == 1)
        return named +
               " is outside the sparse checkout, where git stages nothing. Add it to the checkout with " +
               command + ", then try again.";
    return named + " and " + std::to_string(paths.size() - 1) +
           " more files are outside the sparse checkout, where git stages nothing. Add them to the checkout "
           "with " +
           command + ", then try again.";
}

bool within_folder(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

Status require(std::initializer_list<const char *> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return fail("operation_disabled");
    return {};
}

} // namespace

Status git_stage(project::Workspace &workspace, std::string_view window, std::string_view path, bool staged) {
    auto w = LX_TRY(window_project_repository(workspace, window));
    auto file = LX_TRY(project::resolve(w.root, path));
    auto index = LX_TRY(open_index(*w.repository));
    auto checkout = SparseCheckout::of(*w.repository);
    std::string name(path);
    if (staged) {
        std::error_code ec;
        auto type = fs::symlink_status(file, ec).type();
        // Staging a file git leaves out would stage its deletion.
        const git_index_entry *entry = git_index_get_bypath(index.get(), name.c_str(), 0);
        if (!checkout.includes(name) || (entry && entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE &&
                                         type == fs::file_type::not_found))
            return fail(not_staged(checkout, {name}));
        if (type == fs::file_type::regular)
            LX_TRY_VOID(git(git_index_add_bypath(index.get(), name.c_str())));
        else
            LX_TRY_VOID(git(git_index_remove_bypath(index.get(), name.c_str())));
        return git(git_index_write(index.get()));
    }
    // Unstaging matches the path literally: the path itself, or everything under it when it names a
    // folder. Handed to libgit2 as a pathspec, "emails/[ab].html" would unstage "emails/a.html".
    auto head = LX_TRY(head_index(*w.repository));
    std::set<std::string> paths;
    for (git_index *from : {index.get(), head.get()}) {
        for (size_t i = 0, n = git_index_entrycount(from); i < n; ++i) {
            const git_index_entry *entry = git_index_get_byindex(from, i);
            if (within_folder(entry->path, name))
                paths.insert(entry->path);
        }
    }
    for (const auto &entry : paths)
        LX_TRY_VOID(unstage_path(*index, *head, entry, checkout));
    return git(git_index_write(index.get()));
}

namespace {

// What staging every change may touch, as git's `add -A` decides it: nothing the sparse checkout
// leaves out, and no file git leaves alone (skip-worktree) whose working file is absent, which
// libgit2 would stage as deleted (both of its walks remove a tracked file that is absent).
struct StageAll {
    git_index *index;
    const SparseCheckout *checkout;
    std::string root;                 // with a trailing "/"
    std::vector<std::string> outside; // new files outside the checkout

    // 0 to stage the path, 1 to leave it.
    static int scope(const char *path, const char *, void *payload) {
        auto &self = *static_cast<StageAll *>(payload);
        const git_index_entry *entry = git_index_get_bypath(self.index, path, 0);
        std::error_code ec;
        if (entry && entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE &&
            fs::symlink_status(self.root + path, ec).type() == fs::file_type::not_found)
            return 1;
        if (self.checkout->includes(path))
            return 0;
        if (!entry)
            self.outside.emplace_back(path);
        return 1;
    }
};

} // namespace

Status git_stage_all(project::Workspace &workspace, std::string_view window, const std::string &root,
                     bool staged) {
    LX_TRY_VOID(require({staged ? "git.bulkStaging.stage" : "git.bulkStaging.unstage"}));
    auto w = LX_TRY(window_repository(workspace, window, root));
    auto index = LX_TRY(open_index(*w.repository));
    LX_TRY_VOID(ensure_idle(*w.repository, *index));
    auto checkout = SparseCheckout::of(*w.repository);
    if (staged) {
        char star[] = "*";
        char *patterns[] = {star};
        git_strarray everything{patterns, 1};
        StageAll scope{index.get(), &checkout, git_repository_workdir(w.repository.get()), {}};
        LX_TRY_VOID(git(git_index_update_all(index.get(), &everything, StageAll::scope, &scope)));
        LX_TRY_VOID(
            git(git_index_add_all(index.get(), &everything, GIT_INDEX_ADD_DEFAULT, StageAll::scope, &scope)));
        // git adds the others and fails; here nothing is staged until they are in the checkout.
        if (!scope.outside.empty())
            return fail(not_staged(checkout, scope.outside));
    } else if (head_oid(*w.repository)) {
        auto head = LX_TRY(head_index(*w.repository));
        std::set<std::string> paths;
        for (git_index *from : {index.get(), head.get()})
            for (size_t i = 0, n = git_index_entrycount(from); i < n; ++i)
                paths.insert(git_index_get_byindex(from, i)->path);
        for (const auto &path : paths)
            LX_TRY_VOID(unstage_path(*index, *head, path, checkout));
    } else {
        LX_TRY_VOID(git(git_index_clear(index.get())));
    }
    return git(git_index_write(index.get()));
}

Status git_stage_folder(project::Workspace &workspace, std::string_view window, const std::string &root,
                        std::string_view path, bool staged) {
    LX_TRY_VOID(require({"git.enabled", "git.staging", "git.changeTree", "git.folderStaging.enabled",
                         staged ? "git.folderStaging.stage" : "git.folderStaging.unstage"}));
    auto w = LX_TRY(window_repository(workspace, window, root));
    LX_TRY(project::resolve(w.root, path));
    std::string prefix = std::string(path) + "/";
    auto index = LX_TRY(open_index(*w.repository));
    LX_TRY_VOID(ensure_idle(*w.repository, *index));

    auto items = LX_TRY(status_items(*w.repository));
    auto checkout = SparseCheckout::of(*w.repository);
    std::vector<std::string> kept, outside;
    for (auto &item : items) {
        if (!support::is_utf8(item.path) || !item.path.starts_with(prefix) ||
            !(item.status & (staged ? WORKING_BITS : STAGED_BITS)))
            continue;
        // As git's `add`: changes outside the sparse checkout stay unstaged, and a new file there
        // fails the command.
        if (staged && !checkout.includes(item.path)) {
            if (item.status & GIT_STATUS_WT_NEW)
                outside.push_back(std::move(item.path));
            continue;
        }
        kept.push_back(std::move(item.path));
    }
    // Every path is checked before anything changes.
    if (!outside.empty())
        return fail(not_staged(checkout, outside));
    for (const auto &changed : kept)
        LX_TRY(project::resolve(w.root, changed));

    Index head;
    if (!staged)
        head = LX_TRY(head_index(*w.repository));
    for (const auto &changed : kept) {
        if (staged) {
            std::error_code ec;
            if (fs::exists(w.root / changed, ec))
                LX_TRY_VOID(git(git_index_add_bypath(index.get(), changed.c_str())));
            else if (git_index_get_bypath(index.get(), changed.c_str(), 0))
                LX_TRY_VOID(git(git_index_remove_bypath(index.get(), changed.c_str())));
        } else {
            LX_TRY_VOID(unstage_path(*index, *head, changed, checkout));
        }
    }
    return git(git_index_write(index.get()));
}

Result<std::string> git_commit(project::Workspace &workspace, std::string_view window,
                               std::string_view message, std::string_view name, std::string_view email) {
    std::string text(trim(message));
    if (text.empty())
        return fail("Provide a commit message");
    auto w = LX_TRY(window_project_repository(workspace, window));
    git_repository &repo = *w.repository;
    if (git_repository_state(&repo) != GIT_REPOSITORY_STATE_NONE)
        return fail(std::string(BUSY));
    auto signature =
        LX_TRY(git_author::signature(repo, name, email, build_info::enabled("git.identitySettings")));
    auto index = LX_TRY(open_index(repo));
    git_oid tree_id;
    LX_TRY_VOID(git(git_index_write_tree(&tree_id, index.get())));
    git_tree *raw_tree = nullptr;
    int rc = git_tree_lookup(&raw_tree, &repo, &tree_id);
    Tree tree(raw_tree);
    LX_TRY_VOID(git(rc));

    std::optional<CommitTree> parent;
    if (auto head = head_oid(repo))
        parent = LX_TRY(load_commit(repo, *head));
    bool unchanged = parent ? git_oid_equal(git_tree_id(parent->tree.get()), &tree_id)
                            : git_tree_entrycount(tree.get()) == 0;
    if (unchanged)
        return fail("There are no staged changes");

    const ::git_commit *parents[] = {parent ? parent->commit.get() : nullptr};
    git_oid id;
    LX_TRY_VOID(git(git_commit_create(&id, &repo, "HEAD", signature.get(), signature.get(), nullptr,
                                      text.c_str(), tree.get(), parent ? 1 : 0, parents)));
    return oid_text(id);
}

Result<StatusView> git_initialize(project::Workspace &workspace, std::string_view window,
                                  const std::optional<std::string> &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto requested = root ? std::optional<fs::path>(*root) : std::nullopt;
    auto selected = LX_TRY(project::selected_for(guard.root(), requested));
    if (auto existing = LX_TRY(optional_repository(selected)))
        return detail(**existing);
    ensure_libgit2();
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_NO_REINIT | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                    GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    options.mode = GIT_REPOSITORY_INIT_SHARED_UMASK;
    options.initial_head = "main";
    git_repository *raw = nullptr;
    int rc = git_repository_init_ext(&raw, selected.c_str(), &options);
    Repository created(raw);
    LX_TRY_VOID(git(rc));
    return detail(*created);
}

Result<WindowRepository> window_repository(project::Workspace &workspace, std::string_view window,
                                           const std::optional<std::string> &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto requested = root ? std::optional<fs::path>(*root) : std::nullopt;
    auto selected = LX_TRY(project::selected_for(guard.root(), requested));
    auto repo = LX_TRY(repository(selected));
    return WindowRepository{std::move(guard), std::move(selected), std::move(repo)};
}

Result<WindowRepository> window_project_repository(project::Workspace &workspace, std::string_view window) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected(guard.root()));
    auto repo = LX_TRY(repository(selected));
    return WindowRepository{std::move(guard), std::move(selected), std::move(repo)};
}

} // namespace git
