// Loose and packed objects read without libgit2. libgit2's set-up in a fresh process costs more than
// walking a large history (it parses the system's certificate bundle), so the history pages read
// the commits themselves. Every malformed byte answers none rather than a guess: the caller then
// asks libgit2, whose answer (or error) is the reference.
#include "git/objects.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "git/config_text.h"

namespace git {

namespace fs = std::filesystem;

namespace {
namespace lx_git_objects {

constexpr std::size_t HASH_SIZE = 20;
// Far above any commit or page of history; a header claiming more is treated as damage.
constexpr std::uint64_t OBJECT_LIMIT = 1ull << 30;
// git never writes chains deeper than 4,095 (50 by default); a longer chain is a loop or damage.
constexpr int DELTA_DEPTH_LIMIT = 4'096;

class Mapping {
public:
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() {
        if (data_)
            ::munmap(const_cast<char *>(data_), size_);
    }
    bool map(const fs::path &file) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
        if (ok) {
            void *p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            ok = p != MAP_FAILED;
            if (ok) {
                data_ = static_cast<const char *>(p);
                size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        ::close(fd);
        return ok;
    }
    std::string_view bytes() const { return {data_, size_}; }

private:
    const char *data_ = nullptr;
    std::size_t size_ = 0;
};

std::uint32_t be32(const unsigned char *p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint64_t be64(const unsigned char *p) {
    return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}

std::optional<std::string> read_small_file(const fs::path &file) {
    std::string text;
    if (read_file(file, 16u << 20, false, text) != FileRead::Read)
        return std::nullopt;
    return text;
}

std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::string out(text);
    for (auto &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether the variables of one configuration file leave the layout plain. Anything that could move
// the working tree, point at another object format or pull in more configuration declines, and so
// does a text the configuration reader does not read exactly. `worktree_config` is set where the
// file turns on per-worktree configuration, the one extension that changes nothing this reader
// reads: it only adds a file of settings, which is then read by the same rules. With
// `worktree_checked`, the caller has found a "core.worktree" naming the working tree it reads.
bool plain_items(std::string_view text, bool &worktree_config, bool worktree_checked) {
    auto items = parse_config(text);
    if (!items)
        return false;
    for (const auto &item : *items) {
        std::string value = item.value ? lower_trimmed(*item.value) : "true";
        if (item.key == "extensions.worktreeconfig")
            worktree_config = true;
        else if (item.key.starts_with("extensions.") || (item.key == "core.worktree" && !worktree_checked))
            return false;
        if (item.key == "core.bare" && value != "false" && value != "no" && value != "off" && value != "0")
            return false;
        if (item.key == "core.repositoryformatversion" && value != "0" && value != "1")
            return false;
    }
    return true;
}

// Whether the repository's own configuration leaves the layout plain, with the per-worktree file
// ("config.worktree", written by `git sparse-checkout` and `git worktree`) read where it may apply.
// That file is held to the same rules, extensions included, whether or not git would read it with
// the value given: a reader that declines more than it must only leaves a page to libgit2.
bool plain_configuration(const fs::path &git_dir, bool worktree_checked) {
    auto text = read_small_file(git_dir / "config");
    bool worktree_config = false;
    if (!text || !plain_items(*text, worktree_config, worktree_checked))
        return false;
    if (!worktree_config)
        return true;
    std::string worktree;
    switch (read_file(git_dir / "config.worktree", 16u << 20, false, worktree)) {
    case FileRead::Absent:
        return true;
    case FileRead::Refused:
        return false;
    case FileRead::Read:
        break;
    }
    bool again = false;
    return plain_items(worktree, again, worktree_checked);
}

std::optional<std::uint64_t> delta_size(std::string_view delta, std::size_t &at) {
    std::uint64_t value = 0;
    int shift = 0;
    for (;;) {
        if (at >= delta.size() || shift > 63)
            return std::nullopt;
        auto c = static_cast<unsigned char>(delta[at++]);
        value |= std::uint64_t(c & 0x7f) << shift;
        shift += 7;
        if (!(c & 0x80))
            return value;
    }
}

// A pack entry's header: its type, the size of its data inflated, and where that data (or, for a
// delta, the name of its base) starts.
struct EntryHeader {
    int type = 0;
    std::uint64_t size = 0;
    std::size_t at = 0;
};

// The header of the entry at `offset` in the pack `bytes`; none when it does not lie wholly before
// the pack's trailing checksum, where the entries end.
std::optional<EntryHeader> entry_header(std::string_view bytes, std::uint64_t offset) {
    std::size_t limit = bytes.size() - HASH_SIZE;
    if (offset < 12 || offset >= limit)
        return std::nullopt;
    std::size_t at = static_cast<std::size_t>(offset);
    auto c = static_cast<unsigned char>(bytes[at++]);
    EntryHeader header;
    header.type = (c >> 4) & 7;
    header.size = c & 15;
    int shift = 4;
    while (c & 0x80) {
        if (at >= limit || shift > 57)
            return std::nullopt;
        c = static_cast<unsigned char>(bytes[at++]);
        header.size |= std::uint64_t(c & 0x7f) << shift;
        shift += 7;
    }
    header.at = at;
    return header;
}

// Reads a pack entry's zlib stream, which ends somewhere in `in`, into exactly `size` bytes: a
// stream that holds more or less than its header said is damage. The inflate state is made on
// first use.
bool inflate_whole(libdeflate_decompressor *&inflater, std::string_view in, std::uint64_t size,
                   std::string &out) {
    if (size > OBJECT_LIMIT)
        return false;
    out.resize(static_cast<std::size_t>(size));
    if (!inflater && !(inflater = libdeflate_alloc_decompressor()))
        return false;
    std::size_t used = 0;
    return libdeflate_zlib_decompress_ex(inflater, in.data(), in.size(), out.data(), out.size(), &used,
                                         nullptr) == LIBDEFLATE_SUCCESS;
}

} // namespace lx_git_objects
} // namespace

FileRead read_file(const fs::path &file, std::size_t limit, bool follow_links, std::string &text) {
    return read_file_at(AT_FDCWD, file.c_str(), limit, follow_links, text);
}

FileRead read_file_at(int folder, const char *name, std::size_t limit, bool follow_links, std::string &text) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    int fd = ::openat(folder, name, flags);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? FileRead::Absent : FileRead::Refused;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    text.clear();
    char buffer[16384];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        ok = text.size() <= limit;
    }
    ::close(fd);
    return ok ? FileRead::Read : FileRead::Refused;
}

struct ObjectStore::Pack {
    lx_git_objects::Mapping index;
    lx_git_objects::Mapping data;
    std::uint32_t count = 0;

