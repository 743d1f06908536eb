/*
 * Turns URL text into a Url of already encoded parts and back into text. parse strips the input
 * and looks for a scheme, then hands the remainder to relative when a base applies, to
 * authority_and_rest when a host follows, or else reads a path alone. Path, query and fragment are
 * filled by append_path and take_query_and_fragment, which need the scheme set beforehand because
 * it decides which bytes are escaped and whether a backslash is a slash. Hosts go through
 * parse_host, which picks between domain, IPv4, IPv6 and opaque forms. Parsed values own their
 * strings, so the input may go away afterwards.
 */
#include "support/url.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <idn2.h>

#include "support/text.h"
#include "support/utf8.h"

namespace support::url {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The percent-encode sets, each a superset of the one before it in this list.
enum class Set { c0, fragment, query, special_query, path, userinfo };

// The percent sign is in none of these sets, so escapes already in the input survive, and encoding
// a stored component again with the same set changes nothing.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case Set::c0:
        return false;
    case Set::fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query:
        return in_set(c, Set::query) || c == '\'';
    case Set::path:
        return in_set(c, Set::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
        return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
               (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

std::string encode(std::string_view text, Set set) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Bytes are escaped one at a time, so "é" (C3 A9) becomes "%C3%A9". The unsigned loop variable
    // keeps the shifted index within HEX.
    for (unsigned char c : text) {
        if (in_set(c, set)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// ---- Hosts ----

// Reads one part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 are
// clamped (they fail the range test all the same).
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    int radix = 10;
    // "0x" alone leaves no digits and reads as 0, while a lone "0" misses both prefixes and stays
    // decimal.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = radix == 16 ? hex_value(c) : is_digit(c) ? c - '0' : -1;
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // The clamp at 2^40 keeps the next step, at most 2^40 * 16 + 15, inside 64 bits however
        // many digits follow.
        value = std::min<std::uint64_t>(value * std::uint64_t(radix) + std::uint64_t(digit), 1ull << 40);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Running one step past the last byte closes the final part. "a.b." gives "a", "b" and "", and
    // an empty text gives one empty part, so the result is never empty and callers may use back().
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4."
// counts. "09" counts through its digits although it is bad octal; parse_ipv4 then refuses it, and
// it is not kept as a name.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit))
        return true;
    return ipv4_number(last).has_value();
}

// Fewer than four parts are allowed, the last one filling the remaining low bytes: "0x7f.1" gives
// 127 and 1, hence 127 * 2^24 + 1, which is 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return fail("IPv4 address with too many parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n)
            return fail("IPv4 address with a part that is not a number");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return fail("IPv4 address part out of range");
    // With k parts the last one covers 5 - k bytes: it must be below 256 for four parts, 2^24 for
    // two and 2^32 for one.
    if (numbers.back() >= (1ull << (8 * (5 - numbers.size()))))
        return fail("IPv4 address part out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return std::uint32_t(address);
}

// Fills the pieces from the left, noting in compress the index just after "::", and at the end
// moves the pieces read since then to the right. Without "::" exactly eight pieces must be
// present.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> address{};
    const auto bad = [] { return fail("invalid IPv6 address"); };
    std::size_t piece = 0, p = 0, n = s.size();
    std::optional<std::size_t> compress;
    if (p < n && s[p] == ':') {
        if (p + 1 >= n || s[p + 1] != ':')
            return bad();
        p += 2;
        // The "::" uses up one piece itself, so compress points past a zero piece. Being set also
        // makes a second "::" fail further down.
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8)
            return bad();
        if (s[p] == ':') {
            if (compress)
                return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < n && hex_value(s[p]) >= 0) {
            value = value * 16 + unsigned(hex_value(s[p]));
            ++p;
            ++length;
        }
        if (p < n && s[p] == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0 || piece > 6)
                return bad();
            // The digits were read as hexadecimal, so step back and read them again as decimal.
            p -= length;
            int seen = 0;
            while (p < n) {
                if (seen > 0) {
                    if (s[p] != '.' || seen >= 4)
                        return bad();
                    ++p;
                }
                if (p >= n || !is_digit(s[p]))
                    return bad();
                int part = -1;
                while (p < n && is_digit(s[p])) {
                    int digit = s[p] - '0';
                    // A zero followed by another digit is refused, so "01" is not a valid part and
                    // no octal reading arises.
                    if (part == 0)
                        return bad();
                    part = part < 0 ? digit : part * 10 + digit;
                    if (part > 255)
                        return bad();
                    ++p;
                }
                address[piece] = std::uint16_t(address[piece] * 0x100 + part);
                if (++seen == 2 || seen == 4)
                    ++piece;
            }
            if (seen != 4)
                return bad();
            break;
        }
        if (p < n && s[p] == ':') {
            // A single colon must be followed by something; the second colon of "::" is left for
            // the next pass of the loop.
            if (++p >= n)
                return bad();
        } else if (p < n) {
            return bad();
        }
        address[piece++] = std::uint16_t(value);
    }
    if (compress) {
        // For "1::2" the pieces read are 1, 0, 2 with compress 2 and piece 3, so one swap
        // exchanges address[2] with address[7] and leaves zeros between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    return address;
}

bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Percent is refused because parse_host has already decoded the name, so one still present is
// literal text.
bool forbidden_domain_code_point(unsigned char c) {
    return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// UTS #46 processing, non-transitional. Plain ASCII names without an "xn--" label only need
// lowercasing; the rest go through libidn2, and whatever it refuses does not parse.
Result<std::string> domain_to_ascii(const std::string &domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (ascii) {
        bool punycode = false;
        for (auto label : split_dots(domain))
            punycode = punycode || (label.size() >= 4 && ascii_iequal(label.substr(0, 4), "xn--"));
        if (!punycode)
            return ascii_lower(domain);
    }
    // libidn2 refuses an empty last label, which a name may end with ("example.com.").
    std::string name = domain;
    bool trailing_dot = false;
    uint8_t *out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t *>(name.c_str()), &out,
                            IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // The name is tried whole first and shortened on failure. At most one stop comes off, so "a.."
    // still ends in an empty label on the second try.
    if (rc != IDN2_OK && !name.empty()) {
        // A trailing full stop (also as U+3002, U+FF0E or U+FF61) is kept aside and put back.
        for (std::string_view stop : {".", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
            if (name.size() > stop.size() && name.ends_with(stop)) {
                name.resize(name.size() - stop.size());
                trailing_dot = true;
                break;
            }
        }
        if (trailing_dot)
            rc = idn2_lookup_u8(reinterpret_cast<const uint8_t *>(name.c_str()), &out,
                                IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    }
    if (rc != IDN2_OK)
        return fail("invalid domain name");
    std::string result(reinterpret_cast<char *>(out));
    idn2_free(out);
    if (trailing_dot)
        result += '.';
    return ascii_lower(result);
}

// Leading zeros are left out, but the last digit is written even when zero: 0x00A0 gives "a0" and
// 0 gives "0".
std::string hex_piece(std::uint16_t v) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        int d = (v >> shift) & 15;
        if (d || started || shift == 0) {
            out += HEX[d];
            started = true;
        }
    }
    return out;
}

// ---- The URL ----

bool is_single_dot(std::string_view s) {
    return s == "." || ascii_iequal(s, "%2e");
}
// Escaped dots count too, so "%2e%2e" removes a segment just as ".." does.
bool is_double_dot(std::string_view s) {
    return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") || ascii_iequal(s, "%2e%2e");
}

bool is_slash(char c, bool special) {
    return c == '/' || (special && c == '\\');
}

// Appends the segments of `text` (a path without its leading slash, or a relative path) to the
// URL's path, resolving dot segments.
void append_path(Url &url, std::string_view text) {
    // Works on whatever path the URL already holds, which lets a relative reference build on the
    // base's segments. With an empty path, "a/b/../c" pushes a and b, drops b at "..", then pushes
    // c, leaving {"a", "c"}.
    const bool special = url.special();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_slash(text[i], special))
            continue;
        std::string_view segment = text.substr(start, i - start);
        bool last = i == text.size();
        if (is_double_dot(segment)) {
            // Going up from the root is ignored. A final dot segment leaves an empty one, so
            // "a/b/.." ends as {"a", ""}, written "/a/".
            if (!url.path.empty())
                url.path.pop_back();
            if (last)
                url.path.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                url.path.emplace_back();
        } else {
            url.path.push_back(encode(segment, Set::path));
        }
        start = i + 1;
    }
}

// Splits "path?query#fragment" and stores the query and fragment; answers the path part.
std::string_view take_query_and_fragment(Url &url, std::string_view rest) {
    // The fragment is cut off first, so a "?" after "#" belongs to the fragment. A field is
    // written only if its mark is present, so values the caller set earlier remain; a bare "?"
    // gives a query that is present but empty.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = encode(rest.substr(hash + 1), Set::fragment);
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = encode(rest.substr(question + 1), url.special() ? Set::special_query : Set::query);
        rest = rest.substr(0, question);
    }
    return rest;
}

