#pragma once
// Images under analysis: their bytes interned by fingerprint (the SHA-256 of the bytes), local
// image files read safely and only once while unchanged, and the facts store that keeps what is
// learnt about an image once per content in memory and in the cache folder.
//
// Lock order of the facts store: the lock table, then one image's lock (held for the whole call,
// computation included), then the memory tier. The asset tables have one mutex of their own.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace image_assets {

namespace fs = std::filesystem;

inline constexpr std::uint64_t BYTES_LIMIT = 10'485'760; // bytes of one analysed image

// ---- Assets

struct Asset {
    std::string fingerprint; // 64 lowercase hexadecimal digits
    std::shared_ptr<const std::string> bytes;
};
using SharedAsset = std::shared_ptr<const Asset>;

// What identifies one state of a file: a change of any field means the file may have changed.
struct Stamp {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t change_seconds = 0;
    std::int64_t change_nanoseconds = 0;
    std::uint64_t size = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> modified;
    bool operator==(const Stamp &) const = default;
};
Stamp stamp(const struct stat &metadata);

// The interning tables: at most 128 assets of at most 32 MiB together, and 256 paths read before.
class Assets {
public:
    SharedAsset bytes(std::string bytes);
    // The body of `local`, with the tables already locked: the file `name` in the open `folder`
    // (AT_FDCWD: `name` is the path itself), remembered as `path`.
    Result<SharedAsset> local(int folder, const std::string &name, const fs::path &path, std::uint64_t limit);
    std::size_t asset_count() const { return fingerprints_.size(); }
    std::size_t path_count() const { return paths_.size(); }

private:
    struct PathEntry {
        std::string fingerprint;
        Stamp stamp;
        std::uint64_t used = 0;
    };
    struct AssetEntry {
        SharedAsset asset;
        std::uint64_t used = 0;
    };
    std::map<fs::path, PathEntry> paths_;
    std::map<std::string, AssetEntry, std::less<>> fingerprints_;
    std::uint64_t tick_ = 0;
};

// Interns bytes: "Bytes" over 10 MiB, "Source" when the tables are unavailable.
Result<SharedAsset> bytes(std::string bytes);
// A local image file: only a regular file reached without a symbolic link, at most `limit` bytes
// (capped at 10 MiB), unchanged while read; an unchanged file is answered without opening it.
// "Source" or "Bytes".
Result<SharedAsset> local(const fs::path &path, std::uint64_t limit);
// The same for the file at `relative` in the project at `root`, reached beneath the folder the
// window holds and never through a link on the way: "Source" whatever stops it.
Result<SharedAsset> local(const fs::path &root, std::string_view relative, std::uint64_t limit);

namespace testing {
// How many files `local` has opened in this process.
std::uint64_t opened();
// The process-wide tables, emptied.
void reset();
} // namespace testing

// ---- Facts

inline constexpr std::size_t KEY_LIMIT = 160;
inline constexpr std::uint64_t RECORD_LIMIT = 1'048'576;
inline constexpr std::size_t RECORD_FACTS = 32;
inline constexpr std::uint64_t FOLDER_LIMIT = 67'108'864;
inline constexpr std::size_t MEMORY_ENTRIES = 256;
inline constexpr std::uint64_t MEMORY_BYTES = 8'388'608;

// kind + ":" + the SHA-256 of the settings' compact JSON text.
std::string fact_key(std::string_view kind, const support::Json &settings);

using MemoryKey = std::pair<std::string, std::string>; // fingerprint, fact key

// The memory tier: least recently stored or used goes first past 256 facts or 8 MiB.
class Memory {
public:
    void put(const MemoryKey &key, support::Json value);
    void remove(const MemoryKey &key);
    const support::Json *find(const MemoryKey &key) const;
    std::size_t size() const { return entries_.size(); }
    std::uint64_t bytes() const { return bytes_; }

private:
    struct Entry {
        support::Json value;
        std::uint64_t used = 0;
        std::uint64_t size = 0;
    };
    std::map<MemoryKey, Entry> entries_;
    std::uint64_t tick_ = 0;
    std::uint64_t bytes_ = 0;
};

// One image's record file: {"version":1,"fingerprint":...,"facts":{key: value}}.
struct Record {
    std::uint32_t version = 1;
    std::string fingerprint;
    support::Json facts = support::Json::object();
};
std::string record_text(const Record &record);
// The record at `path` for `fingerprint`, or none when it is absent, a link, over 1 MiB,
// malformed, of another version or fingerprint, or holds more than 32 facts.
std::optional<Record> read_record(const fs::path &path, std::string_view fingerprint);
// Sets the file's modification time to now; failures are ignored.
void touch(const fs::path &path);
// Deletes the least recently used records until the folder holds at most 64 MiB of them.
void evict(const fs::path &folder);

class Facts {
public:
    using Accept = std::function<bool(const support::Json &)>;
    using Compute = std::function<Result<support::Json>()>;
    // The fact of the image under `key`: from memory, from its record when `persist`, or computed
    // (at most once per call, never twice at once for one image) and stored when `accept` holds.
    Result<support::Json> get(const fs::path &folder, std::string_view fingerprint, std::string_view key,
                              bool persist, const Accept &accept, const Compute &compute);

private:
    using ImageLock = support::Guarded<std::monostate>;
    support::Guarded<std::map<std::string, std::weak_ptr<ImageLock>, std::less<>>> locks_;
    support::Guarded<Memory> memory_;
};

// The one store of the process.
Facts &facts();

} // namespace image_assets
