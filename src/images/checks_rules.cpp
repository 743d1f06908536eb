// The URL and address rules of the remote checks: pure functions, no state, no failure.
#include <algorithm>

#include <arpa/inet.h>

#include "images/checks.h"
#include "support/text.h"
#include "support/utf8.h"

namespace checks {

namespace {

// The leading dot makes the match respect label borders: "printer.local" is refused, while
// "a.mylocal" does not end in ".local".
constexpr std::string_view RESERVED_SUFFIXES[] = {".localhost", ".local",   ".internal", ".test",
                                                  ".invalid",   ".example", ".onion"};

// Entries must be lowercase and purely alphanumeric, because `has_sensitive_word` compares them
// with pieces cut that way; an entry with a hyphen or underscore could never match.
constexpr std::string_view SENSITIVE_WORDS[] = {"track",    "click",     "token",      "optout",
                                                "verify",   "logout",    "confirm",    "activate",
                                                "tracking", "signature", "unsubscribe"};

// Compared with the whole lowercased parameter name, so underscores are fine here but the entries
// must be lowercase.
constexpr std::string_view TRACKING_PARAMETERS[] = {"_kx",    "gclid",  "dclid",  "wbraid",  "gbraid",
                                                    "fbclid", "mc_cid", "mc_eid", "msclkid", "mkt_tok"};

constexpr std::size_t MAX_URL_BYTES = 4096;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Cut at every byte that is not an ASCII letter or digit (so every non-ASCII character separates),
// each piece compared whole, in lowercase.
bool has_sensitive_word(std::string_view text) {
    std::size_t start = 0;
    // The loop runs one step past the end so that a word at the very end is closed too. In
    // "/click/x" the slash at index 6 closes the piece from 1 to 6, "click", which matches;
    // "clickable" is one piece and does not.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && is_ascii_alnum(text[i]))
            continue;
        if (i > start) {
            std::string piece = support::ascii_lower(text.substr(start, i - start));
            if (std::find(std::begin(SENSITIVE_WORDS), std::end(SENSITIVE_WORDS), piece) !=
                std::end(SENSITIVE_WORDS))
                return true;
        }
        start = i + 1;
    }
    return false;
}

// Names are tested as a whole first, then name and value are both cut into words. So "user_token"
// is caught by its piece "token", and a harmless name is still refused when its value holds a
// listed word.
bool is_tracking_parameter(const std::string &name, const std::string &value) {
    std::string lower = support::ascii_lower(name);
    if (lower.size() >= 4 && lower.starts_with("utm_"))
        return true;
    if (std::find(std::begin(TRACKING_PARAMETERS), std::end(TRACKING_PARAMETERS), lower) !=
        std::end(TRACKING_PARAMETERS))
        return true;
    return has_sensitive_word(name) || has_sensitive_word(value);
}

// Within the `bits`-bit prefix of `prefix` (network byte order, in the first bytes).
bool in_range(const std::array<std::uint8_t, 16> &address, std::initializer_list<std::uint8_t> prefix,
              int bits) {
    auto p = prefix.begin();
    for (int i = 0; bits > 0; ++i, bits -= 8, ++p) {
        // Whole bytes are compared until fewer than 8 bits remain; then only the top bits count.
        // For 12 bits the second mask is 0xFF << 4, cut to 0xF0, so a prefix byte of 16 covers 16
        // to 31. The prefix must supply a byte for each started group of 8 bits.
        std::uint8_t mask = bits >= 8 ? 0xFF : std::uint8_t(0xFF << (8 - bits));
        if ((address[std::size_t(i)] & mask) != (*p & mask))
            return false;
    }
    return true;
}

// Reads only the first four bytes, where `IpAddress::parse` and `Net::resolve` put an IPv4
// address.
bool public_ipv4(const std::array<std::uint8_t, 16> &a) {
    struct Range {
        std::initializer_list<std::uint8_t> prefix;
        int bits;
    };
    // The lengths need not fall on byte borders: {100, 64} with 10 bits covers second bytes 64 to
    // 127, and {224} with 3 bits covers every first byte from 224 to 255, multicast and broadcast
    // included.
    static const Range refused[] = {
        {{0}, 8},
        {{10}, 8},
        {{100, 64}, 10},
        {{127}, 8},
        {{169, 254}, 16},
        {{172, 16}, 12},
        {{192, 0, 0}, 24},
        {{192, 0, 2}, 24},
        {{192, 88, 99}, 24},
        {{192, 168}, 16},
        {{198, 18}, 15},
        {{198, 51, 100}, 24},
        {{203, 0, 113}, 24},
        {{224}, 3},
    };
    return std::none_of(std::begin(refused), std::end(refused),
                        [&](const Range &r) { return in_range(a, r.prefix, r.bits); });
}

bool public_ipv6(const std::array<std::uint8_t, 16> &a) {
    // This one test already refuses loopback, link-local, unique local and IPv4-mapped addresses,
    // whose top three bits are not 001.
    if ((a[0] & 0xE0) != 0x20) // only 2000::/3, global unicast
        return false;
    // These are exceptions inside the range admitted above. With 23 bits the third byte is masked
    // with 0xFE, so both 0x00 and 0x01 match there.
    return !in_range(a, {0x20, 0x01, 0x00}, 23) && !in_range(a, {0x20, 0x01, 0x0d, 0xb8}, 32) &&
           !in_range(a, {0x20, 0x02}, 16) && !in_range(a, {0x3f, 0xff}, 16);
}

} // namespace