// The path, query and fragment after an authority (or after "scheme:" with no authority).
void path_and_rest(Url &url, std::string_view rest) {
    std::string_view path = take_query_and_fragment(url, rest);
    if (path.empty()) {
        if (url.special())
            url.path.emplace_back();
        return;
    }
    // One slash goes, since a stored segment stands for the slash before it; "//a" thus becomes
    // {"", "a"}.
    if (is_slash(path[0], url.special()))
        path.remove_prefix(1);
    append_path(url, path);
}

// Expects a Url with its scheme set and the text after the slashes that introduce the authority.
// It takes credentials, host and port from the front, then leaves the tail to path_and_rest.
Result<Url> authority_and_rest(Url url, std::string_view in) {
    const bool special = url.special();
    std::size_t end = 0;
    while (end < in.size() && !is_slash(in[end], special) && in[end] != '?' && in[end] != '#')
        ++end;
    std::string_view authority = in.substr(0, end), rest = in.substr(end);
    // The last "@" ends the credentials, so "a@b@h" has user name "a%40b" and host "h". The first
    // colon starts the password, and further colons are escaped in it.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        auto colon = userinfo.find(':');
        url.username = encode(userinfo.substr(0, colon), Set::userinfo);
        if (colon != std::string_view::npos)
            url.password = encode(userinfo.substr(colon + 1), Set::userinfo);
        authority.remove_prefix(at + 1);
        if (authority.empty())
            return fail("credentials without a host");
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" the one before 80 is found.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            in_brackets = true;
        else if (authority[i] == ']')
            in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos || at != std::string_view::npos))
        return fail("missing host");
    url.host = LX_TRY(parse_host(host_text, special));
    if (colon != std::string_view::npos) {
        std::string_view port_text = authority.substr(colon + 1);
        if (!std::all_of(port_text.begin(), port_text.end(), is_digit))
            return fail("invalid port");
        if (!port_text.empty()) {
            std::uint32_t port = 0;
            for (char c : port_text) {
                port = port * 10 + std::uint32_t(c - '0');
                // Testing after each digit stops a long run of digits before the 32-bit value can
                // overflow.
                if (port > 65535)
                    return fail("port out of range");
            }
            if (url.default_port() != std::uint16_t(port))
                url.port = std::uint16_t(port);
        }
    }
    path_and_rest(url, rest);
    return url;
}