    // The entry's offset in the pack, or none.
    std::optional<std::uint64_t> find(const ObjectId &id) const {
        auto n = number_of(id);
        return n ? offset_of(*n) : std::nullopt;
    }

    // The entry's number in the index, or none. Ids are uniform, so the search first guesses where
    // in the range the id falls: a lookup in a large index then touches two or three of its cache
    // lines instead of a dozen, which is most of a history walk's time in the index.
    std::optional<std::uint32_t> number_of(const ObjectId &id) const {
        auto bytes = reinterpret_cast<const unsigned char *>(index.bytes().data());
        const unsigned char *fanout = bytes + 8;
        std::uint32_t lo = id[0] == 0 ? 0 : lx_git_objects::be32(fanout + 4 * (id[0] - 1));
        std::uint32_t hi = lx_git_objects::be32(fanout + 4 * id[0]);
        const unsigned char *names = bytes + 8 + 1024;
        // Every name in [lo, hi) starts with a key (its first eight bytes) in [lo_key, hi_key].
        const std::uint64_t key = lx_git_objects::be64(id.data());
        std::uint64_t lo_key = std::uint64_t(id[0]) << 56;
        std::uint64_t hi_key = lo_key | 0x00ff'ffff'ffff'ffffull;
        for (int guesses = 0; lo < hi; ++guesses) {
            std::uint32_t mid = lo + (hi - lo) / 2;
            // A few guesses, then halving, so that no skewed index makes the search linear.
            if (guesses < 4 && hi - lo > 8 && hi_key > lo_key) {
                double fraction = double(key - lo_key) / double(hi_key - lo_key);
                mid = lo + std::min(hi - lo - 1, static_cast<std::uint32_t>(fraction * (hi - lo)));
            }
            const unsigned char *name = names + std::size_t(mid) * lx_git_objects::HASH_SIZE;
            // The keys tell almost every pair apart without a call to memcmp.
            std::uint64_t name_key = lx_git_objects::be64(name);
            int cmp = name_key < key   ? -1
                      : name_key > key ? 1
                                       : std::memcmp(name, id.data(), lx_git_objects::HASH_SIZE);
            if (cmp == 0)
                return mid;
            if (cmp < 0) {
                lo = mid + 1;
                lo_key = name_key;
            } else {
                hi = mid;
                hi_key = name_key;
            }
        }
        return std::nullopt;
    }

