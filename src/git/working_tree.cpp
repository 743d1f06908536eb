// The working tree reached through folders opened once (working_tree.h).
#include "git/working_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "project/held_files.h"
#include "project/paths_impl.h"

namespace git {

// Reaches items of the project folder from descriptors held open, one path component per step, so
// a link put in place of a folder is refused instead of followed. A path is cut at its last slash
// and the part above is resolved first, down to the empty path, which stands for the root. The
// tree remembers each folder's identity and keeps a limited number of descriptors open, so a
// folder closed in between is checked when it is opened again. Removals go through the same tree
// and hold on to one folder while successive items lie in it.
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The root is stored apart from the remembered folders, so it is neither closed to make room nor
// forgotten.
WorkingTree::WorkingTree(project::OpenedRoot opening, support::Descriptor root)
    : opening_(std::move(opening)), root_(std::make_shared<const support::Descriptor>(std::move(root))) {}

Result<WorkingTree> WorkingTree::open(const std::filesystem::path &root) {
    return open(LX_TRY(project::OpenedRoot::open(root)));
}

Result<WorkingTree> WorkingTree::open(const project::OpenedRoot &root) {
    auto descriptor = LX_TRY(root.duplicate());
    return WorkingTree(LX_TRY(root.copy()), std::move(descriptor));
}

std::string WorkingTree::changed_text(std::string_view path) {
    return "\"" + std::string(path) + "\" changed while the branch switch ran";
}

namespace {
namespace tree_steps {

// Why one step into a folder failed: a link or another item on the way, or nothing there.
enum class StepFailure { Missing, NotFolder, Link, Other };

// The errno of the failed open doesn't reliably tell a link from a plain file, so the name is
// looked at again without following it. That look comes later than the open: an item gone by then
// counts as missing, and one that is now a folder ends as Other.
StepFailure step_failure(int parent, const std::string &name, int error) {
    if (error == ENOENT)
        return StepFailure::Missing;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return StepFailure::Link;
        if (!S_ISDIR(st.st_mode))
            return StepFailure::NotFolder;
    } else if (errno == ENOENT) {
        return StepFailure::Missing;
    }
    return StepFailure::Other;
}

// `error` must be the errno of the open itself; it is used only for Other.
std::string step_error(StepFailure failure, int error) {
    switch (failure) {
    case StepFailure::Missing:
        return "File does not exist";
    case StepFailure::Link:
        return project::SYMBOLIC_LINK;
    case StepFailure::NotFolder:
        return support::os_error(ENOTDIR);
    case StepFailure::Other:
        break;
    }
    return support::os_error(error);
}

// O_NOFOLLOW guards only the last component, so `name` must be a single component without a slash.
int open_below(int parent, const std::string &name) {
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace tree_steps
} // namespace

// A folder dropped from the kept list can still be open because a caller holds it; it is then
// found here and kept again.
std::optional<WorkingTree::Folder> WorkingTree::open_already(std::string_view path) {
    if (path.empty())
        return root_;
    auto known = known_.find(path);
    if (known == known_.end())
        return std::nullopt;
    Shared descriptor = known->second.open.lock();
    if (!descriptor)
        return std::nullopt;
    keep(known->second, descriptor);
    return Folder(std::move(descriptor));
}

// Newest use stands in front and the folders at the back are let go first. Letting go closes a
// descriptor only when no caller shares it, and the entry in `known_` stays, with its identity.
// The list points into map entries, which don't move as others come and go.
void WorkingTree::keep(Known &known, const Shared &descriptor) {
    if (known.is_kept) {
        known.kept->second = descriptor;
        kept_.splice(kept_.begin(), kept_, known.kept);
        return;
    }
    kept_.emplace_front(&known, descriptor);
    known.kept = kept_.begin();
    known.is_kept = true;
    while (kept_.size() > OPEN_FOLDERS) {
        kept_.back().first->is_kept = false;
        kept_.pop_back();
    }
}

Result<WorkingTree::Folder> WorkingTree::hold(std::string_view path, support::Descriptor descriptor) {
    struct stat st {};
    // The identity is taken from the descriptor, not the path, so it describes the very folder
    // that was opened.
    if (::fstat(descriptor.get(), &st) != 0)
        return fail(support::os_error(errno));
    auto [known, added] = known_.try_emplace(std::string(path));
    // Opened again after it was closed: it must still be the folder the switch found there, or a
    // look made in one folder would carry a write into another.
    if (!added && known->second.identity != Identity::of(st))
        return fail(changed_text(path));
    known->second.identity = Identity::of(st);
    auto shared = std::make_shared<const support::Descriptor>(std::move(descriptor));
    known->second.open = shared;
    keep(known->second, shared);
    return Folder(std::move(shared));
}

// For "a/b/c" this asks for "a/b", then "a", then the root, stopping at the first one still open.
// `parent` keeps its descriptor alive even if the list drops it meanwhile.
Result<WorkingTree::Folder> WorkingTree::folder(std::string_view path) {
    if (auto open = open_already(path))
        return *open;
    auto [above, name] = split_path(path);
    Folder parent = LX_TRY(folder(above));
    std::string step(name);
    int fd = tree_steps::open_below(parent, step);
    if (fd < 0) {
        // Saved at once, since the look in step_failure may overwrite errno.
        int error = errno;
        return fail(tree_steps::step_error(tree_steps::step_failure(parent, step, error), error));
    }
    return hold(path, support::Descriptor(fd));
}

// `made` receives only the folders created here, outermost first, and keeps them when a later step
// fails.
Result<WorkingTree::Folder> WorkingTree::make_folders(std::string_view path, std::vector<std::string> &made) {
    if (auto open = open_already(path))
        return *open;
    auto [above, name] = split_path(path);
    Folder parent = LX_TRY(make_folders(above, made));
    std::string step(name);
    // The first pass usually creates the folder and the second opens it. Going through the open
    // again also checks a folder someone else created in between (EEXIST).
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = tree_steps::open_below(parent, step);
        if (fd >= 0)
            return hold(path, support::Descriptor(fd));
        int error = errno;
        auto failure = tree_steps::step_failure(parent, step, error);
        if (failure != tree_steps::StepFailure::Missing)
            return fail(tree_steps::step_error(failure, error));
        // A folder found here before and gone since was taken away under the switch.
        if (known_.contains(path))
            return fail(changed_text(path));
        if (::mkdirat(parent, step.c_str(), 0777) == 0)
            made.emplace_back(path);
        else if (errno != EEXIST)
            return fail(support::os_error(errno));
    }
    return fail(support::os_error(ENOENT));
}

void WorkingTree::forget(std::string_view path) {
    if (path.empty())
        return;
    auto drop = [this](std::map<std::string, Known, std::less<>>::iterator it) {
        // The list entry goes first, as its iterator is stored in the map entry erased next.
        if (it->second.is_kept)
            kept_.erase(it->second.kept);
        return known_.erase(it);
    };
    if (auto it = known_.find(path); it != known_.end())
        drop(it);
    // The slash keeps "ab" when "a" is forgotten. The search starts afresh because a name such as
    // "a-b" sorts between "a" and "a/x".
    std::string prefix = std::string(path) + "/";
    for (auto it = known_.lower_bound(prefix); it != known_.end() && it->first.starts_with(prefix);)
        it = drop(it);
}

// Walks down from the root rather than recursing, so that it can name the item in the way: for
// "a/b/c" with a file at "a/b", the blocker is "a/b". A missing folder on the way is no error.
Result<WorkingTree::Look> WorkingTree::look(std::string_view path) {
    Look out;
    auto [above, name] = split_path(path);
    // The folders on the way, outermost first.
    Folder parent = root_;
    for (std::size_t start = 0; start < above.size();) {
        auto slash = above.find('/', start);
        if (slash == std::string_view::npos)
            slash = above.size();
        std::string_view next = above.substr(0, slash);
        if (auto open = open_already(next)) {
            parent = std::move(*open);
        } else {
            std::string step(above.substr(start, slash - start));
            int fd = tree_steps::open_below(parent, step);
            if (fd < 0) {
                int error = errno;
                switch (tree_steps::step_failure(parent, step, error)) {
                case tree_steps::StepFailure::Missing:
                    return out;
                case tree_steps::StepFailure::Link:
                case tree_steps::StepFailure::NotFolder:
                    out.kind = Look::Blocked;
                    out.blocker = std::string(next);
                    return out;
                case tree_steps::StepFailure::Other:
                    return fail(support::os_error(error));
                }
            }
            parent = LX_TRY(hold(next, support::Descriptor(fd)));
        }
        start = slash + 1;
    }
    // A link at the end of the path is found as the link itself.
    if (::fstatat(parent, std::string(name).c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return out;
        return fail(support::os_error(errno));
    }
    out.kind = Look::Found;
    return out;
}

Result<std::string> WorkingTree::read(std::string_view path, std::uint64_t limit) {
    auto [above, name] = split_path(path);
    Folder parent = LX_TRY(folder(above));
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; what isn't a regular file
    // is turned away below.
    support::Descriptor file(::openat(parent, std::string(name).c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid())
        return fail(errno == ELOOP ? std::string(project::SYMBOLIC_LINK) : support::os_error(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(support::os_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail("File does not exist");
    return support::read_bounded(file.get(), static_cast<std::uint64_t>(st.st_size), limit);
}

Result<std::string> WorkingTree::read_link(std::string_view path) {
    auto [above, name] = split_path(path);
    Folder parent = LX_TRY(folder(above));
    std::string leaf(name);
    for (std::size_t size = 256;; size *= 2) {
        std::string target(size, '\0');
        ssize_t n = ::readlinkat(parent, leaf.c_str(), target.data(), target.size());
        if (n < 0)
            return fail(support::os_error(errno));
        // readlinkat cuts a long target without an error, so a full buffer may hold only part of
        // it and a larger one is tried.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        if (size > (1u << 20))
            return fail(support::os_error(ENAMETOOLONG));
    }
}

Result<project::Removal> TreeRemovals::remove(std::string_view above, const std::string &name,
                                              const project::NotedItem &noted, bool contents) {
    leave(above.empty() ? name : std::string(above) + "/" + name);
    if (!removal_ || above_ != above) {
        // The removal works on the raw descriptor of `folder_`, so it ends before that folder is
        // replaced. If opening the next folder fails, the empty `removal_` makes the following
        // call open afresh.
        removal_.reset();
        folder_ = LX_TRY(tree_.folder(above));
        above_ = above;
        removal_.emplace(folder_->get(), own_name_);
    }
    return removal_->remove(name, noted, contents);
}

// False covers every reason the folder stays, from a failed open to an item inside.
bool TreeRemovals::remove_empty(std::string_view path) {
    leave(path);
    auto [above, leaf] = split_path(path);
    auto folder = tree_.folder(path);
    struct stat st {};
    if (!folder || ::fstat(*folder, &st) != 0)
        return false;
    auto names = support::folder_names(*folder);
    if (!names || !names->empty())
        return false;
    // The identity comes from the folder just seen empty, not from a new look at its name.
    auto removed = remove(above, std::string(leaf), noted_item(Identity::of(st)), false);
    if (!removed || *removed != project::Removal::Removed)
        return false;
    // Otherwise a new folder made at this path would be refused as changed.
    tree_.forget(path);
    return true;
}

// Lets go of the held folder when it is `path` or lies below it: with "a/b" held, leaving "a"
// releases it, leaving "a/b/c" doesn't.
void TreeRemovals::leave(std::string_view path) {
    if (removal_ && (above_ == path || above_.starts_with(std::string(path) + "/"))) {
        removal_.reset();
        folder_.reset();
    }
}

} // namespace git
