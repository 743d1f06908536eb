/*
 * Turns a UUID written in one of several layouts into a single canonical text. parse_uuid strips a
 * brace pair or prefix and hands the rest to groups with its offset, so that error positions count
 * from the start of the input. groups checks characters before lengths, then lower-cases the
 * digits and places the hyphens afresh. Refusals go through refuse, which puts the common opening
 * before the cause.
 */
#include "support/uuid.h"

#include <vector>

namespace support {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lower(std::string_view digits) {
    std::string out(digits);
    for (char &c : out)
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    return out;
}

std::string hyphenate(const std::string &digits) {
    // Needs 32 digits, which groups has established before either call; substr throws when its
    // start lies past the end.
    return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
           digits.substr(16, 4) + '-' + digits.substr(20);
}

Result<std::string> refuse(std::string cause) {
    return fail("UUID parsing failed: " + cause);
}

// `body` is the text after any brace or prefix, which starts at `offset` of the input.
Result<std::string> groups(std::string_view body, std::size_t offset) {
    // Positions count from 1: a bad first character after `urn:uuid:` has offset 9 and i 0, so the
    // message says 10.
    for (std::size_t i = 0; i < body.size(); ++i)
        if (!is_hex(body[i]) && body[i] != '-')
            return refuse("invalid character: expected a hexadecimal digit or `-`, found `" +
                          std::string(1, body[i]) + "` at " + std::to_string(offset + i + 1));
    if (body.find('-') == std::string_view::npos) {
        if (body.size() != 32)
            return refuse("invalid length: expected 32 hexadecimal digits, found " +
                          std::to_string(body.size()));
        return hyphenate(lower(body));
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Empty parts are kept, so n hyphens give n + 1 parts; a doubled hyphen in an otherwise
    // correct UUID makes six and is refused below.
    while (true) {
        auto dash = body.find('-', start);
        parts.push_back(
            body.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos)
            break;
        start = dash + 1;
    }
    if (parts.size() != 5)
        return refuse("invalid group count: expected 5, found " + std::to_string(parts.size()));
    constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
    std::string digits;
    for (std::size_t i = 0; i < 5; ++i) {
        if (parts[i].size() != lengths[i])
            return refuse("invalid group length in group " + std::to_string(i + 1) + ": expected " +
                          std::to_string(lengths[i]) + ", found " + std::to_string(parts[i].size()));
        digits += parts[i];
    }
    return hyphenate(lower(digits));
}

} // namespace

Result<std::string> parse_uuid(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.starts_with(urn)) {
        auto body = text.substr(urn.size());
        // 32 digits and four hyphens make 36, so bare digits after the prefix are refused here.
        if (body.size() != 36)
            return refuse("invalid length: expected 36 characters after `urn:uuid:`, found " +
                          std::to_string(body.size()));
        return groups(body, urn.size());
    }
    if (text.starts_with('{')) {
        if (!text.ends_with('}') || text.size() != 38)
            return refuse("invalid braced form: expected `{` followed by 36 characters and `}`");
        return groups(text.substr(1, 36), 1);
    }
    return groups(text, 0);
}

} // namespace support
