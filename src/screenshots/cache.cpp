/*
 * Stores screenshot images on disk, each beside a JSON sidecar, under root/profile/owner/key. A
 * URL is first reduced to its asset key; then, under the store lock, the root is found through the
 * location record and its ownership record is checked before anything inside is used. The sidecar
 * is the commit mark: an image without one counts as absent and is removed when noticed. Presence
 * checks are answered from indexes and proofs held in the shared state, each valid only while the
 * lstat identity it was taken with still matches. Clearing raises the epoch, so a put that carries
 * an older epoch is refused.
 */
#include "screenshots/cache.h"
#include "screenshots/cache_codes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "platform/http_client.h"
#include "platform/shell.h"
#include "project/project.h"
#include "screenshots/gallery.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/url.h"
#include "support/utf8.h"

namespace screenshot_cache {

using support::Json;

namespace {

constexpr std::string_view INVALID = "screenshot_cache_invalid_image";
constexpr std::string_view CHANGED = "lanternix_connection_changed";
// Bounds both small JSON records, the ownership record and each sidecar.
constexpr std::uint64_t RECORD_LIMIT = 4096;
constexpr std::uint64_t LOCATION_LIMIT = 65'536;

// Every poll checks the scope's two names: one table look-up a character instead of three ranges.
constexpr std::array<bool, 256> HEX_DIGIT = [] {
    std::array<bool, 256> table{};
    // The loop variable is unsigned, so it can index the table directly; plain char may be
    // negative.
    for (unsigned char c : std::string_view("0123456789abcdefABCDEF"))
        table[c] = true;
    return table;
}();

// Profile, owner and key become path components, so this test also guards the path: 64 hex digits
// leave no room for a slash, a dot or an empty name. Either letter case passes.
bool hex64(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return HEX_DIGIT[static_cast<unsigned char>(c)]; });
}

// Must hold every extension that extension() can return: put removes stale images by this list,
// and folder_index ignores an image whose extension is not in it.
constexpr std::array<std::string_view, 3> IMAGE_EXTENSIONS = {"png", "jpg", "webp"};

// `base` / `name` as fs::path's operator/ joins them, into a plain string: the per-poll checks
// of contains() build their paths without splitting them into components.
void join(std::string &base, std::string_view name) {
    // The separator is added only when missing: "/a" and "/a/" joined with "b" both give "/a/b".
    // The name is expected to be relative, since a leading slash would not replace the base.
    if (!base.empty() && base.back() != '/')
        base += '/';
    base += name;
}

// What changes when an entry of a folder is added, removed or renamed (or the folder replaced).
std::optional<std::array<std::uint64_t, 6>> identity_of(const char *path) {
    // lstat describes the entry itself, so a link put in the folder's place has an identity of its
    // own and does not match.
    struct stat info;
    if (::lstat(path, &info) != 0)
        return std::nullopt;
    // Device and inode reveal a replaced folder, the two times a changed list of entries. Writing
    // into an existing file in place moves neither time of the folder.
    return std::array<std::uint64_t, 6>{
        static_cast<std::uint64_t>(info.st_dev),         static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::uint64_t>(info.st_mtim.tv_sec), static_cast<std::uint64_t>(info.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(info.st_ctim.tv_sec), static_cast<std::uint64_t>(info.st_ctim.tv_nsec)};
}
std::optional<std::array<std::uint64_t, 6>> identity_of(const fs::path &path) {
    return identity_of(path.c_str());
}

// Removes the images of `base` that stand without a sidecar: a put that ended before writing its
// sidecar leaves one, and it must never be read against a sidecar written later for another image.
void remove_orphans(const fs::path &base) {
    // Call this only once the sidecar is known to be absent, as it does not look for one. Links
    // and folders under these names are left alone, and a failed unlink is ignored.
    for (auto ext : IMAGE_EXTENSIONS) {
        fs::path image = fs::path(base).concat(".").concat(ext);
        struct stat info;
        if (::lstat(image.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            (void)::unlink(image.c_str());
    }
}

// lstat: none when the entry is absent, the operating system's failure as "storage".
Result<std::optional<struct stat>> look(const char *path) {
    struct stat info;
    if (::lstat(path, &info) == 0)
        return std::optional<struct stat>(info);
    // Only ENOENT means absent. A folder that may not be searched, for example, is a failure, so
    // an entry that cannot be seen is not mistaken for one that is not there.
    if (errno == ENOENT)
        return std::optional<struct stat>();
    return failure(STORAGE);
}
Result<std::optional<struct stat>> look(const fs::path &path) {
    return look(path.c_str());
}

} // namespace

// The check before a read looks at the entry itself; opening without following keeps a link
// swapped in after that check from being followed.
Result<std::string> read_entry(const fs::path &path, std::uint64_t limit) {
    // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO; the type check
    // below then refuses it. O_NOFOLLOW makes a link in the last component fail with ELOOP, which
    // is reported as unsafe.
    support::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT)
            return fail("File does not exist");
        if (errno == ELOOP)
            return failure(UNSAFE);
        return fail(support::os_error(errno));
    }
    // The type and size are taken from the open descriptor, so they belong to the very file that
    // is read, whatever happens to the path meanwhile.
    struct stat info;
    if (::fstat(file.get(), &info) != 0)
        return fail(support::os_error(errno));
    if (!S_ISREG(info.st_mode))
        return failure(UNSAFE);
    return support::read_bounded(file.get(), static_cast<std::uint64_t>(info.st_size), limit);
}