// A reference without a scheme of its own (or the same scheme as a special base), against `base`.
Result<Url> relative(std::string_view in, const Url &base) {
    // Copies from the base what the reference leaves out, up to the first component it gives. The
    // base's fragment is not inherited.
    Url url;
    url.scheme = base.scheme;
    const bool special = url.special();
    // An opaque path has no segments to resolve against, so a reference starting with "#" is the
    // one kind accepted; it replaces the base's fragment.
    if (base.opaque_path) {
        if (!in.starts_with('#'))
            return fail("relative reference against a URL that cannot be a base");
        url = base;
        url.fragment = encode(in.substr(1), Set::fragment);
        return url;
    }
    if (!in.empty() && is_slash(in[0], special)) {
        if (in.size() > 1 && is_slash(in[1], special)) {
            in.remove_prefix(2);
            if (special)
                while (!in.empty() && is_slash(in[0], true))
                    in.remove_prefix(1);
            return authority_and_rest(std::move(url), in);
        }
        // A single leading slash keeps the base's authority but neither its path nor its query.
        url.username = base.username;
        url.password = base.password;
        url.host = base.host;
        url.port = base.port;
        path_and_rest(url, in);
        return url;
    }
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.port = base.port;
    url.path = base.path;
    // An empty reference keeps path and query, and so does "#f", while "?q" keeps the path and
    // replaces the query.
    if (in.empty()) {
        url.query = base.query;
        return url;
    }
    if (in[0] == '?' || in[0] == '#') {
        if (in[0] == '#')
            url.query = base.query;
        take_query_and_fragment(url, in);
        return url;
    }
    // The base's last segment gives way to the reference: against {"a", "b"}, "c" gives {"a",
    // "c"}.
    if (!url.path.empty())
        url.path.pop_back();
    append_path(url, take_query_and_fragment(url, in));
    return url;
}

} // namespace

