/*
 * Turns bytes into base64 text and back, in the standard and the URL alphabet. One encoder and one
 * decoder do the work, and the public functions pick the alphabet and the padding. The decoder is
 * lenient: it ignores trailing "=" and leftover bits. The two strict variants check the padding
 * before calling it and the spare bits afterwards, which leaves one accepted spelling per value.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support {
namespace {

constexpr char STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char *alphabet, bool pad) {
    // For 5 bytes `whole` is 1 and `rest` is 2, giving 8 characters padded or 7 unpadded.
    const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
    // Written in place: images of megabytes go through here, and appends check the capacity each time.
    std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    char *at = out.data();
    for (std::size_t n = 0; n < whole; ++n, in += 3, at += 4) {
        // Three bytes become 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19,
        // 22, 5, 46 and so "TWFu".
        const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
        at[0] = alphabet[v >> 18];
        at[1] = alphabet[(v >> 12) & 63];
        at[2] = alphabet[(v >> 6) & 63];
        at[3] = alphabet[v & 63];
    }
    if (rest) {
        // Missing bytes count as zero, so the spare bits come out zero as the strict decoders
        // demand: "M" gives "TQ==".
        std::uint32_t v = std::uint32_t(in[0]) << 16;
        if (rest == 2)
            v |= std::uint32_t(in[1]) << 8;
        *at++ = alphabet[v >> 18];
        *at++ = alphabet[(v >> 12) & 63];
        if (rest == 2)
            *at++ = alphabet[(v >> 6) & 63];
        if (pad) {
            *at++ = '=';
            if (rest == 1)
                *at++ = '=';
        }
    }
    return out;
}

std::optional<std::string> decode(std::string_view text, const char *alphabet) {
    std::array<int, 256> table;
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // One character left over holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int v = table[c];
        if (v < 0)
            return std::nullopt;
        // `acc` is never cleared: old bits shift out at the top, and the mask below drops those
        // already used. At most 12 bits are waiting at a time.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// Whether the last character of `text` carries only zero bits beyond the data (`spare` of them).
bool zero_spare_bits(std::string_view text, std::string_view alphabet, std::size_t spare) {
    if (!spare || text.empty())
        return true;
    // Call this after `decode` has accepted the text, so the character is sure to be found. With 4
    // spare bits "Q" (16) passes and "R" (17) does not.
    const auto last = alphabet.find(text.back());
    return (last & ((1u << spare) - 1)) == 0;
}

} // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(bytes, STD, true);
}
std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, URL, false);
}
std::optional<std::string> base64_decode(std::string_view text) {
    return decode(text, STD);
}
std::optional<std::string> base64url_decode(std::string_view text) {
    return decode(text, URL);
}

std::optional<std::string> base64_decode_padded(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=')
        ++pad;
    // With at most two "=" taken off, "A===" leaves "A=", which the search below refuses.
    std::string_view data = text.substr(0, text.size() - pad);
    if (data.find('=') != std::string_view::npos)
        return std::nullopt;
    auto bytes = decode(data, STD);
    if (!bytes || !zero_spare_bits(data, STD, pad == 2 ? 4 : pad == 1 ? 2 : 0))
        return std::nullopt;
    return bytes;
}

std::optional<std::string> base64url_decode_strict(std::string_view text) {
    // Needed because `decode` would quietly strip trailing "=".
    if (text.find('=') != std::string_view::npos)
        return std::nullopt;
    auto bytes = decode(text, URL);
    // The last character carries 2 (after 2 bytes) or 4 (after 1 byte) bits beyond the data.
    if (!bytes || !zero_spare_bits(text, URL, text.size() % 4 == 2 ? 4 : text.size() % 4 == 3 ? 2 : 0))
        return std::nullopt;
    return bytes;
}

} // namespace support
