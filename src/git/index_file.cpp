// The index file read without libgit2. libgit2 verifies the checksum of the whole file on every
// load and keeps no cached tree we can reach; the status needs neither the verification nor
// libgit2's allocation per entry, and it needs the cached tree to skip unchanged folders.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include "git/index.h"

namespace git {

namespace fs = std::filesystem;

namespace {

constexpr size_t HASH_SIZE = 20;

// The shared index's file name ("sharedindex." and the id's digits). Spelt out here: the fuzz
// build of this reader carries no object reader.
std::string shared_index_name(const ObjectId &id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "sharedindex.";
    for (unsigned char byte : id) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name;
}

// A generous cap: an index of a few hundred thousand entries stays well below it.
constexpr size_t INDEX_LIMIT = 512ull << 20;

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool has(size_t n) const { return bytes_.size() - at_ >= n; }
    size_t remaining() const { return bytes_.size() - at_; }
    size_t at() const { return at_; }
    void seek(size_t at) { at_ = at; }
    std::uint32_t u32() {
        auto *p = reinterpret_cast<const unsigned char *>(bytes_.data() + at_);
        at_ += 4;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }
    std::uint16_t u16() {
        auto *p = reinterpret_cast<const unsigned char *>(bytes_.data() + at_);
        at_ += 2;
        return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    }
    // Up to the next NUL, which is consumed; none when there is no NUL.
    std::optional<std::string_view> cstring() {
        auto end = bytes_.find('\0', at_);
        if (end == std::string_view::npos)
            return std::nullopt;
        auto text = bytes_.substr(at_, end - at_);
        at_ = end + 1;
        return text;
    }
    std::string_view take(size_t n) {
        auto text = bytes_.substr(at_, n);
        at_ += n;
        return text;
    }
    // The prefix-compression count of version 4 entries.
    std::optional<std::uint64_t> varint() {
        if (!has(1))
            return std::nullopt;
        auto c = static_cast<unsigned char>(bytes_[at_++]);
        std::uint64_t value = c & 0x7f;
        while (c & 0x80) {
            if (!has(1) || value > (UINT64_MAX >> 8))
                return std::nullopt;
            c = static_cast<unsigned char>(bytes_[at_++]);
            value = ((value + 1) << 7) | (c & 0x7f);
        }
        return value;
    }

private:
    std::string_view bytes_;
    size_t at_ = 0;
};

// The paths of a version 4 index, put back together in large blocks that never move.
class PathArena {
public:
    std::string_view add(std::string_view path) {
        if (blocks_.empty() || BLOCK - used_ < path.size()) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(BLOCK, path.size())));
            used_ = 0;
        }
        char *at = blocks_.back().get() + used_;
        std::memcpy(at, path.data(), path.size());
        used_ += path.size();
        return {at, path.size()};
    }

private:
    static constexpr size_t BLOCK = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;
};

// An entry's name is read as git reads it, the same way whether every entry is wanted or one: the
// flags hold its length below 0xFFF, and the entry steps by that length whatever bytes it covers;
// at 0xFFF (a long name) it runs to the next NUL. The name's file is named by the bytes before any
// NUL inside that length, as git's and libgit2's reads of files and trees take it, while a version 4
// entry after it is compressed against all of the stored bytes. The byte after the length must be
// the NUL that ends the name (git's read of any other is undefined), and a name empty up to a NUL
// inside its length would be nameless without saying so: both refuse the index.
constexpr std::size_t LONG_NAME = 0xFFF;

std::string_view file_name(std::string_view stored) {
    return stored.substr(0, stored.find('\0'));
}

