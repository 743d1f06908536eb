#pragma once
// URLs as web browsers read them (the WHATWG URL Standard), in full for the schemes with an
// authority that every remote peer uses (http, https, and ws, wss, ftp alike), and as scheme,
// opaque host and path for any other scheme. Non-ASCII domain names go through IDNA (UTS #46,
// non-transitional): whatever that refuses does not parse, so this reader is never looser than a
// browser, at worst stricter.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace support::url {

struct Host {
    enum class Kind { domain, ipv4, ipv6, opaque, empty };
    Kind kind = Kind::empty;
    std::string name;                    // domain (ASCII, lowercase) or opaque host, percent-encoded
    std::uint32_t ipv4 = 0;              // host order
    std::array<std::uint16_t, 8> ipv6{}; // the eight pieces
    bool operator==(const Host &) const = default;

    // "example.com", "127.0.0.1", "[::1]".
    std::string serialize() const;
};

struct Url {
    std::string scheme;             // lowercase
    std::string username, password; // percent-encoded; empty when absent
    std::optional<Host> host;
    std::optional<std::uint16_t> port; // absent when not given or equal to the scheme's default
    // Hierarchical path segments ("/a/b" is {"a", "b"}), or the opaque path of "mailto:x".
    std::vector<std::string> path;
    bool opaque_path = false;
    std::optional<std::string> query;    // without "?"
    std::optional<std::string> fragment; // without "#"

    bool operator==(const Url &) const = default;

    // http, https, ws, wss and ftp: the schemes read in full (backslashes as slashes, a required
    // host, dot segments and the default port).
    bool special() const;
    // 80 for http and ws, 443 for https and wss, 21 for ftp.
    std::optional<std::uint16_t> default_port() const;
    // The port to connect to: the URL's own, else the scheme's default.
    std::optional<std::uint16_t> effective_port() const;

    std::string serialize(bool exclude_fragment = false) const;
    std::string pathname() const;
    // "scheme://host[:port]" for the schemes with a tuple origin, "null" for every other URL.
    std::string origin() const;
    // Tuple origins compare scheme, host and effective port; opaque origins never equal.
    bool same_origin(const Url &other) const;
};

// Parses `input` as an absolute URL, or as a reference relative to `base` when one is given.
// The error is a short English description of the first fault.
Result<Url> parse(std::string_view input, const Url *base = nullptr);

// The host parser on its own (`special`: the host of an http-like URL).
Result<Host> parse_host(std::string_view input, bool special = true);

// application/x-www-form-urlencoded pairs, in order: "+" is a space, escapes are decoded and
// ill-formed UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input);

// Every "%XY" turned into its byte; other bytes, malformed escapes included, kept.
std::string percent_decode(std::string_view input);

} // namespace support::url