// The text is copied because inet_pton needs a terminated string. IPv4 is tried first, and `v6` is
// set only for the second attempt, so it always tells how the returned bytes are to be read.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    std::string s(text);
    IpAddress address;
    if (inet_pton(AF_INET, s.c_str(), address.bytes.data()) == 1)
        return address;
    address.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), address.bytes.data()) == 1)
        return address;
    return std::nullopt;
}

std::string IpAddress::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
    return out;
}

bool allowed_url(const Url &url) {
    // Only domain names pass; a host written as an IP address is refused here, before any look-up.
    if (!url.host || url.host->kind != support::url::Host::Kind::domain)
        return false;
    std::string host = url.host->name;
    // Trailing dots are removed first, or "printer.local." would get past the suffix test below.
    // Only this copy changes, not the URL.
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    host = support::ascii_lower(host);
    if (url.scheme != "http" && url.scheme != "https")
        return false;
    // An explicit port is refused, which leaves `send` with the scheme's own port.
    if (url.port)
        return false;
    if (!url.username.empty() || !url.password.empty())
        return false;
    if (url.serialize().size() > MAX_URL_BYTES)
        return false;
    if (host.empty() || host.find('.') == std::string::npos)
        return false;
    for (auto suffix : RESERVED_SUFFIXES)
        if (host.ends_with(suffix) || host == suffix.substr(1))
            return false;
    // The path is decoded before it is cut into words, so "%63lick" is seen as "click".
    if (has_sensitive_word(support::lossy_utf8(support::url::percent_decode(url.pathname()))))
        return false;
    if (url.query)
        for (const auto &[name, value] : support::url::parse_form(*url.query))
            if (is_tracking_parameter(name, value))
                return false;
    return true;
}

bool public_address(const IpAddress &address) {
    return address.v6 ? public_ipv6(address.bytes) : public_ipv4(address.bytes);
}

// Once a redirect crosses origins the value becomes "null" and stays so: a later hop within one
// origin passes on "null", and a later crossing sets it again. Without an origin in effect none is
// ever introduced.
std::optional<std::string> redirected_origin(const std::optional<std::string> &in_effect, const Url &from,
                                             const Url &to) {
    if (!in_effect)
        return std::nullopt;
    if (from.same_origin(to))
        return in_effect;
    return std::string("null");
}

} // namespace checks
