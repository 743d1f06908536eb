// Temporary files of whole-file writes: one recognisable name, held in this process while in use,
// and the sweeps that remove those a killed write left, and nothing else.
#include "project/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "context/configuration.h"
#include "git/git.h"
#include "platform/app_paths.h"
#include "project/paths_impl.h"
#include "project/removal.h"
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
// And removes at most this many files: a killed write leaves one, so more wait for the next sweep,
// and the folders they lie in stay open meanwhile.
constexpr std::size_t SWEEP_REMOVALS = 64;

// Whether a write of this process holds `name`: its own temporary file, or one named after it (the
// "<name>.lock" libgit2 makes beside a copy it edits). Held names are all of one length, so the one
// that begins `name` is the greatest not after it. Called under live_lock.
bool held(std::string_view name) {
    auto after = live_names.upper_bound(name);
    return after != live_names.begin() && name.starts_with(*std::prev(after));
}

// The random part of a temporary file's name: six letters or digits, as mkstemp makes them.
constexpr std::string_view NAME_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t NAME_RANDOM = 6;
constexpr std::string_view LOCK_SUFFIX = ".lock";

// A regular file (never a link followed) of this user's, unchanged, data and status alike, for at
// least `grace`. A time ahead of the clock is a change just made.
bool stale(const struct stat &info, std::chrono::seconds grace) {
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    const auto changed = std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec);
    return static_cast<std::int64_t>(::time(nullptr)) - changed >= grace.count();
}

// A file the walk found: its folder, kept open, and its path from the folder the sweep began in.
struct Found {
    std::shared_ptr<support::Descriptor> folder;
    std::string name;
    std::string path;
};

