// The index file read without libgit2. libgit2 verifies the checksum of the whole file on every
// load and keeps no cached tree we can reach; the status needs neither the verification nor
// libgit2's allocation per entry, and it needs the cached tree to skip unchanged folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "git/git_index.h"

namespace git {

namespace fs = std::filesystem;

namespace {

constexpr size_t HASH_SIZE = 20;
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

bool read_entries(Reader &in, std::uint32_t version, std::uint32_t count, IndexData &index,
                  std::optional<std::string_view> only) {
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
    constexpr size_t FIXED = 40 + HASH_SIZE + 2; // stat data, object id, flags
    IndexEntry entry;
    for (std::uint32_t i = 0; i < count; ++i) {
        size_t start = in.at();
        if (!in.has(FIXED))
            return false;
        std::string_view path;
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
        entry.flags = in.u16();
        if (entry.flags & 0x4000) { // extended flags
            if (version < 3 || !in.has(2))
                return false;
            entry.extended = in.u16();
        }
        if (version == 4) {
            // The path is the previous one less `strip` bytes, then the stored suffix.
            auto strip = in.varint();
            auto suffix = strip ? in.cstring() : std::nullopt;
            if (!suffix || *strip > previous.size())
                return false;
            previous.resize(previous.size() - *strip);
            previous += *suffix;
            path = previous;
        } else {
            auto stored = in.cstring();
            if (!stored)
                return false;
            path = *stored;
            size_t padded = (in.at() - 1 - start + 8) & ~size_t(7);
            if (!in.has(start + padded - in.at()))
                return false;
            in.seek(start + padded);
        }
        if (path.empty())
            return false;
        if (path == ".gitattributes" || path.ends_with("/.gitattributes"))
            index.has_attributes = true;
        if (!only || path == *only) {
            entry.path = arena ? arena->add(path) : path;
            entries.push_back(entry);
        }
        entry.extended = 0;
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

// `bytes` lie in `storage`, which the index keeps for the paths of versions 2 and 3.
std::optional<IndexData> parse_stored(std::shared_ptr<const char[]> storage, std::string_view bytes,
                                      std::optional<std::string_view> only) {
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
    if (index.version < 2 || index.version > 4 || !read_entries(in, index.version, count, index, only))
        return std::nullopt;

    while (in.has(8)) {
        std::string_view signature = in.take(4);
        std::uint32_t size = in.u32();
        if (!in.has(size))
            return std::nullopt;
        std::string_view data = in.take(size);
        if (signature == "TREE") {
            Reader tree_in(data);
            CacheTree root;
            if (read_cache_tree(tree_in, data, root, 0) && root.name.empty())
                index.tree = std::move(root);
        } else if (signature == "link" || signature == "sdir" || signature == "FSMN" ||
                   !(signature[0] >= 'A' && signature[0] <= 'Z')) {
            // Split or sparse index, a monitor's token, or an extension git requires to understand.
            index.incomplete = true;
        }
        // Other optional extensions (resolve-undo, untracked cache, offset tables) change nothing
        // the status reads.
    }
    if (in.remaining() != 0)
        return std::nullopt;
    return index;
}

} // namespace

std::optional<IndexData> parse_index(std::string_view bytes, std::optional<std::string_view> only) {
    auto copy = std::make_shared_for_overwrite<char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    std::string_view stored(copy.get(), bytes.size());
    return parse_stored(std::move(copy), stored, only);
}

std::optional<IndexData> read_index(const fs::path &index_file, std::optional<std::string_view> only) {
    int fd = ::open(index_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::optional<IndexData>(IndexData{}) : std::nullopt;
    struct stat st {};
    std::shared_ptr<char[]> buffer;
    size_t size = 0;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= INDEX_LIMIT;
    if (ok) {
        size = static_cast<size_t>(st.st_size);
        buffer = std::make_shared_for_overwrite<char[]>(size); // read over at once: no zeroing
        size_t done = 0;
        while (ok && done < size) {
            ssize_t n = ::read(fd, buffer.get() + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    std::string_view bytes(buffer.get(), size);
    auto index = parse_stored(std::move(buffer), bytes, only);
    if (index)
        index->file_mtime = st.st_mtim.tv_sec;
    return index;
}

} // namespace git
