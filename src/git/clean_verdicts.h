#pragma once
// Files found clean by hashing while their stat data no longer matched their index entries, kept
// between status calls of this process. git records a refreshed entry's stat data in the index; no
// road of ours writes the index, so such a file is remembered instead: its path, the stat data seen
// and the blob it matched. A verdict holds while both still match, whatever else the index holds
// meanwhile, and is kept only for a file whose time stamps were older than the clock when it was
// read by more than its file system can tell apart: any later write gives it newer ones. Verdicts
// reached through clean filters are kept alike: git's refreshed index does not look at attributes
// again either until the file's stat data changes. Private to the git module.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "git/index.h"

namespace git {

// What of a file's stat data a verdict is kept under: any write changes it.
struct StatKey {
    std::int64_t mtime_s, mtime_ns, ctime_s, ctime_ns;
    std::uint64_t ino, size;
    std::uint32_t mode, uid, gid;
    bool operator==(const StatKey &) const = default;
};

StatKey key_of(const struct stat &st);

// Whether a verdict on a file whose stat data `st` was read at `now` may be kept: both its time
// stamps are older than `now` by more than the file system can tell apart, so that any later write
// gives it other ones.
bool lasting(const struct stat &st, const timespec &now);

// The clean verdicts of one repository, by path.
class CleanVerdicts {
public:
    // Whether the file at `path`, with the stat data `stat`, was found to hold the blob `id`.
    bool clean(std::string_view path, const StatKey &stat, const ObjectId &id) const;
    void add(std::string path, const StatKey &stat, const ObjectId &id);
    void forget(std::string_view path);
    // The stat data under which the file at `path` was found to hold `id`; null when it never was.
    const StatKey *seen(std::string_view path, const ObjectId &id) const;

private:
    struct Clean {
        StatKey stat;
        ObjectId id;
    };
    // Looks paths up by view, without making a string of each.
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
    };
    std::unordered_map<std::string, Clean, PathHash, std::equal_to<>> clean_;
};

// The verdicts kept for the repository whose git folder is `git_dir` (the worktree's own, which
// holds its index); null when none are.
std::shared_ptr<const CleanVerdicts> remembered_verdicts(const std::string &git_dir);
// Keeps `verdicts` in place of those kept for `git_dir`.
void remember_verdicts(const std::string &git_dir, std::shared_ptr<const CleanVerdicts> verdicts);

} // namespace git