std::string Host::serialize() const {
    switch (kind) {
    case Kind::domain:
    case Kind::opaque:
        return name;
    case Kind::empty:
        return {};
    case Kind::ipv4:
        return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
               std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
    case Kind::ipv6: {
        // The first longest run of two or more zero pieces is written "::".
        int best = -1, best_len = 1;
        for (int i = 0; i < 8;) {
            int j = i;
            while (j < 8 && ipv6[std::size_t(j)] == 0)
                ++j;
            // The strict comparison keeps the earlier of two equal runs, and best_len starting at
            // 1 leaves a lone zero piece written out.
            if (j - i > best_len) {
                best = i;
                best_len = j - i;
            }
            i = j == i ? i + 1 : j;
        }
        std::string out = "[";
        for (int i = 0; i < 8; ++i) {
            if (i == best) {
                // A piece before the run has already written its own colon, so one more completes
                // "::"; at the very start both are needed.
                out += i == 0 ? "::" : ":";
                i += best_len - 1;
                continue;
            }
            out += hex_piece(ipv6[std::size_t(i)]);
            if (i < 7)
                out += ':';
        }
        return out + "]";
    }
    }
    return {};
}

bool Url::special() const {
    return is_special_scheme(scheme);
}

std::optional<std::uint16_t> Url::default_port() const {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

std::optional<std::uint16_t> Url::effective_port() const {
    return port ? port : default_port();
}

std::string Url::pathname() const {
    if (opaque_path)
        return path.empty() ? std::string() : path.front();
    std::string out;
    // The slash comes before the segment, so a final empty segment gives the trailing slash and an
    // empty path gives no text.
    for (const auto &segment : path)
        out += "/" + segment;
    return out;
}

std::string Url::serialize(bool exclude_fragment) const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += "@";
        }
        out += host->serialize();
        if (port)
            out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        // Without a host, the path {"", "a"} would be written "//a" and read back as host "a". The
        // "/." in front prevents that and disappears as a dot segment when parsed again.
        out += "/.";
    }
    out += pathname();
    if (query)
        out += "?" + *query;
    if (!exclude_fragment && fragment)
        out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (!special() || !host)
        return "null";
    std::string out = scheme + "://" + host->serialize();
    if (port)
        out += ":" + std::to_string(*port);
    return out;
}

// Comparing effective ports lets a Url filled in with an explicit default port match one without a
// port.
bool Url::same_origin(const Url &other) const {
    return special() && other.special() && host && other.host && scheme == other.scheme &&
           *host == *other.host && effective_port() == other.effective_port();
}