    std::optional<std::uint64_t> offset_of(std::uint32_t n) const {
        auto bytes = reinterpret_cast<const unsigned char *>(index.bytes().data());
        std::size_t small = 8 + 1024 + std::size_t(count) * (lx_git_objects::HASH_SIZE + 4);
        std::uint32_t value = lx_git_objects::be32(bytes + small + std::size_t(n) * 4);
        if (!(value & 0x80000000u))
            return value;
        std::size_t large = small + std::size_t(count) * 4 + std::size_t(value & 0x7fffffffu) * 8;
        if (large + 8 > index.bytes().size())
            return std::nullopt;
        return std::uint64_t(lx_git_objects::be32(bytes + large)) << 32 |
               lx_git_objects::be32(bytes + large + 4);
    }

    bool load(const fs::path &idx_file, const fs::path &pack_file) {
        if (!index.map(idx_file) || !data.map(pack_file))
            return false;
        auto idx = index.bytes();
        auto bytes = reinterpret_cast<const unsigned char *>(idx.data());
        // Version 2 only (git has written it since 2007); the 40 trailing bytes are the checksums.
        if (idx.size() < 8 + 1024 + 40 || std::memcmp(bytes, "\377tOc", 4) != 0 ||
            lx_git_objects::be32(bytes + 4) != 2)
            return false;
        count = lx_git_objects::be32(bytes + 8 + 1020);
        std::uint32_t previous = 0;
        for (int i = 0; i < 256; ++i) {
            std::uint32_t v = lx_git_objects::be32(bytes + 8 + 4 * i);
            if (v < previous)
                return false;
            previous = v;
        }
        std::size_t minimum = 8 + 1024 + std::size_t(count) * (lx_git_objects::HASH_SIZE + 4 + 4) + 40;
        if (idx.size() < minimum)
            return false;
        auto pack = data.bytes();
        auto p = reinterpret_cast<const unsigned char *>(pack.data());
        return pack.size() >= 12 + lx_git_objects::HASH_SIZE && std::memcmp(p, "PACK", 4) == 0 &&
               (lx_git_objects::be32(p + 4) == 2 || lx_git_objects::be32(p + 4) == 3) &&
               lx_git_objects::be32(p + 8) == count;
    }
};

struct ObjectStore::Cache {
    // Pack entries state their inflated size, so they are inflated whole in one call; on the small
    // objects a history walk reads (commits of a few hundred bytes) zlib's stream set-up and table
    // building cost several times the work itself.
    libdeflate_decompressor *inflater = nullptr;
    // Delta bases by their place in the pack, dropped all at once when they grow past the budget.
    struct Key {
        const Pack *pack;
        std::uint64_t offset;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key &k) const {
            return std::hash<std::uint64_t>()(k.offset) ^ reinterpret_cast<std::uintptr_t>(k.pack);
        }
    };
    std::unordered_map<Key, std::shared_ptr<const RawObject>, KeyHash> bases;
    std::size_t bytes = 0;
    static constexpr std::size_t BUDGET = 8u << 20;