// The name of a version 2 or 3 entry, which ends in its NUL and the padding to 8 bytes from `start`.
std::optional<std::string_view> stored_name(Reader &in, std::uint16_t flags, std::size_t start) {
    std::size_t length = flags & LONG_NAME;
    std::optional<std::string_view> stored;
    if (length == LONG_NAME) {
        stored = in.cstring();
    } else if (in.has(length + 1)) {
        if (auto named = in.take(length + 1); named.back() == '\0')
            stored = named.substr(0, length);
    }
    if (!stored)
        return std::nullopt;
    std::size_t padded = (in.at() - 1 - start + 8) & ~std::size_t(7);
    if (!in.has(start + padded - in.at()))
        return std::nullopt;
    in.seek(start + padded);
    return stored;
}

// The name of a version 4 entry: `previous` less a stripped count of bytes, then the stored suffix
// up to its NUL; `previous` becomes this name. git ignores the count at the first entry, where no
// name precedes.
bool compressed_name(Reader &in, std::uint16_t flags, bool first, std::string &previous) {
    auto strip = in.varint();
    if (!strip || (!first && *strip > previous.size()))
        return false;
    std::size_t kept = first ? 0 : previous.size() - *strip, length = flags & LONG_NAME;
    std::optional<std::string_view> suffix;
    if (length == LONG_NAME) {
        suffix = in.cstring();
    } else if (length >= kept && in.has(length - kept + 1)) {
        if (auto named = in.take(length - kept + 1); named.back() == '\0')
            suffix = named.substr(0, length - kept);
    }
    if (!suffix)
        return false;
    previous.resize(kept);
    previous += *suffix;
    return true;
}

bool read_entries(Reader &in, std::uint32_t version, std::uint32_t count, IndexData &index,
                  std::optional<std::string_view> only, std::uint32_t &nameless) {
    auto &entries = index.entries;
    std::shared_ptr<PathArena> arena;
    if (version == 4) {
        arena = std::make_shared<PathArena>();
        index.storage = arena;
    }
    // Every entry takes at least 40 bytes, whatever count the header claims.
    if (!only)
        entries.reserve(std::min<size_t>(count, in.remaining() / 40));
    std::string previous;
    // A version 4 name may repeat all of the one before it: a few megabytes of entries that each
    // add a byte would put back together names of many gigabytes. No index this reader takes
    // uncompressed holds more than its own limit of them.
    std::size_t names = 0;
    constexpr size_t FIXED = 40 + HASH_SIZE + 2; // stat data, object id, flags
    IndexEntry entry;
    for (std::uint32_t i = 0; i < count; ++i) {
        size_t start = in.at();
        if (!in.has(FIXED))
            return false;
        // The flags and the name first: with one path wanted, every other entry is stepped over
        // with its stat data left unread (a file diff reads the whole index of a large repository
        // for one entry).
        in.seek(start + FIXED - 2);
        std::uint16_t flags = in.u16();
        std::uint16_t extended = 0;
        if (flags & 0x4000) { // extended flags
            if (version < 3 || !in.has(2))
                return false;
            extended = in.u16();
        }
        std::string_view stored;
        if (version == 4) {
            if (!compressed_name(in, flags, i == 0, previous))
                return false;
            stored = previous;
        } else {
            auto name = stored_name(in, flags, start);
            if (!name)
                return false;
            stored = *name;
        }
        std::string_view path = file_name(stored);
        names += path.size();
        if ((path.empty() && !stored.empty()) || names > INDEX_LIMIT)
            return false;
        if (path.empty())
            ++nameless; // only a split index's replacements have no name: checked with its link
        if (path == ".gitattributes" || path.ends_with("/.gitattributes"))
            index.has_attributes = true;
        if (only && path != *only)
            continue;
        size_t next = in.at();
        in.seek(start);
        entry.ctime_s = in.u32();
        entry.ctime_ns = in.u32();
        entry.mtime_s = in.u32();
        entry.mtime_ns = in.u32();
        entry.dev = in.u32();
        entry.ino = in.u32();
        entry.mode = in.u32();
        entry.uid = in.u32();
        entry.gid = in.u32();
        entry.size = in.u32();
        std::memcpy(entry.id.data(), in.take(HASH_SIZE).data(), HASH_SIZE);
        entry.flags = flags;
        entry.extended = extended;
        entry.path = arena ? arena->add(path) : path;
        entries.push_back(entry);
        in.seek(next);
    }
    return true;
}

