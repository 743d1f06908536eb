// Temporary files of whole-file writes: one recognisable name, held in this process while in use,
// and the sweeps that remove those a killed write left.
#include "project/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "context/configuration.h"
#include "platform/app_paths.h"
#include "project/paths_impl.h"
#include "support/random.h"

namespace project {

namespace {

// The names of temporary files that writes of this process hold now. A name is held before its
// file is made and let go after the write is done with it; a sweep looks a name up and removes its
// file under the same lock, so it never removes a file a write holds.
std::mutex live_lock;
std::set<std::string, std::less<>> live_names;

// A sweep reads at most this many names: a start or an opening stays quick in a huge folder tree.
constexpr std::size_t SWEEP_BUDGET = 200'000;

// Whether a write of this process holds `name`: its own temporary file, or one named after it (the
// "<name>.lock" libgit2 makes beside a copy it edits). Held names are all of one length, so the one
// that begins `name` is the greatest not after it. Called under live_lock.
bool held(std::string_view name) {
    auto after = live_names.upper_bound(name);
    return after != live_names.begin() && name.starts_with(*std::prev(after));
}

void remove_if_stale(int folder, const std::string &name) {
    std::lock_guard guard(live_lock);
    if (held(name))
        return;
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        ::unlinkat(folder, name.c_str(), 0);
}

void sweep(int folder, int depth, std::size_t &budget) {
    int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
        return;
    DIR *dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return;
    }
    std::vector<std::string> stale, below;
    while (budget > 0) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        --budget;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (name.starts_with(TEMPORARY_PREFIX))
            stale.emplace_back(name);
        else if (depth > 0 && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) && name != ".git" &&
                 name != "node_modules")
            below.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto &name : stale)
        remove_if_stale(folder, name);
    for (const auto &name : below) {
        support::Descriptor inner(
            ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.valid())
            sweep(inner.get(), depth - 1, budget);
    }
}

// Deep enough for any folder of ours or a project's, shallow enough to end on a runaway tree.
constexpr int SWEEP_DEPTH = 32;

void sweep_path(const Result<std::filesystem::path> &folder) {
    if (!folder)
        return;
    support::Descriptor opened(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.valid())
        remove_stale_temporaries(opened.get(), SWEEP_DEPTH);
}

} // namespace

Result<LiveTemporary> LiveTemporary::create(int folder, mode_t mode) {
    // Six characters from 62 make a clash rare; a few draws settle one, and a folder where every
    // draw clashes is broken in a way more draws would not fix.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        try {
            name = std::string(TEMPORARY_PREFIX) + support::random_text(6);
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        {
            std::lock_guard guard(live_lock);
            if (!live_names.insert(name).second)
                continue;
        }
        int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0)
            return LiveTemporary(std::move(name), support::Descriptor(fd));
        const int error = errno;
        {
            std::lock_guard guard(live_lock);
            live_names.erase(name);
        }
        if (error != EEXIST)
            return fail(support::os_error(error));
    }
    return fail(support::os_error(EEXIST));
}

LiveTemporary::LiveTemporary(LiveTemporary &&other) noexcept
    : name_(std::exchange(other.name_, {})), file_(std::move(other.file_)) {}

LiveTemporary::~LiveTemporary() {
    if (name_.empty())
        return;
    std::lock_guard guard(live_lock);
    live_names.erase(name_);
}

void remove_stale_temporaries(int folder, int depth) {
    std::size_t budget = SWEEP_BUDGET;
    sweep(folder, depth, budget);
}

void remove_stale_temporaries_of_application() {
    sweep_path(platform::app_data_dir(context::IDENTIFIER));
    sweep_path(platform::app_config_dir(context::IDENTIFIER));
    sweep_path(platform::app_cache_dir(context::IDENTIFIER));
}

void remove_stale_temporaries_of_project(const std::filesystem::path &root) {
    auto opened = open_root(root);
    if (!opened)
        return;
    remove_stale_temporaries(opened->get(), SWEEP_DEPTH);
    support::Descriptor git(::openat(opened->get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (git.valid())
        remove_stale_temporaries(git.get(), 0);
}

} // namespace project