void remove_if_stale(const Found &found, std::chrono::seconds grace) {
    std::lock_guard guard(live_lock);
    if (held(found.name))
        return;
    struct stat info;
    if (::fstatat(found.folder->get(), found.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !stale(info, grace))
        return;
    // The very file found stale goes, not whatever took its name since: the folder may be one others
    // write. (Moving it changes the time its status changed, so that is not asked again.)
    NotedItem noted{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                    [](int, const std::string &, const struct stat &st) {
                        return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
                    }};
    (void)remove_noted(found.folder->get(), found.name, noted,
                       [] { return std::string(TEMPORARY_PREFIX) + support::random_text(NAME_RANDOM); });
}

// A folder that holds a repository of its own (a nested repository, a submodule's working tree):
// its files are that repository's, never a sweep's. One that cannot be looked at counts as one.
bool holds_repository(int folder) {
    struct stat info;
    return ::fstatat(folder, ".git", &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

struct Walk {
    std::chrono::seconds grace;
    // The project's sweep takes a branch switch's items too (switch_temporary_name).
    bool switch_items = false;
    std::size_t budget = SWEEP_BUDGET;
    std::vector<Found> found;
};

void collect(const std::shared_ptr<support::Descriptor> &folder, const std::string &path, int depth,
             Walk &walk) {
    int listed = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
        return;
    DIR *dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return;
    }
    std::vector<std::string> candidates, below;
    while (walk.budget > 0) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        --walk.budget;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (temporary_name(name) || (walk.switch_items && switch_temporary_name(name)))
            candidates.emplace_back(name);
        else if (depth > 0 && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) && name != ".git" &&
                 name != "node_modules")
            below.emplace_back(name);
    }
    ::closedir(dir);
    for (auto &name : candidates) {
        struct stat info;
        if (walk.found.size() < SWEEP_REMOVALS &&
            ::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            stale(info, walk.grace))
            walk.found.push_back({folder, name, path + name});
    }
    for (const auto &name : below) {
        auto inner = std::make_shared<support::Descriptor>(
            ::openat(folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner->valid() && !holds_repository(inner->get()))
            collect(inner, path + name + "/", depth - 1, walk);
    }
}

// The leftovers in the folder open as `folder` and below it, as remove_stale_temporaries finds
// them; the folder itself is not closed.
std::vector<Found> leftovers(int folder, int depth, std::chrono::seconds grace, bool switch_items = false) {
    auto opened = std::make_shared<support::Descriptor>(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    Walk walk{grace, switch_items};
    if (opened->valid())
        collect(opened, "", depth, walk);
    return std::move(walk.found);
}

// Deep enough for any folder of ours or a project's, shallow enough to end on a runaway tree.
constexpr int SWEEP_DEPTH = 32;

void sweep_path(const Result<std::filesystem::path> &folder, std::chrono::seconds grace) {
    if (!folder)
        return;
    support::Descriptor opened(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.valid())
        remove_stale_temporaries(opened.get(), SWEEP_DEPTH, grace);
}

} // namespace

bool switch_temporary_name(std::string_view name) {
    constexpr std::size_t TAG = 8, RANDOM = 10;
    if (!name.starts_with(SWITCH_TEMPORARY_PREFIX) ||
        name.size() != SWITCH_TEMPORARY_PREFIX.size() + TAG + 1 + RANDOM)
        return false;
    name.remove_prefix(SWITCH_TEMPORARY_PREFIX.size());
    return name[TAG] == '-' &&
           name.substr(0, TAG).find_first_not_of(NAME_ALPHABET) == std::string_view::npos &&
           name.substr(TAG + 1).find_first_not_of(NAME_ALPHABET) == std::string_view::npos;
}

std::string_view switch_temporary_tag(std::string_view name) {
    return switch_temporary_name(name) ? name.substr(SWITCH_TEMPORARY_PREFIX.size(), 8) : std::string_view();
}

bool temporary_name(std::string_view name) {
    if (!name.starts_with(TEMPORARY_PREFIX))
        return false;
    name.remove_prefix(TEMPORARY_PREFIX.size());
    if (name.size() == NAME_RANDOM + LOCK_SUFFIX.size() && name.ends_with(LOCK_SUFFIX))
        name.remove_suffix(LOCK_SUFFIX.size());
    return name.size() == NAME_RANDOM && name.find_first_not_of(NAME_ALPHABET) == std::string_view::npos;
}

Result<LiveTemporary> LiveTemporary::create(int folder, mode_t mode) {
    // Six characters from 62 make a clash rare; a few draws settle one, and a folder where every
    // draw clashes is broken in a way more draws would not fix.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name;
        try {
            name = std::string(TEMPORARY_PREFIX) + support::random_text(NAME_RANDOM, NAME_ALPHABET);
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

void remove_stale_temporaries(int folder, int depth, std::chrono::seconds grace) {
    for (const auto &found : leftovers(folder, depth, grace))
        remove_if_stale(found, grace);
}

void remove_stale_temporaries_of_application(std::chrono::seconds grace) {
    sweep_path(platform::app_data_dir(context::IDENTIFIER), grace);
    sweep_path(platform::app_config_dir(context::IDENTIFIER), grace);
    sweep_path(platform::app_cache_dir(context::IDENTIFIER), grace);
}

void remove_stale_temporaries_of_project(const std::filesystem::path &root, std::chrono::seconds grace) {
    auto opened = open_root(root);
    if (!opened)
        return;
    auto found = leftovers(opened->get(), SWEEP_DEPTH, grace, true);
    if (!found.empty()) {
        // A committed file of our name form is the user's: what git tracks stays, and while git
        // cannot tell, everything does.
        std::vector<std::string> paths;
        for (const auto &f : found)
            paths.push_back(f.path);
        auto tracked = git::tracked_paths(root, paths);
        // A switch's file is its own while the switch's record names its tag (it runs, or it was
        // killed and its record waits to be ended); once none does, it is no one's. While a record
        // stands that cannot be read, every such file stays.
        bool asked = false, readable = false;
        std::optional<std::string> recorded;
        auto switch_kept = [&](const Found &f) {
            if (!switch_temporary_name(f.name))
                return false;
            if (!asked) {
                asked = true;
                auto tag = git::unfinished_switch_tag(root);
                readable = static_cast<bool>(tag);
                if (tag)
                    recorded = *tag;
            }
            return !readable || (recorded && *recorded == switch_temporary_tag(f.name));
        };
        if (tracked) {
            const std::set<std::string> kept(tracked->begin(), tracked->end());
            for (const auto &f : found)
                if (!kept.contains(f.path) && !switch_kept(f))
                    remove_if_stale(f, grace);
        }
    }
    support::Descriptor git(::openat(opened->get(), ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (git.valid())
        remove_stale_temporaries(git.get(), 0, grace);
}

} // namespace project
