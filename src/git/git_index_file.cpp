// What the index file itself tells, read without libgit2: the paths of its entries, and the tree
// it records for its whole content (the root of its "TREE" extension). git keeps that root valid
// only while the index is exactly the tree it names and invalidates it on every staging change or
// conflict, so when it equals HEAD's tree nothing is staged. libgit2 does not expose the record.
#include <cstring>

#include "git/git_impl.h"
#include "project/project.h"

namespace git {

namespace {

constexpr size_t HASH_SIZE = 20;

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
    // Up to and including the next NUL; none when there is no NUL.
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

// Reads the entries' paths (in index order); false when the file does not have the expected form.
bool read_entries(Reader &in, std::uint32_t version, std::uint32_t count, std::vector<std::string> &paths) {
    // Every entry takes at least 40 bytes, whatever count the header claims.
    paths.reserve(std::min<size_t>(count, in.remaining() / 40));
    std::string previous;
    constexpr size_t FIXED = 40 + HASH_SIZE + 2; // stat data, object id, flags
    for (std::uint32_t i = 0; i < count; ++i) {
        size_t start = in.at();
        if (!in.has(FIXED))
            return false;
        in.seek(start + FIXED - 2);
        std::uint16_t flags = in.u16();
        if (flags & 0x4000) { // extended flags
            if (version < 3 || !in.has(2))
                return false;
            in.u16();
        }
        if (version == 4) {
            // The path is the previous one less `strip` bytes, then the stored suffix.
            auto strip = in.varint();
            auto suffix = strip ? in.cstring() : std::nullopt;
            if (!suffix || *strip > previous.size())
                return false;
            previous.resize(previous.size() - *strip);
            previous += *suffix;
            paths.push_back(previous);
        } else {
            auto path = in.cstring();
            if (!path)
                return false;
            paths.emplace_back(*path);
            size_t padded = (in.at() - 1 - start + 8) & ~size_t(7);
            if (!in.has(start + padded - in.at()))
                return false;
            in.seek(start + padded);
        }
    }
    return true;
}

std::optional<git_oid> root_of_tree_extension(std::string_view data) {
    Reader in(data);
    auto path = in.cstring();
    if (!path || !path->empty())
        return std::nullopt;
    auto line_end = data.find('\n', in.at());
    if (line_end == std::string_view::npos)
        return std::nullopt;
    std::string_view counts = data.substr(in.at(), line_end - in.at());
    in.seek(line_end + 1);
    if (counts.starts_with('-') || !in.has(HASH_SIZE)) // "-1": the root is invalid
        return std::nullopt;
    git_oid id;
    std::memcpy(id.id, in.take(HASH_SIZE).data(), HASH_SIZE);
    return id;
}

} // namespace

std::optional<IndexFile> read_index_file(const fs::path &index_file) {
    // A generous cap: an index of a few hundred thousand entries stays well below it.
    auto bytes = project::bounded_read(index_file, 512ull << 20);
    if (!bytes)
        return std::nullopt;
    return parse_index_file(*bytes);
}

std::optional<IndexFile> parse_index_file(std::string_view bytes) {
    if (bytes.size() < 12 + HASH_SIZE)
        return std::nullopt;
    std::string_view content(bytes);
    content.remove_suffix(HASH_SIZE); // trailing checksum
    Reader in(content);
    if (in.take(4) != "DIRC")
        return std::nullopt;
    std::uint32_t version = in.u32();
    std::uint32_t count = in.u32();
    IndexFile index;
    if (version < 2 || version > 4 || !read_entries(in, version, count, index.paths))
        return std::nullopt;

    while (in.has(8)) {
        std::string_view signature = in.take(4);
        std::uint32_t size = in.u32();
        if (!in.has(size))
            return std::nullopt;
        std::string_view data = in.take(size);
        if (signature == "link" || signature == "sdir")
            return std::nullopt; // split or sparse index: the file alone does not tell
        if (signature == "TREE")
            index.tree = root_of_tree_extension(data);
    }
    return index;
}

} // namespace git
