// Opening a project's repository: the project folder must be the repository's working-tree root.
#include <git2/sys/repository.h>

#include <system_error>

#include "git/config_matching.h"
#include "git/config_view.h"
#include "git/impl.h"
#include "git/plain_repository.h"
#include "git/sparse_checkout.h"
#include "git/worktree_layer.h"

namespace git {

namespace {

constexpr std::string_view NOT_WORKTREE_ROOT = "Open the Git worktree root";
constexpr std::string_view LINKED_GIT_FOLDER = "Symbolic links are outside the project file scope";

bool same_folder_on_disk(const fs::path &a, const fs::path &b) {
    std::error_code ec;
    auto ca = fs::canonical(a, ec);
    if (ec)
        return false;
    auto cb = fs::canonical(b, ec);
    return !ec && path_components(ca) == path_components(cb);
}

// A linked worktree moved by hand (`mv`, not `git worktree move`): its git folder still names the
// old place, which libgit2 takes for the working tree. git takes the folder whose ".git" file led it
// to that git folder, unless the configuration names a working tree of its own; so do we.
void moved_worktree_at(git_repository &repo, const fs::path &root) {
    const char *workdir = git_repository_workdir(&repo);
    if (!git_repository_is_worktree(&repo) || !workdir || same_folder_on_disk(workdir, root))
        return;
    auto named = pointer_line(root / ".git", "gitdir: ");
    if (!named || !same_folder_on_disk(fs::path(*named).is_relative() ? root / *named : fs::path(*named),
                                       git_repository_path(&repo)))
        return;
    auto config = config_snapshot(repo);
    if (!config ||
        WorktreeLayered(*config, worktree_settings(*config, git_folder(repo))).text("core.worktree"))
        return;
    if (git_repository_set_workdir(&repo, root.c_str(), 0) < 0)
        git_error_clear();
}

} // namespace

std::vector<std::string> path_components(const fs::path &path) {
    std::vector<std::string> parts;
    for (const auto &part : path)
        if (!part.empty())
            parts.push_back(part.native());
    return parts;
}

Result<Repository> repository(const fs::path &root) {
    ensure_libgit2();
    // libgit2 would follow a linked ".git" anywhere; the journal, the index and the configuration
    // written through it would then land outside the project, which no other file write may do.
    std::error_code ec;
    if (fs::symlink_status(root / ".git", ec).type() == fs::file_type::symlink)
        return fail(std::string(LINKED_GIT_FOLDER));

    auto repo = LX_TRY(open_repository(root));
    const char *workdir = git_repository_workdir(repo.get());
    if (!workdir)
        return fail(std::string(NOT_WORKTREE_ROOT));
    fs::path canonical = fs::canonical(workdir, ec);
    if (ec)
        return fail(std::string(NOT_WORKTREE_ROOT));
    if (path_components(canonical) != path_components(root))
        return fail(std::string(NOT_WORKTREE_ROOT));
    return repo;
}

Result<Repository> open_repository(const fs::path &root) {
    auto repo = LX_TRY(open_handle(root));
    moved_worktree_at(*repo, root);
    return repo;
}

namespace {

// libgit2 1.5.1 loads a repository's object database on its first use, and when that load fails (the
// objects folder gone, or the folder at the repository's path exchanged for another since the open)
// it keeps the database it made, owned by nobody: a leak on every such call. Loaded here instead,
// where a failure frees what was made, the handle's first use finds it in place. Objects written
// through it are synced all the same: fsync of git's folder is switched on process-wide.
Status load_object_database(git_repository &repo) {
    git_buf folder = {};
    if (git_repository_item_path(&folder, &repo, GIT_REPOSITORY_ITEM_OBJECTS) < 0)
        return fail(opening_error());
    git_odb *raw = nullptr;
    const int rc = git_odb_open(&raw, folder.ptr);
    git_buf_dispose(&folder);
    if (rc < 0)
        return fail(opening_error());
    Odb odb(raw);
    return git(git_repository_set_odb(&repo, odb.get()));
}

// libgit2 1.5.1 reads a repository's settings again from its files whenever they look changed, and
// its line-end filter takes a failed read (a file rewritten in place, or the folder at the
// repository's path exchanged meanwhile) for settings it has none of: it writes every line of a
// working file with a carriage return, and strips those of a file it stages. The settings are read
// once here, where a failure refuses the handle, and the handle keeps that reading, as each of
// git's commands reads them once.
Status pin_configuration(git_repository &repo) {
    git_config *raw = nullptr;
    if (git_repository_config_snapshot(&raw, &repo) < 0)
        return fail(opening_error());
    Config snapshot(raw);
    return git(git_repository_set_config(&repo, snapshot.get()));
}

// What every handle passes before anything reads or writes through it.
Result<Repository> checked(Repository repo, const Verdicts *like) {
    LX_TRY_VOID(load_object_database(*repo));
    LX_TRY_VOID(pin_configuration(*repo));
    if (like && like->commondir == git_repository_commondir(repo.get())) {
        if (like->remote)
            LX_TRY_VOID(report_missing_objects(*repo, *like->remote));
        return repo;
    }
    LX_TRY_VOID(readable_format(*repo));
    LX_TRY_VOID(report_missing_objects(*repo));
    return repo;
}

} // namespace

Verdicts verdicts(git_repository &repository) {
    return {git_repository_commondir(&repository), reported_remote(repository)};
}

// libgit2 reads the configuration through config_matching.cpp's iterations from here on: it checks a
// repository's extensions by a pattern over every setting, and later its submodules and URL rewrites.
Result<Repository> open_handle(const fs::path &path, const Verdicts *like, bool *unopened) {
    ensure_libgit2();
    LX_TRY_VOID(config_matching_required());
    git_repository *raw = nullptr;
    int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    Repository repo(raw);
    if (unopened)
        *unopened = rc < 0;
    if (rc < 0)
        return fail(opening_error());
    LX_TRY_VOID(layer_worktree_settings(*repo, path));
    return checked(std::move(repo), like);
}

Result<Repository> open_checkout_handle(git_repository &like, const fs::path &root) {
    ensure_libgit2();
    LX_TRY_VOID(config_matching_required());
    git_repository *raw = nullptr;
    int rc = git_repository_open_ext(&raw, git_repository_path(&like),
                                     GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr);
    Repository repo(raw);
    if (rc < 0)
        return fail(opening_error());
    LX_TRY_VOID(layer_worktree_settings(*repo, root));
    auto lent = verdicts(like);
    return checked(std::move(repo), &lent);
}

Result<Repository> init_handle(const fs::path &path, git_repository_init_options options) {
    ensure_libgit2();
    LX_TRY_VOID(config_matching_required());
    // libgit2 would rewrite the configuration of a repository already there (its format version
    // among it) before anyone could ask what it is.
    options.flags |= GIT_REPOSITORY_INIT_NO_REINIT;
    git_repository *raw = nullptr;
    int rc = git_repository_init_ext(&raw, path.c_str(), &options);
    Repository repo(raw);
    LX_TRY_VOID(git(rc));
    return checked(std::move(repo), nullptr);
}

Result<Repository> clone_handle(const std::string &url, const fs::path &path) {
    ensure_libgit2();
    LX_TRY_VOID(config_matching_required());
    git_repository *raw = nullptr;
    // libgit2 reads the URL rewrites ("url.*.insteadOf") here through config_matching.cpp.
    int rc = git_clone(&raw, url.c_str(), path.c_str(), nullptr);
    Repository repo(raw);
    LX_TRY_VOID(git(rc));
    return checked(std::move(repo), nullptr);
}

Result<std::optional<Repository>> optional_repository(const fs::path &root) {
    std::error_code ec;
    auto present = fs::status(root / ".git", ec);
    if (ec || !fs::exists(present))
        return std::optional<Repository>{};
    return std::optional<Repository>(LX_TRY(repository(root)));
}

std::optional<git_oid> head_oid(git_repository &repository) {
    git_reference *raw = nullptr;
    if (git_repository_head(&raw, &repository) < 0)
        return std::nullopt;
    Reference head(raw);
    const git_oid *target = git_reference_target(head.get());
    if (!target)
        return std::nullopt;
    return *target;
}

std::optional<std::string> current_head(git_repository &repository) {
    if (auto id = head_oid(repository))
        return oid_text(*id);
    return std::nullopt;
}

fs::path git_folder(git_repository &repository) {
    return fs::path(git_repository_path(&repository));
}

} // namespace git
