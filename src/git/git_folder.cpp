// git's own folders opened once, and the files we keep in them reached only through that descriptor.
#include "git/git_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "git/impl.h"
#include "project/opened_root.h"
#include "project/paths_impl.h"
#include "project/project.h"

namespace git {

// Expects `folder` to lie within `root`, as both callers check, since it skips as many leading
// components as `root` has without comparing them. With root "/w/p" and folder
// "/w/p/.git/worktrees/x" it opens ".git", "worktrees" and "x" in turn, each relative to the one
// before. A folder equal to `root` takes no step and yields `opened` itself.
Result<GitFolder> GitFolder::walk(const fs::path &folder, const fs::path &root, support::Descriptor opened) {
    auto inner = project::components(folder);
    const auto outer = project::components(root).size();
    for (std::size_t k = outer; k < inner.size(); ++k) {
        // Opening ".." would step to the parent, and enough of them would climb above `root`.
        if (inner[k] == "..")
            return fail(project::OUTSIDE);
        // The parent stays open until the step has succeeded; the assignment then replaces it.
        opened = LX_TRY(project::open_step(opened.get(), inner[k], false));
    }
    return GitFolder(std::move(opened), folder);
}

Result<GitFolder> GitFolder::open_path(const fs::path &folder, const fs::path &root) {
    if (!project::path_within(folder, root)) {
        // Not a project path: the folder the repository's ".git" file names, as it stands.
        support::Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid())
            return fail(support::os_error(errno));
        return GitFolder(std::move(opened), folder);
    }
    return walk(folder, root, LX_TRY(project::open_root(root)));
}

Result<GitFolder> GitFolder::open_beneath(const fs::path &folder, const project::OpenedRoot &root) {
    if (!project::path_within(folder, root.path()))
        return open_path(folder, root.path());
    // `walk` consumes the descriptor it is given, so it gets a duplicate and the request's own
    // root stays open.
    return walk(folder, root.path(), LX_TRY(root.duplicate()));
}

Result<GitFolder> GitFolder::open(git_repository &repository, const fs::path &root) {
    return open_path(git_repository_path(&repository), root);
}

// For a linked worktree this is the main repository's git folder, while `open` gives the private
// folder beneath its "worktrees"; in an ordinary repository both are the same.
Result<GitFolder> GitFolder::open_common(git_repository &repository, const fs::path &root) {
    return open_path(git_repository_commondir(&repository), root);
}

Result<GitFolder> GitFolder::open(git_repository &repository, const project::OpenedRoot &root) {
    return open_beneath(git_repository_path(&repository), root);
}

Result<GitFolder> GitFolder::open_common(git_repository &repository, const project::OpenedRoot &root) {
    return open_beneath(git_repository_commondir(&repository), root);
}

Result<GitFolder> GitFolder::duplicate() const {
    // Sets close-on-exec in the same call, which a plain dup would leave off for a child process
    // to inherit.
    support::Descriptor opened(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    if (!opened.valid())
        return fail(support::os_error(errno));
    return GitFolder(std::move(opened), shown_);
}

Result<GitFolder> GitFolder::below(std::string_view relative) const {
    support::Descriptor opened(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    if (!opened.valid())
        return fail(support::os_error(errno));
    // "refs/heads" gives "refs" (start 0, slash 4), then "heads" (start 5, slash taken as the
    // length 10), and start 11 ends the loop. An empty `relative` runs once with an empty step, so
    // the result is this same folder.
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos)
            slash = relative.size();
        std::string step(relative.substr(start, slash - start));
        if (step == "..")
            return fail(project::OUTSIDE);
        // Doubled or trailing slashes give empty steps, which stay in the current folder just as
        // "." does.
        if (!step.empty() && step != ".")
            opened = LX_TRY(project::open_step(opened.get(), step, false));
        start = slash + 1;
    }
    return GitFolder(std::move(opened), shown_ / relative);
}

fs::path GitFolder::handle_path() const {
    return fs::path("/proc/self/fd") / std::to_string(folder_.get());
}

Result<std::optional<std::string>> GitFolder::read(std::string_view name, std::uint64_t limit) const {
    const std::string file_name(name);
    support::Descriptor file(::openat(folder_.get(), file_name.c_str(),
                                      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid()) {
        // Only a missing file counts as absence; every other failure stays an error, so callers
        // can tell the two apart.
        if (errno == ENOENT)
            return std::optional<std::string>{};
        // O_NOFOLLOW makes the open fail with ELOOP when `name` itself is a symbolic link.
        if (errno == ELOOP)
            return fail(project::SYMBOLIC_LINK);
        return fail(support::os_error(errno));
    }
    struct stat info;
    // Asked of the open descriptor, so type and size belong to the very file that is read, even if
    // the name is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0)
        return fail(support::os_error(errno));
    // Non-blocking above, so a FIFO put in its place is refused here instead of waited on.
    if (!S_ISREG(info.st_mode))
        return fail("File does not exist");
    return std::optional(
        LX_TRY(support::read_bounded(file.get(), static_cast<std::uint64_t>(info.st_size), limit)));
}

Status GitFolder::write(std::string_view name, std::string_view bytes, bool replace) const {
    return project::write_at(folder_.get(), shown_, std::string(name), bytes, replace);
}

Status GitFolder::remove(std::string_view name) const {
    if (::unlinkat(folder_.get(), std::string(name).c_str(), 0) != 0)
        return fail(support::os_error(errno));
    return {};
}

Result<GitLock> GitLock::take(const GitFolder &folder, std::string_view name) {
    // Duplicated before the lock file is created, so a failure here leaves no lock behind.
    support::Descriptor held(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
    if (!held.valid())
        return fail(support::os_error(errno));
    std::string lock = std::string(name) + ".lock";
    // O_EXCL makes the existence check and the creation one atomic step. On EEXIST no GitLock is
    // built, so no destructor can remove the other holder's file.
    support::Descriptor file(
        ::openat(held.get(), lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file.valid())
        return fail(support::os_error(errno));
    return GitLock(std::move(held), std::move(file), std::move(lock));
}

// An empty name marks a lock already released, committed or moved from. Unlinking then could
// delete a lock that another process has since made under the same name.
void GitLock::release() {
    if (!name_.empty())
        ::unlinkat(folder_.get(), name_.c_str(), 0);
    name_.clear();
    file_ = support::Descriptor();
}

// The target is untouched until the rename, so readers see either the old content or all of
// `bytes`. On an earlier failure the name stays set, and the destructor removes the lock file.
Status GitLock::commit(std::string_view bytes) {
    if (name_.empty() || !file_.valid())
        return fail(support::os_error(EBADF));
    LX_TRY_VOID(support::write_all(file_.get(), bytes));
    // Closed before the rename because some file systems report a failed write only at close.
    LX_TRY_VOID(file_.close());
    // "config.lock" less its five-character suffix gives "config".
    const std::string target = name_.substr(0, name_.size() - std::string_view(".lock").size());
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), target.c_str()) != 0)
        return fail(support::os_error(errno));
    // The lock file now bears the target's name, so `release` has nothing left to unlink.
    name_.clear();
    return {};
}

} // namespace git