    ~Cache() { libdeflate_free_decompressor(inflater); }
};

bool ObjectStore::inflate_entry(std::string_view in, std::uint64_t size, std::string &out) {
    using lx_git_objects::inflate_whole;
    return inflate_whole(cache_->inflater, in, size, out);
}

std::shared_ptr<const RawObject> ObjectStore::read_base(Pack &pack, std::uint64_t offset, int depth) {
    Cache::Key key{&pack, offset};
    if (auto hit = cache_->bases.find(key); hit != cache_->bases.end())
        return hit->second;
    auto read = read_packed(pack, offset, depth);
    if (!read)
        return nullptr;
    auto base = std::make_shared<const RawObject>(std::move(*read));
    if (base->data.size() < Cache::BUDGET / 4) {
        if (cache_->bytes + base->data.size() > Cache::BUDGET) {
            cache_->bases.clear();
            cache_->bytes = 0;
        }
        cache_->bytes += base->data.size();
        cache_->bases.emplace(key, base);
    }
    return base;
}

ObjectStore::ObjectStore(ObjectStore &&) noexcept = default;
ObjectStore &ObjectStore::operator=(ObjectStore &&) noexcept = default;
ObjectStore::~ObjectStore() = default;

std::optional<ObjectStore> ObjectStore::open(const fs::path &git_dir, bool shallow_ok,
                                             bool worktree_checked) {
    using lx_git_objects::plain_configuration;
    std::error_code ec;
    auto is_dir = [&](const fs::path &p) {
        return fs::symlink_status(p, ec).type() == fs::file_type::directory;
    };
    auto present = [&](const fs::path &p) {
        return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
    };
    // What libgit2 asks of a repository folder before it opens one.
    if (!is_dir(git_dir) || !is_dir(git_dir / "objects") || !is_dir(git_dir / "refs") ||
        !present(git_dir / "HEAD"))
        return std::nullopt;
    for (const char *other : {"commondir", "shallow", "info/grafts", "objects/info/alternates"})
        if (present(git_dir / other) && !(shallow_ok && std::string_view(other) == "shallow"))
            return std::nullopt;
    if (!plain_configuration(git_dir, worktree_checked))
        return std::nullopt;

    ObjectStore store;
    store.cache_ = std::make_unique<Cache>();
    store.objects_ = git_dir / "objects";
    fs::directory_iterator it(store.objects_ / "pack", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.starts_with("pack-") || !name.ends_with(".idx"))
            continue;
        auto pack_file = it->path();
        pack_file.replace_extension(".pack");
        auto pack = std::make_shared<Pack>();
        if (!pack->load(it->path(), pack_file))
            return std::nullopt; // a pack we cannot read may hold the objects asked for
        store.packs_.push_back(std::move(pack));
    }
    return store;
}

std::size_t ObjectStore::packed_objects() const {
    std::size_t count = 0;
    for (const auto &pack : packs_)
        count += pack->count;
    return count;
}

std::optional<RawObject> ObjectStore::read(const ObjectId &id) {
    if (auto entry = locate(id))
        return read(*entry);
    return read_loose(id);
}

std::optional<PackEntry> ObjectStore::locate(const ObjectId &id) const {
    for (std::size_t p = 0; p < packs_.size(); ++p)
        if (auto number = packs_[p]->number_of(id); number && packs_[p]->offset_of(*number))
            return PackEntry{static_cast<std::uint32_t>(p), *number};
    return std::nullopt;
}

std::optional<RawObject> ObjectStore::read(PackEntry entry) {
    auto &pack = *packs_[entry.pack];
    auto offset = pack.offset_of(entry.number);
    return offset ? read_packed(pack, *offset, 0) : std::nullopt;
}

PackReader::PackReader(const ObjectStore &store) : store_(store) {}

PackReader::~PackReader() {
    libdeflate_free_decompressor(inflater_);
}

std::size_t PackReader::packs() const {
    return store_.packs_.size();
}

std::uint32_t PackReader::entries(std::uint32_t pack) const {
    return store_.packs_[pack]->count;
}

std::uint64_t PackReader::size(std::uint32_t pack) const {
    return store_.packs_[pack]->data.bytes().size();
}

std::optional<std::uint64_t> PackReader::offset(PackEntry entry) const {
    return store_.packs_[entry.pack]->offset_of(entry.number);
}

int PackReader::type_at(std::uint32_t pack, std::uint64_t offset) const {
    using lx_git_objects::entry_header;
    auto header = entry_header(store_.packs_[pack]->data.bytes(), offset);
    return header ? header->type : 0;
}

