// Path rules that keep every file access of a command inside the window's project folder.
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "project/held_roots.h"
#include "project/paths_impl.h"
#include "project/project.h"
#include "support/utf8.h"

namespace project {

namespace {

bool is_git_folder(std::string_view segment) {
    if (segment.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        char c = segment[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != ".git"[i])
            return false;
    }
    return true;
}

// The folders that windows opened as project roots, held open, by canonical path. A folder deleted
// and made again at the same path, or another folder moved there, is not the project the window
// opened: its files must not be written into it as if nothing had happened.
struct HeldRoot {
    support::Descriptor folder;
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t holders = 0;
};
struct HeldRoots {
    std::mutex mutex;
    std::map<std::string, HeldRoot, std::less<>> roots;
};

HeldRoots &held_roots() {
    static HeldRoots *roots = new HeldRoots; // outlives every window's hold at exit
    return *roots;
}

// A root as the held roots know it, however its path is spelled: a trailing or doubled separator and
// a "." make no difference ("proj/", "proj/.", "/a//proj" name the folder "proj" names). A ".." or a
// link on the way is not undone here: the opening refuses a path that does not name the folder it
// opened.
std::string held_key(const fs::path &root) {
    std::string key;
    for (const auto &part : components(root)) {
        if (part == "/") {
            key = "/";
            continue;
        }
        if (!key.empty() && key.back() != '/')
            key += '/';
        key += part;
    }
    return key;
}

// The whole folder path in one call where the kernel can refuse links and escapes itself; none when
// it cannot say (an old kernel, a filter, a missing folder), and the steps are taken one by one.
std::optional<Result<support::Descriptor>> open_beneath(int root, const std::string &relative) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0)
        return Result<support::Descriptor>(support::Descriptor(static_cast<int>(fd)));
    if (errno == ENOTDIR)
        return Result<support::Descriptor>(fail(std::generic_category().message(errno)));
    return std::nullopt;
}

} // namespace

Result<std::vector<std::string_view>> segments_of(std::string_view relative) {
    // Longer than any path the system accepts: refused before splitting it costs anything.
    if (relative.size() > PATH_LIMIT)
        return fail(OUTSIDE);
    if (relative.empty() || relative.find('\0') != std::string_view::npos ||
        relative.find('\\') != std::string_view::npos)
        return fail(OUTSIDE);
    std::vector<std::string_view> segments;
    for (size_t start = 0;;) {
        size_t slash = relative.find('/', start);
        std::string_view segment =
            relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == ".." || is_git_folder(segment))
            return fail(OUTSIDE);
        segments.push_back(segment);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return segments;
}

// The project root, opened for one request. Where a window holds it, it must still be the folder
// opened as the project at that canonical path; gone, replaced, or reached through a link now (an
// ancestor swapped), it is unavailable.
Result<OpenedRoot> OpenedRoot::open(const fs::path &root) {
    support::Descriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return fail(ROOT_UNAVAILABLE);
        return fail(std::generic_category().message(errno));
    }
    std::error_code ec;
    auto actual = fs::read_symlink("/proc/self/fd/" + std::to_string(folder.get()), ec);
    if (!ec && !same_path(actual, root))
        return fail(ROOT_UNAVAILABLE);
    struct stat info;
    if (::fstat(folder.get(), &info) != 0)
        return fail(std::generic_category().message(errno));
    auto &held = held_roots();
    std::lock_guard lock(held.mutex);
    auto known = held.roots.find(held_key(root));
    if (known != held.roots.end() &&
        (known->second.device != info.st_dev || known->second.inode != info.st_ino))
        return fail(ROOT_UNAVAILABLE);
    return OpenedRoot(std::move(folder), root, info.st_dev, info.st_ino);
}

Result<support::Descriptor> OpenedRoot::duplicate() const {
    support::Descriptor copy(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
        return fail(std::generic_category().message(errno));
    return copy;
}

Result<OpenedRoot> OpenedRoot::copy() const {
    return OpenedRoot(LX_TRY(duplicate()), path_, device_, inode_);
}

Status OpenedRoot::reached_at(const fs::path &path, std::string_view relative) const {
    struct stat there, here;
    if (::lstat(path.c_str(), &there) != 0)
        return fail(ROOT_UNAVAILABLE);
    if (relative.empty()) {
        here.st_dev = device_;
        here.st_ino = inode_;
    } else if (::fstatat(folder_.get(), std::string(relative).c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(ROOT_UNAVAILABLE);
    }
    if (there.st_dev != here.st_dev || there.st_ino != here.st_ino)
        return fail(ROOT_UNAVAILABLE);
    return {};
}

Result<support::Descriptor> open_root(const fs::path &root) {
    return LX_TRY(OpenedRoot::open(root)).take();
}

// One folder step below `folder`, never through a link; created when asked and missing.
Result<support::Descriptor> open_step(int folder, const std::string &name, bool make_folders) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return support::Descriptor(fd);
        int error = errno;
        struct stat info;
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            return fail(SYMBOLIC_LINK);
        if (error != ENOENT)
            return fail(std::generic_category().message(error));
        if (!make_folders)
            return fail("File does not exist");
        // Another process may create it between the two calls: the next open then finds it.
        if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(std::generic_category().message(errno));
    }
    return fail(std::generic_category().message(ENOENT));
}

RootHold::RootHold(const fs::path &root) {
    support::Descriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0)
        return; // nothing to hold: the commands find it gone themselves
    auto &held = held_roots();
    std::lock_guard lock(held.mutex);
    root_ = held_key(root);
    auto &entry = held.roots[root_];
    // Opened again: whatever is there now is the project, for every window that has it.
    entry.folder = std::move(folder);
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    ++entry.holders;
}

