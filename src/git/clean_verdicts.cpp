// Clean verdicts kept between status calls (clean_verdicts.h).
#include "git/clean_verdicts.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "git/config_view.h"

namespace git {

namespace {

constexpr std::size_t KEPT_REPOSITORIES = 16;

std::mutex kept_mutex;
std::unordered_map<std::string, std::shared_ptr<const CleanVerdicts>> &kept() {
    static auto *map = new std::unordered_map<std::string, std::shared_ptr<const CleanVerdicts>>();
    return *map;
}

constexpr std::int64_t BILLION = 1'000'000'000;

// Whether a write at `now` or later gives the file a stamp other than `stamp`. A file system keeps
// stamps only as fine as it can (whole seconds on ext3, on ext4 with small inodes and over many
// network mounts, two seconds on FAT), and a stamp's trailing zeros tell how fine: a later write
// within the same step gets the same stamp. No part of a second shown is taken as FAT's two
// seconds. The kernel stamps files from the same coarse clock as `now`, so a stamp that shows
// nanoseconds need only be older.
bool older_than_told_apart(const timespec &stamp, const timespec &now) {
    std::int64_t step = 2 * BILLION;
    if (stamp.tv_nsec != 0)
        for (step = 1; step < BILLION / 10 && stamp.tv_nsec % (step * 10) == 0;)
            step *= 10;
    // The seconds first: a stamp centuries from the clock (file systems keep what they are given,
    // archives carry such stamps) would overflow a count of nanoseconds. A step is two seconds at
    // most, and parts of seconds differ by less than one.
    if (stamp.tv_sec > now.tv_sec)
        return false;
    if (stamp.tv_sec < now.tv_sec - 2)
        return true;
    return (static_cast<std::int64_t>(now.tv_sec) - stamp.tv_sec) * BILLION + (now.tv_nsec - stamp.tv_nsec) >=
           step;
}

} // namespace

StatKey key_of(const struct stat &st) {
    return {st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec,
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            st.st_mode,
            st.st_uid,
            st.st_gid};
}

bool lasting(const struct stat &st, const timespec &now) {
    return older_than_told_apart(st.st_mtim, now) && older_than_told_apart(st.st_ctim, now);
}

bool CleanVerdicts::clean(std::string_view path, const StatKey &stat, const ObjectId &id) const {
    auto it = clean_.find(path);
    return it != clean_.end() && it->second.stat == stat && it->second.id == id;
}

const StatKey *CleanVerdicts::seen(std::string_view path, const ObjectId &id) const {
    auto it = clean_.find(path);
    return it != clean_.end() && it->second.id == id ? &it->second.stat : nullptr;
}

void CleanVerdicts::forget(std::string_view path) {
    if (auto it = clean_.find(path); it != clean_.end())
        clean_.erase(it);
}

void CleanVerdicts::add(std::string path, const StatKey &stat, const ObjectId &id) {
    clean_.insert_or_assign(std::move(path), Clean{stat, id});
}

std::optional<std::string> attribute_basis(const std::string &root, std::vector<std::string> worktree_files,
                                           const IndexData &index, const ConfigSource &config,
                                           const std::string &common_dir, const timespec &now) {
    std::string basis;
    // Each file as git reads it: a ".gitattributes" of the working tree never through a link, the
    // repository's and the user's attribute files through theirs, so that the file told by its stat
    // data is the one read, whatever the link or the links on its way point at next.
    auto add_file = [&](const std::string &path, bool follow) {
        struct stat st {};
        if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
            return true; // absent (or a link to nothing): one written later is present then
        const StatKey key = key_of(st);
        basis += path;
        for (std::uint64_t field :
             {std::uint64_t(key.mtime_s), std::uint64_t(key.mtime_ns), std::uint64_t(key.ctime_s),
              std::uint64_t(key.ctime_ns), key.ino, key.size, std::uint64_t(key.mode), std::uint64_t(key.uid),
              std::uint64_t(key.gid)})
            basis += '\0' + std::to_string(field);
        basis.push_back('\n');
        return lasting(st, now);
    };
    std::sort(worktree_files.begin(), worktree_files.end());
    worktree_files.erase(std::unique(worktree_files.begin(), worktree_files.end()), worktree_files.end());
    for (const auto &file : worktree_files)
        if (!add_file(root + file, false))
            return std::nullopt;
    std::vector<std::optional<std::filesystem::path>> others = {
        std::filesystem::path(common_dir) / "info" / "attributes", config.path("core.attributesfile"),
        config.user_file("attributes")};
    for (const auto &other : others)
        if (other && !add_file(other->string(), true))
            return std::nullopt;
    for (const IndexEntry &entry : index.entries)
        if (entry.path == ".gitattributes" || entry.path.ends_with("/.gitattributes")) {
            basis += entry.path;
            basis.push_back('\0');
            basis.append(reinterpret_cast<const char *>(entry.id.data()), entry.id.size());
        }
    for (const char *name : {"core.autocrlf", "core.eol"}) {
        basis += name;
        basis.push_back('=');
        basis += config.text(name).value_or("\1");
        basis.push_back('\0');
    }
    return basis;
}

std::shared_ptr<const CleanVerdicts> remembered_verdicts(const std::string &git_dir) {
    std::lock_guard lock(kept_mutex);
    auto it = kept().find(git_dir);
    return it == kept().end() ? nullptr : it->second;
}

void remember_verdicts(const std::string &git_dir, std::shared_ptr<const CleanVerdicts> verdicts) {
    std::lock_guard lock(kept_mutex);
    if (kept().size() >= KEPT_REPOSITORIES && !kept().contains(git_dir))
        kept().clear();
    kept()[git_dir] = std::move(verdicts);
}

} // namespace git