// One node and, after it, its subtrees, depth first: "<name>\0<entries> <subtrees>\n<id>", the id
// only when the node is valid.
bool read_cache_tree(Reader &in, std::string_view data, CacheTree &node, int depth) {
    auto name = in.cstring();
    if (!name || depth > 4096)
        return false;
    node.name = *name;
    auto line_end = data.find('\n', in.at());
    if (line_end == std::string_view::npos)
        return false;
    std::string_view counts = data.substr(in.at(), line_end - in.at());
    in.seek(line_end + 1);
    auto space = counts.find(' ');
    if (space == std::string_view::npos)
        return false;
    auto number = [](std::string_view text, long &out) {
        bool negative = text.starts_with('-');
        if (negative)
            text.remove_prefix(1);
        if (text.empty() || text.size() > 9)
            return false;
        out = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        out = negative ? -out : out;
        return true;
    };
    long entries = 0, subtrees = 0;
    if (!number(counts.substr(0, space), entries) || !number(counts.substr(space + 1), subtrees) ||
        subtrees < 0)
        return false;
    node.entries = entries < 0 ? -1 : static_cast<int>(entries);
    if (node.valid()) {
        if (!in.has(HASH_SIZE))
            return false;
        std::memcpy(node.id.data(), in.take(HASH_SIZE).data(), HASH_SIZE);
    }
    node.children.resize(static_cast<size_t>(std::min<long>(subtrees, static_cast<long>(in.remaining()))));
    if (node.children.size() != static_cast<size_t>(subtrees))
        return false;
    for (auto &child : node.children)
        if (!read_cache_tree(in, data, child, depth + 1))
            return false;
    return true;
}

} // namespace

const CacheTree *CacheTree::child(std::string_view child_name) const {
    for (const auto &c : children)
        if (c.name == child_name)
            return &c;
    return nullptr;
}