bool PackReader::read_whole(std::uint32_t pack, std::uint64_t offset, RawObject &out) {
    using lx_git_objects::HASH_SIZE, lx_git_objects::entry_header, lx_git_objects::inflate_whole;
    auto bytes = store_.packs_[pack]->data.bytes();
    auto header = entry_header(bytes, offset);
    if (!header || header->type < 1 || header->type > 4)
        return false;
    out.type = static_cast<ObjectType>(header->type);
    std::size_t limit = bytes.size() - HASH_SIZE;
    return inflate_whole(inflater_, bytes.substr(header->at, limit - header->at), header->size, out.data);
}

std::optional<RawObject> ObjectStore::read_loose(const ObjectId &id) {
    using lx_git_objects::OBJECT_LIMIT, lx_git_objects::read_small_file;
    auto hex = object_id_text(id);
    auto file = read_small_file(objects_ / hex.substr(0, 2) / hex.substr(2));
    if (!file)
        return std::nullopt;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(file->data());
    z.avail_in = static_cast<uInt>(file->size());
    char buffer[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        out.append(buffer, sizeof buffer - z.avail_out);
        if (out.size() > OBJECT_LIMIT + 64)
            break;
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)
            break; // cut short
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    auto nul = out.find('\0');
    if (nul == std::string::npos)
        return std::nullopt;
    std::string_view header(out.data(), nul);
    auto space = header.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto kind = header.substr(0, space);
    RawObject object;
    if (kind == "commit")
        object.type = ObjectType::Commit;
    else if (kind == "tree")
        object.type = ObjectType::Tree;
    else if (kind == "blob")
        object.type = ObjectType::Blob;
    else if (kind == "tag")
        object.type = ObjectType::Tag;
    else
        return std::nullopt;
    auto digits = header.substr(space + 1);
    std::uint64_t size = 0;
    if (digits.empty() || digits.size() > 12)
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (size != out.size() - nul - 1)
        return std::nullopt;
    object.data = out.substr(nul + 1);
    return object;
}

std::optional<RawObject> ObjectStore::read_packed(Pack &pack, std::uint64_t offset, int depth) {
    using lx_git_objects::DELTA_DEPTH_LIMIT, lx_git_objects::HASH_SIZE, lx_git_objects::entry_header;
    if (depth > DELTA_DEPTH_LIMIT)
        return std::nullopt;
    auto bytes = pack.data.bytes();
    auto header = entry_header(bytes, offset);
    if (!header)
        return std::nullopt;
    // The entries end where the pack's trailing checksum starts.
    std::size_t limit = bytes.size() - HASH_SIZE;
    std::size_t at = header->at;
    int type = header->type;
    std::uint64_t size = header->size;
    unsigned char c = 0;
    if (type >= 1 && type <= 4) {
        RawObject object;
        object.type = static_cast<ObjectType>(type);
        if (!inflate_entry(bytes.substr(at, limit - at), size, object.data))
            return std::nullopt;
        return object;
    }
    std::shared_ptr<const RawObject> base;
    if (type == 6) { // the base lies earlier in this pack, at a distance encoded big-endian base-128
        if (at >= limit)
            return std::nullopt;
        c = static_cast<unsigned char>(bytes[at++]);
        std::uint64_t distance = c & 0x7f;
        while (c & 0x80) {
            if (at >= limit || distance > (UINT64_MAX >> 8))
                return std::nullopt;
            c = static_cast<unsigned char>(bytes[at++]);
            distance = ((distance + 1) << 7) | (c & 0x7f);
        }
        if (distance == 0 || distance > offset)
            return std::nullopt;
        base = read_base(pack, offset - distance, depth + 1);
    } else if (type == 7) { // the base is named by its id, anywhere in the repository
        if (limit - at < HASH_SIZE)
            return std::nullopt;
        ObjectId base_id;
        std::memcpy(base_id.data(), bytes.data() + at, HASH_SIZE);
        at += HASH_SIZE;
        if (auto found = pack.find(base_id))
            base = read_base(pack, *found, depth + 1);
        else if (auto elsewhere = read(base_id))
            base = std::make_shared<const RawObject>(std::move(*elsewhere));
    } else {
        return std::nullopt;
    }
    if (!base)
        return std::nullopt;
    std::string delta;
    if (!inflate_entry(bytes.substr(at, limit - at), size, delta))
        return std::nullopt;
    RawObject object;
    object.type = base->type;
    if (!apply_delta(base->data, delta, object.data))
        return std::nullopt;
    return object;
}