namespace {

// regular() and read_entry() in one step: none when absent. One open instead of a look and an
// open keeps the per-poll checks of contains() cheap.
Result<std::optional<std::string>> read_if_regular(const fs::path &path, std::uint64_t limit) {
    support::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        // Unlike read_entry, failures here are only the two cache codes, with no operating system
        // text.
        return failure(errno == ELOOP ? UNSAFE : STORAGE);
    }
    struct stat info;
    if (::fstat(file.get(), &info) != 0)
        return failure(STORAGE);
    if (!S_ISREG(info.st_mode))
        return failure(UNSAFE);
    auto size = static_cast<std::uint64_t>(info.st_size);
    // Strictly below the limit, so the buffer of one byte more stays within it. A file of exactly
    // the limit, or a larger one, goes to the bounded read.
    if (size < limit) {
        // A regular file reads short only at its end: one read of a byte more than its size proves
        // the whole of it, where a read to the end would take a second call.
        std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
        ssize_t n = ::pread(file.get(), bytes.data(), bytes.size(), 0);
        // With a size of 300, 301 bytes are asked for: 300 back proves the end was reached, 301
        // means the file grew and 299 that it shrank.
        if (n >= 0 && static_cast<std::uint64_t>(n) == size) {
            bytes.resize(static_cast<std::size_t>(n));
            return std::optional<std::string>(std::move(bytes));
        }
        // Changed while read: read it again from the start, to its end.
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0)
        return failure(STORAGE);
    return std::optional<std::string>(LX_TRY(support::read_bounded(file.get(), size, limit)));
}

} // namespace

// Environment::owned accepts exactly this shape, version 1 and the same owner text, so the two
// must change together.
std::string owner_record(std::string_view identifier) {
    Json json = Json::object();
    json["version"] = 1;
    json["owner"] = identifier;
    return support::dump(json);
}

