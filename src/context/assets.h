#pragma once
// The interface's files, compiled into the program from the distribution folder as Brotli-compressed
// entries with a perfect-hash index fixed at build time, and the answer to one page request.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace assets {

struct Entry {
    std::string_view key;        // "/" and the file's path inside the distribution folder; empty: a free slot
    std::string_view compressed; // Brotli
    std::uint64_t size;          // bytes once decompressed
};

struct PageHashes {
    std::string_view page; // "/index.html"
    std::span<const std::string_view> hashes;
};

struct Table {
    std::span<const Entry> slots;        // indexed by the perfect hash
    std::span<const std::uint32_t> seeds; // one displacement seed per bucket
    std::span<const std::string_view> script_hashes; // "'sha256-...'" sources that go with every page
    std::span<const PageHashes> page_hashes;          // each page's own inline-script hashes

    // Constant time: one bucket, one slot, one key comparison.
    const Entry* find(std::string_view key) const;
    // The decompressed bytes; none when the key is absent or its bytes do not decompress.
    std::optional<std::string> get(std::string_view key) const;
    // Every entry, in slot order.
    std::vector<const Entry*> entries() const;
    // The hashes for every page followed by the page's own.
    std::vector<std::string_view> hashes(std::string_view page) const;
};

// The table built from the distribution folder (a generated source).
const Table& embedded();

struct Response {
    std::string key;          // the entry that answered ("/index.html")
    std::string content_type; // "text/html", "text/javascript", ...
    std::string body;
    std::optional<std::string> content_security_policy; // pages only
};

// Answers one request of a window for a path of the application's scheme: trailing "/" dropped,
// percent-decoded, then the path, the path plus ".html", plus "/index.html", and last "index.html".
// Pages carry `policy` rebuilt with the page's script hashes. "not found" only when even
// "index.html" is missing.
Result<Response> respond(const Table& table, std::string_view path, std::string_view policy);

// Percent-decodes as UTF-8; a "%" without two hexadecimal digits stays as it is, and invalid UTF-8 is
// replaced by U+FFFD rather than refused.
std::string percent_decode(std::string_view text);

// The page's placeholders that the response replaces with a fresh nonce, which the policy then allows.
inline constexpr std::string_view SCRIPT_NONCE = "__LX_SCRIPT_NONCE__";
inline constexpr std::string_view STYLE_NONCE = "__LX_STYLE_NONCE__";

} // namespace assets