RootHold &RootHold::operator=(RootHold &&other) noexcept {
    if (this != &other) {
        RootHold gone(std::move(*this));
        root_ = std::exchange(other.root_, {});
    }
    return *this;
}

std::vector<fs::path> held_project_roots() {
    auto &held = held_roots();
    std::lock_guard lock(held.mutex);
    std::vector<fs::path> roots;
    for (const auto &[root, hold] : held.roots)
        roots.emplace_back(root);
    return roots;
}

RootHold::~RootHold() {
    if (root_.empty())
        return;
    auto &held = held_roots();
    std::lock_guard lock(held.mutex);
    if (auto entry = held.roots.find(root_); entry != held.roots.end() && --entry->second.holders == 0)
        held.roots.erase(entry);
}

namespace {

// The folder of `relative` beneath the opened root `root` (shown as `shown_root`), one step at a
// time where the kernel cannot take the whole way at once. `owned_root` is the root's own
// descriptor where the caller gives it up, so a file directly in the root needs no copy of it.
Result<ProjectFile> walk_beneath(int root, support::Descriptor owned_root, const fs::path &shown_root,
                                 std::string_view relative, bool make_folders) {
    auto segments = LX_TRY(segments_of(relative));
    ProjectFile file{support::Descriptor(), shown_root, std::string(segments.back())};
    segments.pop_back();
    if (segments.empty()) {
        if (!owned_root.valid()) {
            owned_root = support::Descriptor(::fcntl(root, F_DUPFD_CLOEXEC, 0));
            if (!owned_root.valid())
                return fail(std::generic_category().message(errno));
        }
        file.folder = std::move(owned_root);
        return file;
    }
    std::string inner(relative.substr(0, relative.size() - file.name.size() - 1));
    file.shown_folder = shown_root / inner;
    if (auto opened = open_beneath(root, inner)) {
        file.folder = LX_TRY(std::move(*opened));
        return file;
    }
    file.folder = LX_TRY(open_step(root, std::string(segments.front()), make_folders));
    for (std::size_t k = 1; k < segments.size(); ++k)
        file.folder = LX_TRY(open_step(file.folder.get(), std::string(segments[k]), make_folders));
    return file;
}

} // namespace

Result<ProjectFile> open_project_file(const fs::path &root, std::string_view relative, bool make_folders) {
    // The path rules answer before the root is looked at.
    LX_TRY(segments_of(relative));
    auto folder = LX_TRY(open_root(root));
    const int fd = folder.get();
    return walk_beneath(fd, std::move(folder), root, relative, make_folders);
}

Result<ProjectFile> open_project_file(const OpenedRoot &root, std::string_view relative, bool make_folders) {
    return walk_beneath(root.fd(), support::Descriptor(), root.path(), relative, make_folders);
}

// A path's components as compared for equality: repeated and trailing separators and "." after
// the first component are not components.
std::vector<std::string> components(const fs::path &path) {
    std::vector<std::string> out;
    for (const auto &part : path) {
        const std::string &text = part.native();
        if (text.empty() || (text == "." && !out.empty()))
            continue;
        out.push_back(text);
    }
    return out;
}

// The last component, if it is a name: none for a root or a path ending in "..".
std::optional<std::string> file_name(const fs::path &path) {
    auto parts = components(path);
    if (parts.empty())
        return std::nullopt;
    const std::string &last = parts.back();
    if (last == ".." || last == "." || last == "/")
        return std::nullopt;
    return last;
}

bool same_path(const fs::path &a, const fs::path &b) {
    return components(a) == components(b);
}

bool path_within(const fs::path &path, const fs::path &folder) {
    auto inner = components(path);
    auto outer = components(folder);
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

Result<fs::path> resolve(const fs::path &root, std::string_view relative) {
    auto segments = LX_TRY(segments_of(relative));

    // Each existing step is inspected without following links, so a link anywhere on the way,
    // even one pointing back inside the project, cannot carry the access elsewhere.
    fs::path built = root;
    bool missing = false;
    for (std::string_view segment : segments) {
        built /= segment;
        if (missing)
            continue; // nothing exists below a missing folder
        struct stat info;
        if (::lstat(built.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode))
                return fail(SYMBOLIC_LINK);
        } else if (errno == ENOENT) {
            missing = true;
        } else {
            return fail(std::generic_category().message(errno));
        }
    }
    return built;
}

Result<fs::path> canonical_root(const fs::path &path) {
    // A relative path would name whatever the process's working folder happens to hold.
    if (!path.is_absolute())
        return fail("Choose a project folder");
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return fail(ec.message());
    struct stat info;
    if (::stat(canonical.c_str(), &info) != 0)
        return fail(std::generic_category().message(errno));
    if (!S_ISDIR(info.st_mode) || canonical == canonical.root_path())
        return fail("Choose a project folder");
    return canonical;
}

bool is_dotfile(const fs::path &path) {
    auto name = file_name(path);
    return name && support::is_utf8(*name) && !name->empty() && name->front() == '.';
}

std::optional<std::string> extension(const fs::path &path) {
    auto name = file_name(path);
    if (!name)
        return std::nullopt;
    return name_extension(*name);
}

std::optional<std::string> name_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    std::string ext(name.substr(dot + 1));
    if (!support::is_utf8(ext))
        return std::nullopt;
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

} // namespace project