namespace {

// Valid JSON of another kind, such as an array, fails as well, so callers can look up members
// without checking the type again.
Result<Json> parse_object(std::string_view text) {
    auto value = support::parse_json(text);
    if (!value || !value->is_object())
        return fail("not an object");
    return std::move(*value);
}

// What a sidecar states about its image. read() compares both length and digest with the file;
// contains() compares only the length.
struct Sidecar {
    std::string mime;
    std::uint64_t bytes = 0;
    std::string digest;
};

// None when any of the three members is missing or of the wrong type; a negative or fractional
// length is refused too. The media type's value is not judged here: callers pass it to
// extension().
std::optional<Sidecar> parse_sidecar(std::string_view text) {
    auto json = parse_object(text);
    if (!json)
        return std::nullopt;
    auto mime = json->find("mime");
    auto bytes = json->find("bytes");
    auto digest = json->find("digest");
    if (mime == json->end() || !mime->is_string() || bytes == json->end() || !bytes->is_number_unsigned() ||
        digest == json->end() || !digest->is_string())
        return std::nullopt;
    return Sidecar{mime->get<std::string>(), bytes->get<std::uint64_t>(), digest->get<std::string>()};
}

// The member names and types must stay those that parse_sidecar looks for, or every image written
// would read back as invalid.
std::string sidecar_text(std::string_view mime, std::string_view bytes) {
    Json json = Json::object();
    json["mime"] = mime;
    json["bytes"] = static_cast<std::uint64_t>(bytes.size());
    json["digest"] = project::digest(bytes);
    return support::dump(json);
}

// Creates a root's missing ancestors (mode 0777 before the umask); a root without a parent fails.
Status make_parent(const fs::path &root) {
    // The parent of "/" is "/" itself and a bare relative name has an empty parent, so neither can
    // serve as a root.
    fs::path parent = root.parent_path();
    if (parent.empty() || parent == root)
        return failure(STORAGE);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return failure(STORAGE);
    return {};
}

// Walks the tree by descriptors, opening each child relative to its parent, so a folder swapped
// for a link during the walk is refused instead of followed. Bytes count every regular file, files
// only the images: a png of 1000 bytes with a sidecar of 120 gives 1 file and 1120 bytes.
Result<Usage> usage_at(int folder_fd) {
    Usage total;
    auto names = support::folder_names(folder_fd);
    if (!names)
        return failure(STORAGE);
    for (const std::string &name : *names) {
        struct stat info;
        // An entry that disappears between the listing and this call fails the whole count instead
        // of being skipped.
        if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(STORAGE);
        if (S_ISLNK(info.st_mode))
            return failure(UNSAFE);
        if (S_ISDIR(info.st_mode)) {
            support::Descriptor child(
                ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The entry was a folder a moment ago, so a link or another kind of entry found now
            // means it was swapped.
            if (!child.valid())
                return failure(errno == ELOOP || errno == ENOTDIR ? UNSAFE : STORAGE);
            auto inner = LX_TRY(usage_at(child.get()));
            total.files += inner.files;
            total.bytes += inner.bytes;
        } else if (S_ISREG(info.st_mode)) {
            total.bytes += static_cast<std::uint64_t>(info.st_size);
            auto dot = name.rfind('.');
            if (dot != std::string_view::npos) {
                auto ext = name.substr(dot + 1);
                if (ext == "png" || ext == "jpg" || ext == "webp")
                    ++total.files;
            }
        }
    }
    return total;
}

} // namespace

// ---- Image locks

void ImageLock::acquire() {
    std::unique_lock lock(mutex_);
    // The condition is tested again after each wake-up, so a spurious one, or another thread
    // taking the permit first, just leads back to waiting.
    free_.wait(lock, [this] { return !held_; });
    held_ = true;
}

// The permit is a flag, not a mutex kept locked, so it may be given back on a different thread
// from the one that took it.
void ImageLock::release() {
    {
        // The inner block ends before the notification, so the woken thread does not at once run
        // into a mutex that is still held.
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    free_.notify_one();
}

// Callers with the same key share one lock for as long as any of them keeps the returned pointer.
// The registry holds it weakly, so it vanishes with its last holder.
std::shared_ptr<ImageLock> ScreenshotCache::image_lock(const std::string &key) {
    std::lock_guard lock(registry_mutex_);
    std::erase_if(registry_, [](const auto &entry) { return entry.second.expired(); });
    // Holders drop their pointers without the registry's mutex, so an entry that survived the
    // sweep can still expire before lock(); it is then overwritten below.
    if (auto it = registry_.find(key); it != registry_.end())
        if (auto existing = it->second.lock())
            return existing;
    auto made = std::make_shared<ImageLock>();
    registry_[key] = made;
    return made;
}

// Entries that expired since the last sweep are still in the map, so only live ones are counted.
std::size_t ScreenshotCache::image_locks() const {
    std::lock_guard lock(registry_mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(registry_, [](const auto &entry) { return !entry.second.expired(); }));
}

// ---- Scope

Result<Scope> Scope::capture(std::string_view label, std::string_view context) {
    if (!build_info::enabled("integrations.cloud.screenshotCache.enabled"))
        return fail("screenshot_cache_disabled");
    auto current = LX_TRY(connection_profiles::Scope::current(label));
    constexpr std::string_view OAUTH = "oauth:";
    if (context.starts_with(OAUTH)) {
        // For the context "oauth:abc" the window's connection context must be "abc". A context
        // without the prefix is accepted only when the window has no connection context at all.
        if (!current.context || *current.context != context.substr(OAUTH.size()))
            return failure(CHANGED);
    } else if (current.context) {
        return failure(CHANGED);
    }
    if (!current.id)
        return failure(CHANGED);
    // Hashing the context gives a folder name of fixed form that passes hex64 and does not show
    // the context itself.
    return Scope{std::move(*current.id), support::sha256_hex(context)};
}

Status Scope::ensure_owner(std::string_view label) const {
    auto current = LX_TRY(connection_profiles::Scope::current(label));
    // Only the profile is compared; the owner hash, made from the run's context, is not checked
    // again.
    if (!current.id || *current.id != profile)
        return failure(CHANGED);
    return {};
}

void to_json(Json &out, const CacheInfo &info) {
    out = Json::object();
    out["path"] = info.path;
    out["custom"] = info.custom;
    out["files"] = info.files;
    out["bytes"] = info.bytes;
}

// ---- Helpers

Result<std::string> asset_key(std::string_view text) {
    // The test of lanternix_api::image_url, on the one parse the key is made from.
    auto url = support::url::parse(text);
    if (!url || !cloud::valid_origin(*url, cloud::STORAGE_HOST))
        return fail("Unrecognized screenshot URL");
    // The first versionId pair wins and later ones are ignored. An empty value still counts, so
    // "?versionId=" gives a different key from no query at all.
    std::optional<std::string> version;
    if (url->query)
        for (auto &[name, value] : support::url::parse_form(*url->query))
            if (name == "versionId") {
                version = std::move(value);
                break;
            }
    // For example, "/a.png?x=1&versionId=7#top" is keyed as "/a.png?versionId=7", so links to one
    // version that differ only in other parameters share a single cache entry.
    url->query.reset();
    url->fragment.reset();
    if (version)
        url->query = platform::http_client::form_encode({{"versionId", *version}});
    return support::sha256_hex(url->serialize());
}

// Compares only the leading signature with the claimed media type; the image is not decoded. For
// WebP, bytes 4 to 7 hold a length that is not checked. A file of exactly IMAGE_LIMIT bytes still
// passes.
Status validate_image(std::string_view mime, std::string_view bytes) {
    bool ok = false;
    if (mime == "image/png")
        ok = bytes.size() >= 8 && bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
    else if (mime == "image/jpeg")
        ok = bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF");
    else if (mime == "image/webp")
        ok = bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
    if (!ok || bytes.size() > IMAGE_LIMIT)
        return failure(INVALID);
    return {};
}

// The match is exact: "image/jpg" or upper-case letters are invalid. A type added here also needs
// its signature in validate_image and its extension in IMAGE_EXTENSIONS and usage_at.
Result<std::string> extension(std::string_view mime) {
    if (mime == "image/png")
        return std::string("png");
    if (mime == "image/jpeg")
        return std::string("jpg");
    if (mime == "image/webp")
        return std::string("webp");
    return failure(INVALID);
}

Result<bool> regular(const fs::path &path) {
    auto info = LX_TRY(look(path));
    if (!info)
        return false;
    if (!S_ISREG(info->st_mode))
        return failure(UNSAFE);
    return true;
}

// Makes one level only, so callers go from the root downwards. A link is unsafe even when it
// points to a folder.
Status directory(const fs::path &path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return failure(UNSAFE);
    }
    if (::mkdir(path.c_str(), 0700) != 0)
        return failure(STORAGE);
    return {};
}

Result<Usage> usage(const fs::path &folder) {
    support::Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Which of the two errors a link gives depends on the system when both flags are set, so both
    // are taken as unsafe.
    if (!fd.valid())
        return failure(errno == ELOOP || errno == ENOTDIR ? UNSAFE : STORAGE);
    return usage_at(fd.get());
}

// ---- Environment

Result<std::optional<fs::path>> Environment::saved() const {
    if (!location)
        return std::optional<fs::path>();
    auto text = LX_TRY(read_if_regular(data / LOCATION_FILE, LOCATION_LIMIT));
    if (!text)
        return std::optional<fs::path>();
    auto json = parse_object(*text);
    // A damaged record is a failure and does not fall back to the default: otherwise a cache kept
    // elsewhere would seem empty and new images would go to a second root.
    if (!json)
        return failure(STORAGE);
    auto value = json->find("directory");
    if (value == json->end() || value->is_null())
        return std::optional<fs::path>();
    if (!value->is_string())
        return failure(STORAGE);
    return std::optional<fs::path>(fs::path(value->get<std::string>()));
}

Result<fs::path> Environment::root_for(const std::optional<fs::path> &chosen) const {
    if (!chosen)
        return data / "screenshot-cache";
    std::error_code ec;
    // A chosen folder that is gone is an error; the default root is not used in its place.
    if (!fs::is_directory(*chosen, ec))
        return failure(STORAGE);
    auto canonical = fs::canonical(*chosen, ec);
    // is_directory follows links, so comparing with the canonical form is what refuses a chosen
    // path that runs through one.
    if (ec || !chosen->is_absolute() || !project::same_path(canonical, *chosen))
        return failure(STORAGE);
    // The cache gets its own subfolder, so clearing it does not touch other files in the chosen
    // folder. "/media/disk" leads to "/media/disk/Lanternix Screenshots/" followed by the
    // identifier.
    fs::path folder = *chosen / "Lanternix Screenshots";
    auto info = LX_TRY(look(folder));
    if (info && !S_ISDIR(info->st_mode))
        return failure(UNSAFE);
    return folder / identifier;
}

Result<fs::path> Environment::root() const {
    return root_for(LX_TRY(saved()));
}

// False means only that nothing is there, which lets put create the root. A folder that exists but
// cannot be proven to be ours is an error, so it is neither adopted nor deleted.
Result<bool> Environment::owned(std::string_view expected, const fs::path &folder) const {
    auto info = LX_TRY(look(folder));
    if (!info)
        return false;
    if (!S_ISDIR(info->st_mode))
        return failure(UNSAFE);
    auto text = LX_TRY(read_if_regular(folder / OWNER_FILE, RECORD_LIMIT));
    if (!text)
        return failure(UNSAFE);
    auto json = parse_object(*text);
    if (!json)
        return failure(UNSAFE);
    auto version = json->find("version");
    auto owner = json->find("owner");
    if (version == json->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1 ||
        owner == json->end() || !owner->is_string() || owner->get<std::string>() != expected)
        return failure(UNSAFE);
    return true;
}

// ---- Store

struct Store::Located {
    fs::path base; // root/profile/owner/key
    // None when the key has no sidecar; the extension below is then empty.
    std::optional<Sidecar> sidecar;
    std::string extension;
};

Result<Store> Store::app(shell::App &app) {
    if (!build_info::enabled("integrations.cloud.screenshotCache.enabled"))
        return fail("screenshot_cache_disabled");
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return failure(STORAGE);
    auto *state = app.try_state<ScreenshotCache>();
    if (!state)
        return failure(STORAGE);
    // The App owns the state and outlives every command, so the store only borrows it.
    std::shared_ptr<ScreenshotCache> borrowed(std::shared_ptr<void>(), state);
    return Store(Environment{std::move(*data), std::string(context::IDENTIFIER),
                             build_info::enabled("integrations.cloud.screenshotCache.location")},
                 std::move(borrowed));
}

// The names are checked before any path is built from them. In both modes a root that belongs to
// someone else fails at owned_root, before anything is created.
Result<fs::path> Store::paths(const fs::path &root, const Scope &scope, std::string_view key,
                              bool create) const {
    if (!hex64(scope.profile) || !hex64(scope.owner) || !hex64(key))
        return failure(UNSAFE);
    fs::path profile = root / scope.profile;
    fs::path owner = profile / scope.owner;
    bool owned = LX_TRY(owned_root(root));
    if (create) {
        // Not owned means absent here, as any other case has already failed. The record is written
        // straight after the root is made, before any folder goes inside.
        if (!owned) {
            LX_TRY_VOID(make_parent(root));
            LX_TRY_VOID(directory(root));
            LX_TRY_VOID(
                project::atomic_write(root / OWNER_FILE, owner_record(environment_.identifier), false));
        }
        LX_TRY_VOID(directory(profile));
        LX_TRY_VOID(directory(owner));
    } else if (owned) {
        // Nothing is made when only looking: missing folders are fine, as the later look-up simply
        // finds nothing, but a link or file in their place is refused.
        for (const auto &folder : {profile, owner}) {
            auto info = LX_TRY(look(folder));
            if (info && !S_ISDIR(info->st_mode))
                return failure(UNSAFE);
        }
    }
    return owner / std::string(key);
}

namespace {

// The root folder's and the ownership record's identity, none when either is not there as the
// right kind of entry. An atomic rewrite of the record gives it a new inode; one in place moves its
// change time.
std::optional<std::array<std::uint64_t, 7>> owner_identity(const std::string &root) {
    struct stat folder {
    }, record{};
    if (::lstat(root.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return std::nullopt;
    std::string file = root;
    join(file, OWNER_FILE);
    if (::lstat(file.c_str(), &record) != 0 || !S_ISREG(record.st_mode))
        return std::nullopt;
    // The root folder's own times are left out, since adding a profile folder changes them and
    // would needlessly drop the proof.
    return std::array<std::uint64_t, 7>{
        static_cast<std::uint64_t>(folder.st_dev),         static_cast<std::uint64_t>(folder.st_ino),
        static_cast<std::uint64_t>(record.st_dev),         static_cast<std::uint64_t>(record.st_ino),
        static_cast<std::uint64_t>(record.st_size),        static_cast<std::uint64_t>(record.st_ctim.tv_sec),
        static_cast<std::uint64_t>(record.st_ctim.tv_nsec)};
}

} // namespace

Result<bool> Store::owned_root(const fs::path &root) const {
    auto &proof = state_->owner_proof;
    // Taken before the record is read, so that it can be compared with the state after the read.
    auto before = owner_identity(root.native());
    if (before && proof && proof->root == root.native() && proof->identity == *before)
        return true;
    // Dropped before the full check, so a failure or an absent root leaves no old proof behind.
    proof.reset();
    bool owned = LX_TRY(environment_.owned(environment_.identifier, root));
    // Remembered only when nothing changed around the read, so the proof is of the bytes read.
    if (owned && before && owner_identity(root.native()) == before)
        proof = ScreenshotCache::OwnerProof{root.native(), *before};
    return owned;
}

Result<std::uint64_t> Store::epoch() const {
    // The lock yields nothing once it is poisoned; each store operation then reports a storage
    // failure.
    auto lock = state_->epoch.lock();
    if (!lock)
        return failure(STORAGE);
    return **lock;
}

// Arguments are checked before the lock is taken. The epoch must be the one read before the image
// was fetched; an image already stored under the key is replaced.
Status Store::put(const Scope &scope, std::string_view url, std::string_view mime, std::string_view bytes,
                  std::uint64_t epoch) const {
    auto key = LX_TRY(asset_key(url));
    LX_TRY_VOID(validate_image(mime, bytes));
    auto lock = state_->epoch.lock();
    if (!lock)
        return failure(STORAGE);
    // If the epoch was 3 when the caller read it and a clear has since made it 4, the put stops
    // here and the emptied cache stays empty.
    if (**lock != epoch)
        return fail("screenshot_cache_cleared");
    auto root = LX_TRY(environment_.root());
    auto base = LX_TRY(paths(root, scope, key, true));
    auto ext = LX_TRY(extension(mime));
    fs::path image = fs::path(base).concat("." + ext);
    fs::path sidecar = fs::path(base).concat(".json");
    (void)LX_TRY(regular(image));
    // A link or folder under either name ends the put here, before any old entry is removed.
    const bool had_sidecar = LX_TRY(regular(sidecar));
    const fs::path folder = base.parent_path();
    // The folder's index is kept through the put only when it was current; a failed put drops it.
    std::optional<ScreenshotCache::FolderIndex> index;
    if (auto known = state_->folders.find(folder.native()); known != state_->folders.end()) {
        // Compared before this put makes its own changes below; after them the identity would no
        // longer match.
        if (identity_of(folder) == known->second.identity)
            index = std::move(known->second);
        state_->folders.erase(known);
    }
    // The old sidecar goes first, durably, and the sidecar is written last: a crash anywhere leaves
    // the image without a sidecar (ignored and removed at the next look), never an image read
    // against another image's sidecar.
    if (had_sidecar) {
        if (::unlink(sidecar.c_str()) != 0)
            return failure(STORAGE);
        // Syncing the folder makes the removal of the old sidecar durable before the new image can
        // appear.
        support::Descriptor parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!parent.valid() || ::fsync(parent.get()) != 0)
            return failure(STORAGE);
    }
    for (auto other : IMAGE_EXTENSIONS)
        if (other != ext) {
            // When a key changes type, say from png to webp, the old png would otherwise stay
            // beside the new image and be counted in the usage.
            fs::path stale = fs::path(base).concat(".").concat(other);
            if (LX_TRY(regular(stale)) && ::unlink(stale.c_str()) != 0)
                return failure(STORAGE);
        }
    if (!project::atomic_write(image, bytes, true))
        return failure(STORAGE);
    if (!project::atomic_write(sidecar, sidecar_text(mime, bytes), true))
        return failure(STORAGE);
    if (index) {
        // Taken after the last write, so it includes the changes this put made and the next
        // contains() finds the index current.
        if (auto now = identity_of(folder)) {
            index->identity = *now;
            index->keys[key] = ScreenshotCache::Stored{{}, ext, bytes.size()};
            state_->folders.emplace(folder.native(), std::move(*index));
        }
    }
    return {};
}

Result<const fs::path *> Store::known_root() const {
    auto &proof = state_->root_proof;
    // Stays all zeros when there is no location record or when chosen locations are off, so a
    // record that appears later no longer matches.
    std::array<std::uint64_t, 6> record{};
    if (environment_.location) {
        std::string file = environment_.data.native();
        join(file, LOCATION_FILE);
        // The identity is taken before the record is read: if the record changes in between, the
        // proof holds the older identity and the next call reads again.
        if (auto found = identity_of(file.c_str()))
            record = *found;
    }
    if (proof && proof->data == environment_.data.native() && proof->record == record)
        return &proof->root;
    proof.reset();
    auto root = LX_TRY(environment_.root());
    proof = ScreenshotCache::RootProof{record, environment_.data.native(), std::move(root)};
    return &proof->root;
}

// Returns the index kept in the state when the folder is unchanged, otherwise lists the folder and
// reads each sidecar. The pointer is valid until that entry is erased, so use it only under the
// same store lock.
Result<const ScreenshotCache::FolderIndex *> Store::folder_index(const fs::path &folder) const {
    auto &folders = state_->folders;
    auto before = identity_of(folder);
    if (!before) {
        folders.erase(folder.native());
        return nullptr;
    }
    if (auto known = folders.find(folder.native());
        known != folders.end() && known->second.identity == *before)
        return &known->second;
    folders.erase(folder.native());
    support::Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return failure(errno == ELOOP || errno == ENOTDIR ? UNSAFE : STORAGE);
    auto names = support::folder_names(fd.get());
    if (!names)
        return failure(STORAGE);
    std::map<std::string, std::vector<std::string>, std::less<>> images; // key -> extensions found
    std::vector<std::string> sidecars;
    for (std::string_view name : *names) {
        auto dot = name.find('.');
        // In a name such as 64 hex digits followed by ".png" the first dot is at position 64 and
        // the extension starts at 65. Names of any other form are skipped.
        if (dot != 64 || !hex64(name.substr(0, 64)))
            continue;
        auto ext = name.substr(65);
        if (ext == "json")
            sidecars.emplace_back(name.substr(0, 64));
        else if (std::ranges::find(IMAGE_EXTENSIONS, ext) != IMAGE_EXTENSIONS.end())
            images[std::string(name.substr(0, 64))].emplace_back(ext);
    }
    ScreenshotCache::FolderIndex index;
    for (const auto &key : sidecars) {
        ScreenshotCache::Stored stored;
        // A faulty sidecar does not fail the folder: its error is stored under its own key, and
        // contains() reports it only for that image.
        auto text = read_if_regular(folder / (key + ".json"), RECORD_LIMIT);
        std::optional<Sidecar> parsed;
        if (!text)
            stored.error = text.error();
        else if (!*text)
            continue; // gone since the listing
        else if (!(parsed = parse_sidecar(**text)))
            stored.error = INVALID;
        else if (auto ext = extension(parsed->mime); !ext)
            stored.error = ext.error();
        else {
            stored.extension = *ext;
            stored.bytes = parsed->bytes;
        }
        index.keys.emplace(key, std::move(stored));
    }
    for (const auto &[key, found] : images)
        if (!index.keys.contains(key))
            remove_orphans(folder / key);
    // Taken after the orphans are removed, since removing them changes the folder's times; the
    // earlier identity would not match at the next call.
    auto after = identity_of(folder);
    if (!after)
        return nullptr;
    index.identity = *after;
    return &folders.emplace(folder.native(), std::move(index)).first->second;
}

// Steps shared by read and contains, under the store lock: the path and the sidecar, if any.
Result<Store::Located> Store::locate(const Scope &scope, std::string_view key) const {
    auto root = LX_TRY(environment_.root());
    Located found{LX_TRY(paths(root, scope, key, false)), std::nullopt, {}};
    auto text = LX_TRY(read_if_regular(fs::path(found.base).concat(".json"), RECORD_LIMIT));
    if (!text)
        return found;
    // A sidecar that is there but cannot be understood is an error, unlike a missing one, which
    // only means the image is not cached.
    auto parsed = parse_sidecar(*text);
    if (!parsed)
        return failure(INVALID);
    found.extension = LX_TRY(extension(parsed->mime));
    found.sidecar = std::move(parsed);
    return found;
}

Result<std::optional<cloud::Image>> Store::read(const Scope &scope, std::string_view url) const {
    auto key = LX_TRY(asset_key(url));
    auto lock = state_->epoch.lock();
    if (!lock)
        return failure(STORAGE);
    auto found = LX_TRY(locate(scope, key));
    if (!found.sidecar) {
        remove_orphans(found.base);
        return std::optional<cloud::Image>();
    }
    fs::path image = fs::path(found.base).concat("." + found.extension);
    // A sidecar whose image is gone counts as not cached; a later put replaces the pair.
    if (!LX_TRY(regular(image)))
        return std::optional<cloud::Image>();
    auto bytes = LX_TRY(read_entry(image, IMAGE_LIMIT));
    // The length is compared first, so the digest is computed only for bytes of the right size.
    if (bytes.size() != found.sidecar->bytes || project::digest(bytes) != found.sidecar->digest)
        return failure(INVALID);
    // The digest proves the bytes but not the type: a sidecar could match them and still name
    // another media type.
    LX_TRY_VOID(validate_image(found.sidecar->mime, bytes));
    return std::optional<cloud::Image>(cloud::Image{found.sidecar->mime, std::move(bytes)});
}

// Tries the index in memory first, and goes through the full path checks and a folder read only
// when a proof or the index no longer holds.
Result<bool> Store::contains(const Scope &scope, std::string_view url) const {
    auto key = LX_TRY(asset_key(url));
    auto lock = state_->epoch.lock();
    if (!lock)
        return failure(STORAGE);
    // `folder` is the owner folder's path; the image's name is added to it in place.
    auto answer = [&](const ScreenshotCache::FolderIndex &index, std::string folder) -> Result<bool> {
        auto stored = index.keys.find(key);
        if (stored == index.keys.end())
            return false;
        if (!stored->second.error.empty())
            return fail(stored->second.error);
        if (stored->second.bytes > IMAGE_LIMIT)
            return false;
        join(folder, key);
        folder += '.';
        folder += stored->second.extension;
        // The image is looked at on each call, because a file cut short in place does not change
        // the folder's identity.
        auto info = LX_TRY(look(folder.c_str()));
        if (!info)
            return false;
        if (!S_ISREG(info->st_mode))
            return failure(UNSAFE);
        // Other bytes of the same length still count as present; read() finds them by their
        // digest.
        return static_cast<std::uint64_t>(info->st_size) == stored->second.bytes;
    };
    // The folder as indexed while the root is still owned and the folder unchanged.
    if (hex64(scope.profile) && hex64(scope.owner))
        if (auto root = known_root()) {
            const fs::path &owned = **root;
            std::string folder;
            // The 8 extra characters are three separators, the dot and the longest extension,
            // "webp", so the string need not grow.
            folder.reserve(owned.native().size() + scope.profile.size() + scope.owner.size() + key.size() + 8);
            folder = owned.native();
            join(folder, scope.profile);
            join(folder, scope.owner);
            if (auto known = state_->folders.find(folder); known != state_->folders.end())
                if (LX_TRY(owned_root(owned)) && identity_of(folder.c_str()) == known->second.identity)
                    return answer(known->second, std::move(folder));
        }
    // Otherwise every check of the path, and the folder read into its index.
    auto root = LX_TRY(environment_.root());
    // Also where a malformed profile or owner, which skipped the quick way, is refused as unsafe.
    auto base = LX_TRY(paths(root, scope, key, false));
    const auto *index = LX_TRY(folder_index(base.parent_path()));
    if (!index)
        return false;
    return answer(*index, base.parent_path().native());
}

// The caller must already hold the store lock; clear() calls this while holding it, which is why
// it does not lock by itself.
Result<CacheInfo> Store::info_locked() const {
    auto chosen = LX_TRY(environment_.saved());
    auto root = LX_TRY(environment_.root_for(chosen));
    Usage used;
    // A root not made yet is reported with zero files and bytes, not as a failure.
    if (LX_TRY(environment_.owned(environment_.identifier, root)))
        used = LX_TRY(usage(root));
    return CacheInfo{support::lossy_utf8(root.native()), chosen.has_value(), used.files, used.bytes};
}

Result<CacheInfo> Store::info() const {
    auto lock = state_->epoch.lock();
    if (!lock)
        return failure(STORAGE);
    return info_locked();
}

Result<CacheInfo> Store::clear() const {
    auto lock = state_->epoch.lock();
    if (!lock)
        return failure(STORAGE);
    auto root = LX_TRY(environment_.root());
    // Checked before anything changes, so a folder that is not ours ends the clear with the epoch
    // and the indexes untouched.
    bool owned = LX_TRY(environment_.owned(environment_.identifier, root));
    // Raised before the removal, and even when there is no root yet, so downloads begun earlier
    // cannot put their images back afterwards.
    ++**lock;
    // Forgotten before the removal, so one that fails halfway leaves no index naming images that
    // are gone.
    state_->forget();
    if (owned) {
        // remove_all deletes a link inside the root, never what it points to.
        std::error_code ec;
        fs::remove_all(root, ec);
        if (ec)
            return failure(STORAGE);
    }
    return info_locked();
}

void Store::notify(shell::App &app) {
    // Runs on the calling thread; blocking() only turns an exception into a failure. The store
    // lock is released before the event is sent.
    auto info = blocking([&]() -> Result<CacheInfo> { return LX_TRY(Store::app(app)).info(); });
    if (info)
        (void)app.emit_all(CHANGED_EVENT, Json(*info));
}

} // namespace screenshot_cache
