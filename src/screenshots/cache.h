#pragma once
// The local cache of screenshot images: one root (the data folder's "screenshot-cache", or
// "<chosen>/Lanternix Screenshots/<identifier>"), one folder per connection profile and account,
// each image beside a sidecar that proves its length and digest.
//
// Nothing is written into or deleted from a folder unless it holds this build's ownership record,
// and nothing in the cache may be a symbolic link: every check looks at the entry itself, reads
// that follow a check refuse links, and removals delete a link rather than its target.
//
// Lock order: a per-image lock of the registry (taken by downloads) before the store lock; the
// store lock is never held across a network wait. Every operation but `notify` blocks on the disk:
// call it on the blocking pool.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "screenshots/image.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace screenshot_cache {

namespace fs = std::filesystem;

inline constexpr std::string_view CHANGED_EVENT = "lanternix:screenshot-cache-changed";
inline constexpr std::string_view LOCATION_FILE = "screenshot-cache-location.json";
inline constexpr std::string_view OWNER_FILE = ".lanternix-screenshot-cache.json";
inline constexpr std::string_view MOVE_PREFIX = ".lanternix-cache-move-";
inline constexpr std::uint64_t IMAGE_LIMIT = 12'582'912;

// One image's download lock: a single permit. A waiter blocks only its own blocking-pool thread.
class ImageLock {
public:
    void acquire();
    void release();

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

// The managed state shared by every store: the store lock with the cache epoch, and the registry
// of per-image locks (weak, so an image nobody downloads holds no lock).
struct ScreenshotCache {
    // Locked from a store operation's first file access to its last; poisoned when one ends by
    // an exception, after which every operation answers "screenshot_cache_storage".
    support::Guarded<std::uint64_t> epoch;

    // The ownership record last proven, known by the identity of the root folder and of the
    // record's file (device, inode, size, change time): while both are the very same files, a poll
    // need not read and parse the record again. Read and written only under `epoch`'s lock.
    struct OwnerProof {
        std::string root;
        std::array<std::uint64_t, 7> identity{};
    };
    std::optional<OwnerProof> owner_proof;

    // The sidecars of one owner folder, as the store last read or wrote them, so that `contains`
    // (asked for every screenshot of every results poll) answers from memory and the image's size
    // alone, without reading the folder or a sidecar. Known by the
    // folder's identity (device, inode, change and modification times): a folder that anything but
    // the store's own writes changed is read again. Read and written only under `epoch`'s lock.
    struct Stored {
        std::string error;       // the sidecar's fault, when it has one
        std::string extension;   // of the sidecar's media type
        std::uint64_t bytes = 0; // the sidecar's length
    };
    struct FolderIndex {
        std::array<std::uint64_t, 6> identity{};
        // By asset key; a key with no sidecar is absent. Hashed: a folder holds thousands of keys,
        // and a poll looks up each once, where a tree walk would miss the cache at every level.
        std::unordered_map<std::string, Stored> keys;
    };
    // By the owner folder's path; the location record's identity and the root it named.
    std::map<std::string, FolderIndex, std::less<>> folders;
    struct RootProof {
        std::array<std::uint64_t, 6> record{}; // the location record's identity, all 0 when absent
        std::string data;
        fs::path root;
    };
    std::optional<RootProof> root_proof;
    // Forgets every index, after anything that moves or empties the cache.
    void forget() {
        folders.clear();
        root_proof.reset();
        owner_proof.reset();
    }

    // The lock of one image ("<profile>:<owner>:<asset key>"), shared by every caller that asks
    // while another holds it. Expired entries are swept on each registration.
    std::shared_ptr<ImageLock> image_lock(const std::string &key);
    std::size_t image_locks() const;

private:
    mutable std::mutex registry_mutex_;
    std::map<std::string, std::weak_ptr<ImageLock>> registry_;
};

// Holds an ImageLock for its life.
class ImageLockGuard {
public:
    explicit ImageLockGuard(std::shared_ptr<ImageLock> lock) : lock_(std::move(lock)) { lock_->acquire(); }
    ~ImageLockGuard() { lock_->release(); }
    ImageLockGuard(const ImageLockGuard &) = delete;
    ImageLockGuard &operator=(const ImageLockGuard &) = delete;

private:
    std::shared_ptr<ImageLock> lock_;
};

// The account part of every cache path: the connection profile and the SHA-256 of the cloud
// context the run was started with.
struct Scope {
    std::string profile;
    std::string owner;

    // The scope of the account connected for the window, which must be the one `context`
    // ("oauth:" + connection context) names: "lanternix_connection_changed" otherwise.
    static Result<Scope> capture(std::string_view label, std::string_view context);
    // The window's account still has this profile.
    Status ensure_owner(std::string_view label) const;
};

// The cache's report.
struct CacheInfo {
    std::string path; // the root, invalid UTF-8 replaced
    bool custom = false;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const CacheInfo &) const = default;
};
void to_json(support::Json &out, const CacheInfo &info);