bool apply_delta(std::string_view base, std::string_view delta, std::string &out) {
    using lx_git_objects::OBJECT_LIMIT, lx_git_objects::delta_size;
    std::size_t at = 0;
    auto source = delta_size(delta, at);
    auto target = delta_size(delta, at);
    if (!source || !target || *source != base.size() || *target > OBJECT_LIMIT)
        return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(*target));
    while (at < delta.size()) {
        auto op = static_cast<unsigned char>(delta[at++]);
        if (op & 0x80) {
            std::uint64_t offset = 0, length = 0;
            for (int i = 0; i < 4; ++i)
                if (op & (1 << i)) {
                    if (at >= delta.size())
                        return false;
                    offset |= std::uint64_t(static_cast<unsigned char>(delta[at++])) << (8 * i);
                }
            for (int i = 0; i < 3; ++i)
                if (op & (0x10 << i)) {
                    if (at >= delta.size())
                        return false;
                    length |= std::uint64_t(static_cast<unsigned char>(delta[at++])) << (8 * i);
                }
            if (length == 0)
                length = 0x10000;
            if (offset > base.size() || length > base.size() - offset || out.size() + length > *target)
                return false;
            out.append(base.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
        } else if (op != 0) {
            if (op > delta.size() - at || out.size() + op > *target)
                return false;
            out.append(delta.substr(at, op));
            at += op;
        } else {
            return false; // reserved
        }
    }
    return out.size() == *target;
}

bool owned_git_folder(const fs::path &root) {
    struct stat folder {
    }, git_dir{};
    return ::lstat(root.c_str(), &folder) == 0 && ::lstat((root / ".git").c_str(), &git_dir) == 0 &&
           S_ISDIR(git_dir.st_mode) && folder.st_uid == ::geteuid() && git_dir.st_uid == ::geteuid();
}

namespace {
namespace lx_git_objects {

// Each byte's value as a hexadecimal digit, or 16: a history walk parses two ids a commit.
constexpr std::array<unsigned char, 256> HEX_VALUES = [] {
    std::array<unsigned char, 256> values{};
    values.fill(16);
    for (int c = 0; c < 10; ++c)
        values['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) {
        values['a' + c] = static_cast<unsigned char>(10 + c);
        values['A' + c] = static_cast<unsigned char>(10 + c);
    }
    return values;
}();

} // namespace lx_git_objects
} // namespace

std::optional<ObjectId> parse_object_id(std::string_view text) {
    using lx_git_objects::HASH_SIZE, lx_git_objects::HEX_VALUES;
    if (text.size() != 2 * HASH_SIZE)
        return std::nullopt;
    ObjectId id{};
    unsigned bad = 0;
    for (std::size_t i = 0; i < HASH_SIZE; ++i) {
        unsigned high = HEX_VALUES[static_cast<unsigned char>(text[2 * i])];
        unsigned low = HEX_VALUES[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= high | low;
        id[i] = static_cast<unsigned char>(high << 4 | (low & 15));
    }
    if (bad & 16)
        return std::nullopt;
    return id;
}

std::string object_id_text(const ObjectId &id) {
    using lx_git_objects::HASH_SIZE;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(2 * HASH_SIZE, '0');
    for (std::size_t i = 0; i < HASH_SIZE; ++i) {
        text[2 * i] = digits[id[i] >> 4];
        text[2 * i + 1] = digits[id[i] & 15];
    }
    return text;
}

std::optional<std::vector<ObjectId>> shallow_commits(const fs::path &git_dir) {
    std::string text;
    switch (read_file(git_dir / "shallow", 64u << 20, false, text)) {
    case FileRead::Absent:
        return std::vector<ObjectId>{};
    case FileRead::Refused:
        return std::nullopt;
    case FileRead::Read:
        break;
    }
    std::vector<ObjectId> ids;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        auto id = parse_object_id(std::string_view(text).substr(at, end - at));
        if (!id)
            return std::nullopt;
        ids.push_back(*id);
        at = end + 1;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace git