namespace {

// The set bits of an EWAH bitmap as git writes it (bit count, word count, the 64-bit words, the
// position of the last run-length word), each below `limit`; none when malformed.
std::optional<std::vector<std::uint32_t>> read_ewah(Reader &in, std::size_t limit) {
    if (!in.has(8))
        return std::nullopt;
    in.u32(); // the bit count: the words tell
    std::uint32_t words = in.u32();
    if (!in.has(std::size_t(words) * 8 + 4))
        return std::nullopt;
    std::vector<std::uint64_t> buffer(words);
    for (auto &word : buffer)
        word = std::uint64_t(in.u32()) << 32 | in.u32();
    in.u32(); // the last run-length word, which only a writer needs
    std::vector<std::uint32_t> bits;
    std::uint64_t position = 0;
    for (std::size_t at = 0; at < buffer.size();) {
        std::uint64_t marker = buffer[at++];
        std::uint64_t run = ((marker >> 1) & 0xffffffffu) * 64;
        std::uint64_t literals = marker >> 33;
        if (marker & 1) {
            if (position + run > limit)
                return std::nullopt;
            for (std::uint64_t k = 0; k < run; ++k)
                bits.push_back(static_cast<std::uint32_t>(position++));
        } else {
            position += run;
        }
        if (literals > buffer.size() - at)
            return std::nullopt;
        for (std::uint64_t k = 0; k < literals; ++k, position += 64) {
            std::uint64_t word = buffer[at++];
            for (int bit = 0; bit < 64; ++bit)
                if (word >> bit & 1) {
                    if (position + bit >= limit)
                        return std::nullopt;
                    bits.push_back(static_cast<std::uint32_t>(position + bit));
                }
        }
    }
    return bits;
}

// A split index: its own entries laid over the shared index its "link" extension names. The link
// holds the shared index's id, then two bitmaps over the shared entries: those deleted, and those
// replaced by this index's nameless entries, in order. The entries after the replacements are
// added, taking the place of a shared entry of the same path and stage.
std::optional<IndexData> with_shared(IndexData split, std::string_view link, std::uint32_t nameless,
                                     const SharedIndexReader &read_shared) {
    Reader in(link);
    if (!in.has(HASH_SIZE))
        return std::nullopt;
    ObjectId base{};
    std::memcpy(base.data(), in.take(HASH_SIZE).data(), HASH_SIZE);
    if (base == ObjectId{}) // not split after all: every entry is here
        return nameless ? std::nullopt : std::optional(std::move(split));
    std::optional<IndexData> shared;
    if (read_shared)
        shared = read_shared(base);
    if (!shared)
        return std::nullopt;
    auto &entries = shared->entries;
    std::vector<std::uint32_t> deleted, replaced;
    if (in.remaining() != 0) {
        auto d = read_ewah(in, entries.size());
        auto r = d ? read_ewah(in, entries.size()) : std::nullopt;
        if (!r || in.remaining() != 0)
            return std::nullopt;
        deleted = std::move(*d);
        replaced = std::move(*r);
    }
    std::size_t next = 0;
    for (auto position : replaced) {
        if (next >= split.entries.size() || !split.entries[next].path.empty())
            return std::nullopt;
        IndexEntry replacement = split.entries[next++];
        replacement.path = entries[position].path;
        entries[position] = replacement;
    }
    std::vector<bool> gone(entries.size());
    for (auto position : deleted)
        gone[position] = true;
    std::vector<IndexEntry> merged;
    merged.reserve(entries.size() + split.entries.size() - next);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!gone[i])
            merged.push_back(entries[i]);
    for (; next < split.entries.size(); ++next) {
        if (split.entries[next].path.empty())
            return std::nullopt;
        merged.push_back(split.entries[next]);
    }
    auto key = [](const IndexEntry &a, const IndexEntry &b) {
        int order = a.path.compare(b.path);
        return order != 0 ? order < 0 : a.stage() < b.stage();
    };
    std::stable_sort(merged.begin(), merged.end(), key);
    // Of a path and stage held twice, this index's own entry (sorted after the shared one) wins.
    std::vector<IndexEntry> entries_out;
    entries_out.reserve(merged.size());
    for (auto &entry : merged) {
        if (!entries_out.empty() && !key(entries_out.back(), entry))
            entries_out.back() = entry;
        else
            entries_out.push_back(entry);
    }
    split.entries = std::move(entries_out);
    split.has_attributes = false;
    for (const auto &entry : split.entries)
        if (entry.path == ".gitattributes" || entry.path.ends_with("/.gitattributes"))
            split.has_attributes = true;
    split.incomplete = split.incomplete || shared->incomplete;
    split.sparse = split.sparse || shared->sparse;
    split.split = true;
    split.file_mtime = shared->file_mtime;
    struct Both {
        std::shared_ptr<const void> own, shared;
    };
    split.storage = std::make_shared<const Both>(Both{std::move(split.storage), std::move(shared->storage)});
    return split;
}

