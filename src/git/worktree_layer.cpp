// The worktree's own settings layered into a handle's configuration (worktree_layer.h).
#include "git/worktree_layer.h"

#include <fcntl.h>
#include <git2/sys/config.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "git/git_folder.h"
#include "git/impl.h"
#include "project/held_files.h"

namespace git {

namespace {

constexpr const char *WORKTREE_FILE = "config.worktree";
// Above the repository's own file; libgit2 puts nothing of its own there.
constexpr git_config_level_t WORKTREE_LEVEL = GIT_CONFIG_LEVEL_APP;

// The settings read once, shared by the layer and every snapshot taken of it.
struct SharedSettings {
    Config settings;
    std::atomic<int> holders{1};
};

// libgit2 hands back the backend it was given: the struct begins with it.
struct WorktreeBackend {
    git_config_backend backend;
    SharedSettings *shared;
};

WorktreeBackend &layer_of(git_config_backend *backend) {
    return *reinterpret_cast<WorktreeBackend *>(backend);
}

int refuse_write(git_config_backend *) {
    git_error_set_str(GIT_ERROR_CONFIG, "the worktree's settings are read-only here");
    return -1;
}

git_config_backend *new_layer(SharedSettings *shared);

int open_worktree_layer(git_config_backend *, git_config_level_t, const git_repository *) {
    return 0;
}

int layer_get(git_config_backend *backend, const char *key, git_config_entry **out) {
    int rc = git_config_get_entry(out, layer_of(backend).shared->settings.get(), key);
    if (rc == GIT_ENOTFOUND)
        git_error_clear(); // the levels below answer
    else if (rc == 0 && *out)
        (*out)->level = WORKTREE_LEVEL;
    return rc;
}

int layer_iterator(git_config_iterator **out, git_config_backend *backend) {
    return git_config_iterator_new(out, layer_of(backend).shared->settings.get());
}

int layer_snapshot(git_config_backend **out, git_config_backend *backend) {
    SharedSettings *shared = layer_of(backend).shared;
    ++shared->holders;
    *out = new_layer(shared);
    return 0;
}

void free_layer(git_config_backend *backend) {
    SharedSettings *shared = layer_of(backend).shared;
    delete &layer_of(backend);
    if (--shared->holders == 0)
        delete shared;
}

git_config_backend *new_layer(SharedSettings *shared) {
    auto *layer = new WorktreeBackend{};
    git_config_init_backend(&layer->backend, GIT_CONFIG_BACKEND_VERSION);
    // Writes pass over a read-only level to the repository's own file.
    layer->backend.readonly = 1;
    layer->backend.open = open_worktree_layer;
    layer->backend.get = layer_get;
    layer->backend.set = [](git_config_backend *b, const char *, const char *) { return refuse_write(b); };
    layer->backend.set_multivar = [](git_config_backend *b, const char *, const char *, const char *) {
        return refuse_write(b);
    };
    layer->backend.del = [](git_config_backend *b, const char *) { return refuse_write(b); };
    layer->backend.del_multivar = [](git_config_backend *b, const char *, const char *) { return refuse_write(b); };
    layer->backend.iterator = layer_iterator;
    layer->backend.snapshot = layer_snapshot;
    layer->backend.lock = refuse_write;
    layer->backend.unlock = [](git_config_backend *b, int) { return refuse_write(b); };
    layer->backend.free = free_layer;
    layer->shared = shared;
    return &layer->backend;
}

bool same_inode(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The worktree's settings as libgit2 parses a repository's configuration file, read from the file
// held open beneath the git folder; none where there is no such file. Its conditional includes
// ("includeIf", on the git folder's place or the branch checked out) are weighed against
// `repository`, as git weighs them: a file read without one takes none of them.
Result<std::optional<Config>> read_worktree_settings(git_repository &repository, const GitFolder &folder) {
    support::Descriptor file(
        ::openat(folder.fd(), WORKTREE_FILE, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT)
            return std::optional<Config>{};
        if (errno == ELOOP)
            return fail(project::SYMBOLIC_LINK);
        return fail(support::os_error(errno));
    }
    struct stat held {};
    if (::fstat(file.get(), &held) != 0)
        return fail(support::os_error(errno));
    if (!S_ISREG(held.st_mode))
        return fail(support::os_error(EISDIR));
    // libgit2 parses only a file it opens by name, its includes named from that file's folder: the
    // name is taken through the held folder, and what it read checked to be the file held open.
    git_config *raw = nullptr;
    LX_TRY_VOID(git(git_config_new(&raw)));
    Config ondisk(raw);
    LX_TRY_VOID(git(git_config_add_file_ondisk(ondisk.get(), (folder.handle_path() / WORKTREE_FILE).c_str(),
                                               GIT_CONFIG_LEVEL_LOCAL, &repository, 0)));
    git_config *raw_snapshot = nullptr;
    int rc = git_config_snapshot(&raw_snapshot, ondisk.get());
    Config settings(raw_snapshot);
    LX_TRY_VOID(git(rc));
    struct stat now {};
    if (::fstatat(folder.fd(), WORKTREE_FILE, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(held, now))
        return fail("File changed while it was read");
    return std::optional(std::move(settings));
}

} // namespace

Status layer_worktree_settings(git_repository &repository, const std::filesystem::path &root) {
    git_config *raw = nullptr;
    LX_TRY_VOID(git(git_repository_config(&raw, &repository)));
    Config config(raw);
    if (holds_worktree_layer(*config))
        return {};
    int on = 0;
    if (git_config_get_bool(&on, config.get(), "extensions.worktreeconfig") < 0) {
        git_error_clear();
        return {};
    }
    if (!on)
        return {};
    auto folder = LX_TRY(GitFolder::open(repository, root));
    auto settings = LX_TRY(read_worktree_settings(repository, folder));
    if (!settings)
        return {};
    auto *shared = new SharedSettings{std::move(*settings)};
    git_config_backend *layer = new_layer(shared);
    if (int rc = git_config_add_backend(config.get(), layer, WORKTREE_LEVEL, &repository, 0); rc < 0) {
        layer->free(layer);
        return git(rc);
    }
    return {};
}

bool holds_worktree_layer(const git_config &config) {
    git_config *raw = nullptr;
    if (git_config_open_level(&raw, &config, WORKTREE_LEVEL) < 0) {
        git_error_clear();
        return false;
    }
    git_config_free(raw);
    return true;
}

} // namespace git