// The facts the root is found from.
struct Environment {
    fs::path data;          // the application data folder
    std::string identifier; // the application identifier, the owner in the ownership record
    bool location = true;   // a chosen location is honoured

    // The chosen folder of the location record, none for the default.
    Result<std::optional<fs::path>> saved() const;
    Result<fs::path> root_for(const std::optional<fs::path> &chosen) const;
    Result<fs::path> root() const;
    // True for a real folder holding a valid ownership record of `expected`; false when absent.
    Result<bool> owned(std::string_view expected, const fs::path &folder) const;
};

// The asset key of a screenshot URL: SHA-256 of the URL without fragment and with only its
// "versionId" query pair. "Unrecognized screenshot URL" for anything but a storage URL.
Result<std::string> asset_key(std::string_view url);

Status validate_image(std::string_view mime, std::string_view bytes);
Result<std::string> extension(std::string_view mime);
// Without following a link: absent false, a regular file true, anything else unsafe.
Result<bool> regular(const fs::path &path);
// A real folder, or one made now (mode 0700, parents not created).
Status directory(const fs::path &path);
struct Usage {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
Result<Usage> usage(const fs::path &folder);
// A regular file's bytes (at most `limit`), never through a link: a link or another kind of entry
// is "screenshot_cache_unsafe_location"; otherwise the texts of project::bounded_read.
Result<std::string> read_entry(const fs::path &path, std::uint64_t limit);
// The ownership record's bytes for `identifier`.
std::string owner_record(std::string_view identifier);
// Copies every file of `source` into `target` (folders made as needed); a file already there must
// hold the same bytes ("screenshot_cache_move_conflict"). Links and special files are refused.
Status copy_tree(const fs::path &source, const fs::path &target);

class Store {
public:
    Store(Environment environment, std::shared_ptr<ScreenshotCache> state)
        : environment_(std::move(environment)), state_(std::move(state)) {}
    // The store of the application: its data folder, identifier and managed ScreenshotCache.
    static Result<Store> app(shell::App &app);

    const Environment &environment() const { return environment_; }
    ScreenshotCache &state() const { return *state_; }

    Result<std::uint64_t> epoch() const;
    Status put(const Scope &scope, std::string_view url, std::string_view mime, std::string_view bytes,
               std::uint64_t epoch) const;
    Result<std::optional<cloud::Image>> read(const Scope &scope, std::string_view url) const;
    // Sidecar and size only; the image is not read.
    Result<bool> contains(const Scope &scope, std::string_view url) const;
    Result<CacheInfo> info() const;
    Result<CacheInfo> clear() const;
    // Moves the cache to `target` (a canonical folder, or none for the default) without losing a
    // file; the location record changes only once the new root is in place.
    Result<CacheInfo> relocate(const std::optional<fs::path> &target) const;
    // The report to every window; every failure is ignored.
    static void notify(shell::App &app);

    // root/profile/owner/key, without extension (made, with the root, when `create`).
    Result<fs::path> paths(const fs::path &root, const Scope &scope, std::string_view key, bool create) const;
    Result<CacheInfo> info_locked() const;

private:
    struct Located;
    Result<Located> locate(const Scope &scope, std::string_view key) const;
    // The cache root, through the state's proof of the location record (the proof's own path,
    // valid until the next call under the same store lock).
    Result<const fs::path *> known_root() const;
    // The index of an owner folder (read again when the folder changed); none when it is absent.
    Result<const ScreenshotCache::FolderIndex *> folder_index(const fs::path &folder) const;
    // Records what a put just wrote.
    void remember(const fs::path &folder, const std::string &key, ScreenshotCache::Stored stored) const;
    // Environment::owned of the root with the store's identifier, through the owner proof.
    Result<bool> owned_root(const fs::path &root) const;

    Environment environment_;
    std::shared_ptr<ScreenshotCache> state_;
};

// Runs one piece of a command's work; a piece that ends by an exception is "screenshot_cache_storage".
template <class F> auto blocking(F &&work) -> decltype(work()) {
    try {
        return work();
    } catch (...) {
        return fail("screenshot_cache_storage");
    }
}

// The commands of the cache's settings.
Result<CacheInfo> screenshot_cache_info(shell::App &app);
Result<CacheInfo> screenshot_cache_clear(shell::App &app);
Result<std::optional<CacheInfo>> screenshot_cache_choose_directory(shell::App &app, std::string_view window);
Result<CacheInfo> screenshot_cache_reset_directory(shell::App &app);

namespace testing {
// Makes the next location record write fail, as a full disk would.
void fail_next_record_write();
// Makes the next removal of the old cache after a move fail, as a busy volume would.
void fail_next_old_removal();
} // namespace testing

} // namespace screenshot_cache
