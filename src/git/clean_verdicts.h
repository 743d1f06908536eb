#pragma once
// Files found clean by hashing while their stat data no longer matched their index entries, kept
// between status calls of this process. git records a refreshed entry's stat data in the index; no
// road of ours writes the index, so such a file is remembered instead: its path, the stat data seen
// and the blob it matched. A verdict holds while both still match, whatever else the index holds
// meanwhile, and is kept only for a file whose time stamps were older than the clock when it was
// read by more than its file system can tell apart: any later write gives it newer ones. A verdict
// also depends on the attributes the file was hashed under: a rule added, changed or removed changes
// what its content hashes to without touching the file, so the verdicts hold only while the
// attribute files and settings are as they were (attribute_basis). Private to the git module.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git/index.h"

namespace git {

class ConfigSource;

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

    // The attributes the verdicts were reached under (attribute_basis); none holds under another.
    void set_basis(std::optional<std::string> basis) { basis_ = std::move(basis); }
    bool reached_under(const std::optional<std::string> &basis) const { return basis_ && basis_ == basis; }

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
    std::optional<std::string> basis_;
};

// What decides a file's content as git hashes it, besides the file: the attribute files that may
// apply, told by their stat data (of `worktree_files`, paths below `root`, which ends in "/", those
// present), the index's copies of ".gitattributes", the repository's and the user's attribute files
// (those told by the files their links lead to, as git reads them), and the end-of-line settings. None where
// an attribute file's time stamps are too recent for a later write to be told apart (lasting, as of `now`):
// verdicts reached then are not kept.
std::optional<std::string> attribute_basis(const std::string &root, std::vector<std::string> worktree_files,
                                           const IndexData &index, const ConfigSource &config,
                                           const std::string &common_dir, const timespec &now);

// The verdicts kept for the repository whose git folder is `git_dir` (the worktree's own, which
// holds its index); null when none are.
std::shared_ptr<const CleanVerdicts> remembered_verdicts(const std::string &git_dir);
// Keeps `verdicts` in place of those kept for `git_dir`.
void remember_verdicts(const std::string &git_dir, std::shared_ptr<const CleanVerdicts> verdicts);

} // namespace git