Result<Host> parse_host(std::string_view input, bool special) {
    Host host;
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2)
            return fail("unclosed IPv6 address");
        host.kind = Host::Kind::ipv6;
        host.ipv6 = LX_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return host;
    }
    // Opaque hosts are neither percent-decoded nor lowercased: forbidden bytes are refused, and
    // the c0 set decides what is escaped.
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host_code_point(c))
                return fail("forbidden character in host");
        host.kind = input.empty() ? Host::Kind::empty : Host::Kind::opaque;
        host.name = encode(input, Set::c0);
        return host;
    }
    // Decoding comes before the IDNA step and the forbidden test, so "%41.com" becomes "a.com" and
    // "a%2Fb" is refused for its slash.
    std::string ascii = LX_TRY(domain_to_ascii(lossy_utf8(percent_decode(input))));
    if (ascii.empty())
        return fail("empty host");
    for (unsigned char c : ascii)
        if (forbidden_domain_code_point(c))
            return fail("forbidden character in host");
    if (ends_in_a_number(ascii)) {
        host.kind = Host::Kind::ipv4;
        host.ipv4 = LX_TRY(parse_ipv4(ascii));
        return host;
    }
    host.kind = Host::Kind::domain;
    host.name = std::move(ascii);
    return host;
}

Result<Url> parse(std::string_view raw, const Url *base) {
    // Leading and trailing C0 controls and spaces go, and so does every tab and newline inside.
    while (!raw.empty() && (unsigned char)raw.front() <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && (unsigned char)raw.back() <= 0x20)
        raw.remove_suffix(1);
    // Filtering comes before the scheme scan, so "ht", a line break and "tp:" together still read
    // as "http:".
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;
    std::string_view in = input;

    std::optional<std::string> scheme;
    if (!in.empty() && is_alpha(in[0])) {
        std::size_t j = 1;
        while (j < in.size() &&
               (is_alpha(in[j]) || is_digit(in[j]) || in[j] == '+' || in[j] == '-' || in[j] == '.'))
            ++j;
        // Text of scheme shape before a colon is taken as one, so "localhost:80" has scheme
        // "localhost" and opaque path "80".
        if (j < in.size() && in[j] == ':') {
            scheme = ascii_lower(in.substr(0, j));
            in.remove_prefix(j + 1);
        }
    }
    if (!scheme) {
        if (!base)
            return fail("relative URL without a base");
        return relative(in, *base);
    }
    Url url;
    url.scheme = *scheme;
    if (url.special()) {
        // With a base of the same special scheme, "http:x" is the relative reference "x";
        // otherwise x is taken as the host, with or without slashes before it.
        if (base && base->scheme == url.scheme)
            return relative(in, *base);
        while (!in.empty() && is_slash(in[0], true))
            in.remove_prefix(1);
        return authority_and_rest(std::move(url), in);
    }
    // A non-special scheme needs these two slashes for a host, and a third one already begins the
    // path.
    if (in.starts_with("//"))
        return authority_and_rest(std::move(url), in.substr(2));
    if (in.starts_with('/')) {
        path_and_rest(url, in);
        return url;
    }
    // The opaque path is kept as one string, without splitting or dot handling, and pathname
    // returns it as it is.
    std::string_view path = take_query_and_fragment(url, in);
    url.opaque_path = true;
    url.path.push_back(encode(path, Set::c0));
    return url;
}

// Pairs are split on the raw text and decoded afterwards, so "%26" and "%3D" stay data. Empty
// pairs are skipped and a name without "=" gets an empty value: "a=1&&b" gives ("a", "1") and
// ("b", "").
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view text) {
        std::string plus(text);
        // Plus signs go first; the other way round, a decoded "%2B" would turn into a space.
        std::replace(plus.begin(), plus.end(), '+', ' ');
        return lossy_utf8(percent_decode(plus));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i < input.size() && input[i] != '&')
            continue;
        std::string_view pair = input.substr(start, i - start);
        start = i + 1;
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        pairs.emplace_back(decode(pair.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    }
    return pairs;
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Decoding is a single pass: "%2541" gives "%41", since the result is not scanned again.
        // An escape cut short by the end, as in "%4", stays as it is.
        if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
            hex_value(input[i + 2]) >= 0) {
            out += char(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

} // namespace support::url