// `bytes` lie in `storage`, which the index keeps for the paths of versions 2 and 3.
std::optional<IndexData> parse_stored(std::shared_ptr<const char[]> storage, std::string_view bytes,
                                      std::optional<std::string_view> only,
                                      const SharedIndexReader &read_shared) {
    if (bytes.size() < 12 + HASH_SIZE)
        return std::nullopt;
    std::string_view content(bytes);
    content.remove_suffix(HASH_SIZE); // trailing checksum
    Reader in(content);
    if (in.take(4) != "DIRC")
        return std::nullopt;
    IndexData index;
    // `storage` stays held here until the end: version 4 paths go to an arena of their own, but the
    // extensions are still read from these bytes.
    index.storage = storage;
    index.version = in.u32();
    std::uint32_t count = in.u32();
    std::uint32_t nameless = 0;
    if (index.version < 2 || index.version > 4 || !read_entries(in, index.version, count, index, only, nameless))
        return std::nullopt;

    std::optional<std::string_view> link;
    while (in.has(8)) {
        std::string_view signature = in.take(4);
        std::uint32_t size = in.u32();
        if (!in.has(size))
            return std::nullopt;
        std::string_view data = in.take(size);
        if (signature == "TREE" && !only) { // the tree of one path's index is never asked for
            Reader tree_in(data);
            CacheTree root;
            if (read_cache_tree(tree_in, data, root, 0) && root.name.empty())
                index.tree = std::move(root);
        } else if (signature == "link") {
            link = data;
        } else if (signature == "sdir") {
            index.sparse = true;
        } else if (signature == "FSMN" || !(signature[0] >= 'A' && signature[0] <= 'Z')) {
            // A monitor's token, or an extension git requires to understand.
            index.incomplete = true;
        }
        // Other optional extensions (resolve-undo, untracked cache, offset tables) change nothing
        // the status reads.
    }
    if (in.remaining() != 0)
        return std::nullopt;
    if (!link)
        return nameless ? std::nullopt : std::optional(std::move(index));
    if (only) {
        // The split entries are matched to the shared ones by position: all of them are needed.
        auto whole = parse_stored(std::move(storage), bytes, std::nullopt, read_shared);
        if (!whole)
            return std::nullopt;
        std::erase_if(whole->entries, [&](const IndexEntry &entry) { return entry.path != *only; });
        return whole;
    }
    return with_shared(std::move(index), *link, nameless, read_shared);
}

} // namespace

std::optional<IndexData> parse_index(std::string_view bytes, std::optional<std::string_view> only,
                                     const SharedIndexReader &read_shared) {
    auto copy = std::make_shared_for_overwrite<char[]>(bytes.size());
    // An empty view may have no data at all, which memcpy must not be given even for no bytes.
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    std::string_view stored(copy.get(), bytes.size());
    return parse_stored(std::move(copy), stored, only, read_shared);
}

namespace {

// `missing` is what a file that is not there reads as; a shared index (`split` false) is never split
// itself.
std::optional<IndexData> read_index_file(const fs::path &index_file, std::optional<std::string_view> only,
                                         std::optional<IndexData> missing, bool split) {
    int fd = ::open(index_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::move(missing) : std::nullopt;
    struct stat st {};
    std::shared_ptr<const char[]> buffer;
    size_t size = 0;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= INDEX_LIMIT;
    if (ok && st.st_size > 0) {
        // Mapped, as git and libgit2 map it: git replaces the index by renaming a new file over it,
        // never by writing into it. Reading it into fresh memory costs a page fault per page, which
        // on a large index is most of a file diff's time.
        size = static_cast<size_t>(st.st_size);
        void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ok = mapped != MAP_FAILED;
        if (ok)
            buffer = std::shared_ptr<const char[]>(static_cast<const char *>(mapped),
                                                   [size](const char *p) { ::munmap(const_cast<char *>(p), size); });
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    std::string_view bytes(buffer ? buffer.get() : "", size);
    // A split index's shared part lies beside it, named by its id.
    SharedIndexReader read_shared;
    if (split)
        read_shared = [&](const ObjectId &id) {
            return read_index_file(index_file.parent_path() / shared_index_name(id),
                                   std::nullopt, std::nullopt, false);
        };
    auto index = parse_stored(std::move(buffer), bytes, only, read_shared);
    if (index) {
        // An entry is racily clean against the older of the two files it may come from.
        auto own = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        index->file_mtime = index->file_mtime ? std::min(index->file_mtime, own) : own;
    }
    return index;
}

} // namespace

std::optional<IndexData> read_index(const fs::path &index_file, std::optional<std::string_view> only) {
    return read_index_file(index_file, only, IndexData{}, true);
}

} // namespace git
