// Image bytes interned by fingerprint, and local image files read without following links and
// only while they stay unchanged.
#include "images/assets.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "project/held_files.h"
#include "project/project.h"
#include "support/populate.h"

namespace image_assets {

namespace {

// A single image may be up to `BYTES_LIMIT`, 10,485,760 bytes, so three of the largest fit under
// the byte cap together and a fourth does not.
constexpr std::size_t ASSET_ENTRIES = 128;
constexpr std::uint64_t ASSET_BYTES = 33'554'432;
constexpr std::size_t PATH_ENTRIES = 256;

std::atomic<std::uint64_t> opened_files{0};

// Built on first use. The free functions below hold this lock for their whole call, file read and
// hashing included, so `Assets` itself needs no locking.
support::Guarded<Assets> &tables() {
    static support::Guarded<Assets> assets;
    return assets;
}

// Sole owner of a descriptor, so every early return in `Assets::local` closes it; copying is
// deleted because two owners would close the same number twice.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The map must not be empty, since erasing `end()` is undefined; callers only come here with a map
// over its limit. A linear scan is enough for a few hundred entries.
template <class Map> void drop_least_used(Map &map) {
    auto oldest = map.begin();
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->second.used < oldest->second.used)
            oldest = it;
    map.erase(oldest);
}

} // namespace

// The change time is kept beside the modification time because a program can set the latter back
// after rewriting a file, but doing so moves the former.
Stamp stamp(const struct stat &m) {
    Stamp s;
    s.device = static_cast<std::int64_t>(m.st_dev);
    s.inode = static_cast<std::uint64_t>(m.st_ino);
    s.change_seconds = m.st_ctim.tv_sec;
    s.change_nanoseconds = m.st_ctim.tv_nsec;
    s.size = static_cast<std::uint64_t>(m.st_size);
    s.modified = std::pair<std::int64_t, std::int64_t>(m.st_mtim.tv_sec, m.st_mtim.tv_nsec);
    return s;
}

SharedAsset Assets::bytes(std::string bytes) {
    const std::uint64_t now = ++tick_;
    std::string fingerprint = project::digest(bytes);
    auto found = fingerprints_.find(fingerprint);
    SharedAsset asset = found != fingerprints_.end()
                            ? found->second.asset
                            : std::make_shared<const Asset>(
                                  Asset{fingerprint, std::make_shared<const std::string>(std::move(bytes))});
    // Runs for known content too, which renews its place in the eviction order while the buffer
    // already held stays shared.
    fingerprints_[fingerprint] = AssetEntry{asset, now};
    // The asset just stored has the newest stamp, so it goes last; holders keep evicted ones alive.
    auto total = [&] {
        std::uint64_t sum = 0;
        for (const auto &[key, entry] : fingerprints_)
            sum += entry.asset->bytes->size();
        return sum;
    };
    // Four images of 10 MiB make 41,943,040 bytes, so the oldest goes and 31,457,280 remain. The
    // size test also keeps the last entry from being dropped.
    while (fingerprints_.size() > ASSET_ENTRIES || (fingerprints_.size() > 1 && total() > ASSET_BYTES))
        drop_least_used(fingerprints_);
    return asset;
}

Result<SharedAsset> Assets::local(int folder, const std::string &name, const fs::path &path,
                                  std::uint64_t limit) {
    struct stat first {};
    if (::fstatat(folder, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode))
        return fail("Source");
    limit = std::min(limit, BYTES_LIMIT);
    // Tested before the tables are consulted, so a remembered file is still refused to a caller
    // with a smaller limit.
    if (static_cast<std::uint64_t>(first.st_size) > limit)
        return fail("Bytes");
    const Stamp expected = stamp(first);
    const std::uint64_t now = ++tick_;
    // A hit needs both tables: the same stamp for the path, and its content not yet evicted.
    // Otherwise the file is read again.
    if (auto known = paths_.find(path); known != paths_.end() && known->second.stamp == expected) {
        if (auto asset = fingerprints_.find(known->second.fingerprint); asset != fingerprints_.end()) {
            known->second.used = now;
            asset->second.used = now;
            return asset->second.asset;
        }
    }
    // No link as the last component, and no waiting on a special file put in the file's place.
    File file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd() < 0)
        return fail("Source");
    opened_files.fetch_add(1);
    struct stat opened {};
    // The name may have been given to another file between the look-up and the open; the stamp of
    // the descriptor shows it.
    if (::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode) || stamp(opened) != expected)
        return fail("Source");
    // Sized from the file, not from the cap, and never zeroed: the read fills it. One byte more than
    // the size tells a file that grew.
    std::string content;
    bool failed = false;
    content.resize_and_overwrite(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(opened.st_size), limit) + 1,
        [&](char *buffer, std::size_t room) {
            support::populate(buffer, room);
            std::size_t got = 0;
            // A read may return less than asked, so it repeats until the room is full or the file
            // ends. The lambda can only return a length, hence the `failed` flag.
            while (got < room) {
                const ssize_t n = ::read(file.fd(), buffer + got, room - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    failed = n < 0;
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            return got;
        });
    if (failed)
        return fail("Source");
    // True only when a file of exactly `limit` bytes grew after the stamp check. Other growth or
    // shrinking is left to the stamp comparisons below.
    if (content.size() > limit)
        return fail("Bytes");
    struct stat after {};
    if (::fstat(file.fd(), &after) != 0 || stamp(after) != expected)
        return fail("Source");
    struct stat again {};
    // The descriptor keeps following the old file after a rename, so the name is looked up once
    // more to notice a replacement.
    if (::fstatat(folder, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || stamp(again) != expected)
        return fail("Source");
    SharedAsset asset = bytes(std::move(content));
    paths_[path] = PathEntry{asset->fingerprint, expected, now};
    // Interning may have evicted assets, and paths leading to them could never hit again. The
    // asset just interned is still there, so its path stays.
    std::erase_if(paths_,
                  [&](const auto &entry) { return !fingerprints_.contains(entry.second.fingerprint); });
    while (paths_.size() > PATH_ENTRIES)
        drop_least_used(paths_);
    return asset;
}

Result<SharedAsset> bytes(std::string content) {
    if (content.size() > BYTES_LIMIT)
        return fail("Bytes");
    auto assets = tables().lock();
    if (!assets)
        return fail("Source");
    return (*assets)->bytes(std::move(content));
}

Result<SharedAsset> local(const fs::path &path, std::uint64_t limit) {
    auto assets = tables().lock();
    if (!assets)
        return fail("Source");
    return (*assets)->local(AT_FDCWD, path.string(), path, limit);
}

// `item` lives until the return, keeping the folder open for the calls made relative to it.
Result<SharedAsset> local(const fs::path &root, std::string_view relative, std::uint64_t limit) {
    auto item = project::open_item(root, relative);
    if (!item)
        return fail("Source");
    auto assets = tables().lock();
    if (!assets)
        return fail("Source");
    return (*assets)->local(item->folder.get(), item->name, root / relative, limit);
}

namespace testing {
std::uint64_t opened() {
    return opened_files.load();
}
// Assets still held elsewhere stay valid, and the count of opened files is not set back.
void reset() {
    if (auto assets = tables().lock())
        **assets = Assets();
}
} // namespace testing

} // namespace image_assets
