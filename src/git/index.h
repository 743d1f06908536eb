#pragma once
// The repository's index file read by ourselves (versions 2 to 4, split or whole): every entry with its stat
// data, mode, object id and flags, and the cached tree of its "TREE" extension. The trailing checksum is not
// verified, as git does not verify it on reading either; a file cut short or malformed is refused. Private to
// the git module.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git {

using ObjectId = std::array<unsigned char, 20>;

struct IndexEntry {
    std::uint32_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0;
    std::uint32_t dev = 0, ino = 0, mode = 0, uid = 0, gid = 0, size = 0;
    ObjectId id{};
    std::uint16_t flags = 0;    // assume-valid, extended, stage, name length
    std::uint16_t extended = 0; // skip-worktree, intent-to-add (version 3 and later)
    std::string_view path;      // into the storage of the IndexData holding the entry

    int stage() const { return (flags >> 12) & 3; }
    bool assume_valid() const { return flags & 0x8000; }
    bool skip_worktree() const { return extended & 0x4000; }
    bool intent_to_add() const { return extended & 0x2000; }
};

// One node of the cached tree: a folder of the index, with the tree id it had when it was last
// written, valid only while `entries` is not negative (git invalidates a node and its parents on
// every change below it).
struct CacheTree {
    std::string name; // the folder's own name; empty for the root
    int entries = -1;
    ObjectId id{};
    std::vector<CacheTree> children;

    bool valid() const { return entries >= 0; }
    const CacheTree *child(std::string_view child_name) const;
};

struct IndexData {
    std::uint32_t version = 2;
    std::vector<IndexEntry> entries; // in index order (paths byte by byte, then stage)
    std::optional<CacheTree> tree;
    // An extension whose meaning changes what the entries say (file system monitor) or that git
    // itself would refuse to ignore: the entries alone do not tell.
    bool incomplete = false;
    // A sparse index: some entries are folders (mode 040000, path ending in "/", skip-worktree)
    // that stand for every file of their tree. Read with `only`, such folders are not kept.
    bool sparse = false;
    // Read sparse, its folders since replaced by the files of their trees.
    bool expanded = false;
    // The index file's own modification time (seconds): an entry modified at or after it may have
    // changed within the time stamp's granularity after it was recorded ("racily clean").
    std::int64_t file_mtime = 0;
    // A split index: the entries are its own laid over the shared index it names.
    bool split = false;
    // Whether any entry is a ".gitattributes" file (kept or not).
    bool has_attributes = false;
    // Some ".gitattributes" entries git does not read were left out (hide_attributes): libgit2
    // must be handed these entries rather than read the index file.
    bool hidden_attributes = false;
    // The bytes the entries' paths lie in (the file read, or the paths of a version 4 index put
    // back together), shared by copies: no allocation per path.
    std::shared_ptr<const void> storage;
};

// git's racy rule: an entry whose file was modified in the second the index file was written, or
// later, may have changed after its stat data was recorded without that data showing it. git
// compares whole seconds (an index file's time without nanoseconds), where libgit2 compares
// nanoseconds and so trusts such an entry written a moment before the index.
inline bool racily_clean(std::int64_t index_time, std::uint32_t mtime_s) {
    return index_time != 0 && static_cast<std::int64_t>(mtime_s) >= index_time;
}

// The shared index a split index names by its id; none when it cannot be read.
using SharedIndexReader = std::function<std::optional<IndexData>(const ObjectId &)>;

// None when the bytes are not an index this reader knows, or are a split index whose shared index
// `read_shared` cannot give. With `only`, every entry is still checked but only those of that path
// are read and kept, which costs no allocation per entry, and the cache tree is left unread.
std::optional<IndexData> parse_index(std::string_view bytes,
                                     std::optional<std::string_view> only = std::nullopt,
                                     const SharedIndexReader &read_shared = {});
// The index file of a repository, a split index laid over its shared index; a missing file is an
// empty index. None when it cannot be read or is not an index this reader knows.
std::optional<IndexData> read_index(const std::filesystem::path &index_file,
                                    std::optional<std::string_view> only = std::nullopt);

} // namespace git
