#pragma once
// A repository's objects read by ourselves: loose files and version-2 pack files, deltas included.
// It serves read paths that run often and must not pay libgit2's set-up in a fresh process (the
// history pages). Anything it does not know (another hash, alternates, a damaged pack) makes it
// answer none, and the caller goes through libgit2 instead, which gives the proper error. Private to
// the git module.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/index.h"

struct libdeflate_decompressor;

namespace git {

enum class ObjectType { Commit = 1, Tree = 2, Blob = 3, Tag = 4 };

struct RawObject {
    ObjectType type = ObjectType::Blob;
    std::string data;
};

// An entry of the packs: the pack, in the order reads search them, and the entry's number in that
// pack's index (the rank of its id).
struct PackEntry {
    std::uint32_t pack = 0;
    std::uint32_t number = 0;
};

class PackReader;

class ObjectStore {
public:
    // The objects of the repository whose git folder is `git_dir`. None when the folder holds a
    // layout this reader does not cover (a linked worktree, alternates, a grafted history, an object
    // format other than SHA-1, or a configuration that could say so), or a shallow history unless
    // the caller reads no commit's parents or stops at those `shallow_commits` names. With
    // `worktree_checked`, a "core.worktree" is let through: the caller has found that it names the
    // working tree it reads (the git folder of a submodule names its working tree so).
    static std::optional<ObjectStore> open(const std::filesystem::path &git_dir, bool shallow_ok = false,
                                           bool worktree_checked = false);

    // None when the object is missing or cannot be read.
    std::optional<RawObject> read(const ObjectId &id);

    // The entry read() takes `id` from when a pack holds it (the first pack that does); none when
    // no pack does, and the object can only be loose.
    std::optional<PackEntry> locate(const ObjectId &id) const;
    // read() of the object at an entry `locate` gave.
    std::optional<RawObject> read(PackEntry entry);
    // read() of an object no pack holds.
    std::optional<RawObject> read_loose(const ObjectId &id);

    // How many objects the packs hold: a bound for what a walk may meet, loose objects aside.
    std::size_t packed_objects() const;

    ObjectStore(ObjectStore &&) noexcept;
    ObjectStore &operator=(ObjectStore &&) noexcept;
    ~ObjectStore();

    struct Pack;
    struct Cache;

private:
    friend class PackReader;
    ObjectStore() = default;
    std::optional<RawObject> read_packed(Pack &pack, std::uint64_t offset, int depth);
    std::shared_ptr<const RawObject> read_base(Pack &pack, std::uint64_t offset, int depth);
    bool inflate_entry(std::string_view in, std::uint64_t size, std::string &out);

    std::filesystem::path objects_;
    std::vector<std::shared_ptr<Pack>> packs_;
    // One inflate state for every object (its set-up costs more than a small commit's inflation),
    // and the delta bases read lately, since a walk over trees meets the same chains again and again.
    std::unique_ptr<Cache> cache_;
};

// The store's packs read from other threads than the one that uses the store: one reader a thread,
// each with its own inflate state. They share nothing with the store but the mapped packs, which
// never change, and read entries stored whole only, no deltas. A reader must not outlive its store.
class PackReader {
public:
    explicit PackReader(const ObjectStore &store);
    ~PackReader();
    PackReader(const PackReader &) = delete;
    PackReader &operator=(const PackReader &) = delete;

    std::size_t packs() const;
    std::uint32_t entries(std::uint32_t pack) const;
    // The size of the pack file: a bound for the entries' places in it.
    std::uint64_t size(std::uint32_t pack) const;
    // Where the entry starts in its pack; none when the index says something impossible.
    std::optional<std::uint64_t> offset(PackEntry entry) const;
    // The type the header of the entry at `offset` states: 1 to 4 for an object stored whole (an
    // ObjectType), 6 and 7 for deltas; 0 when no header can be read there.
    int type_at(std::uint32_t pack, std::uint64_t offset) const;
    // The object stored whole at `offset`, exactly as the store reads it; false for a delta and
    // whatever the store would not read.
    bool read_whole(std::uint32_t pack, std::uint64_t offset, RawObject &out);

private:
    const ObjectStore &store_;
    libdeflate_decompressor *inflater_ = nullptr;
};

// `base` changed by a git delta (its source and target sizes, then copy and insert steps); false
// when the delta is malformed or does not fit the base.
bool apply_delta(std::string_view base, std::string_view delta, std::string &out);

enum class FileRead { Absent, Read, Refused };
// A regular file read whole into `text`: Absent when nothing is there, Refused when it cannot be
// read, is something else than a regular file (a link too, unless `follow_links`) or holds more
// than `limit` bytes.
FileRead read_file(const std::filesystem::path &file, std::size_t limit, bool follow_links,
                   std::string &text);
// The same for `name` in the open folder `folder` (a relative name; AT_FDCWD for the current one).
FileRead read_file_at(int folder, const char *name, std::size_t limit, bool follow_links, std::string &text);

// The commits at the boundary of a shallow clone (".git/shallow"), whose parents the repository
// does not hold: git shows them as commits without parents. Empty for a whole history; none when the
// file cannot be read or holds anything but object ids, one a line.
std::optional<std::vector<ObjectId>> shallow_commits(const std::filesystem::path &git_dir);

// Whether `root` and its ".git" folder (a folder, not a link or a file) belong to this process's
// user. libgit2 refuses a repository another user owns unless the user's configuration trusts it;
// such a folder is left to libgit2 and that rule.
bool owned_git_folder(const std::filesystem::path &root);

// Forty hexadecimal digits, either case; none otherwise.
// Object ids are already uniform hashes: their first bytes serve as a hash-table key.
struct ObjectIdHash {
    std::size_t operator()(const ObjectId &id) const {
        std::size_t h;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

std::optional<ObjectId> parse_object_id(std::string_view text);
std::string object_id_text(const ObjectId &id);

} // namespace git
