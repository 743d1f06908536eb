#include "support/utf8.h"

#include <cstdint>
#include <cstring>

namespace support {

bool is_utf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        // Paths and replies are mostly ASCII: eight bytes at a time while no high bit is set.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
        }
        if (p == end)
            break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t length;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0; // overlong
            else if (c == 0xED)
                high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90; // overlong
            else if (c == 0xF4)
                high = 0x8F; // past U+10FFFF
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high)
            return false;
        for (size_t i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += length;
    }
    return true;
}

namespace {
namespace lx_support_utf8 {

// Reads the bytes as lossy_utf8 writes them: `keep` gets each run of well-formed bytes, `replace`
// is called once for each maximal ill-formed subsequence.
template <class Keep, class Replace> void read_lossy(std::string_view bytes, Keep keep, Replace replace) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    const auto *run = p; // where the well-formed bytes not yet kept start
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        }
        // Count the bytes that still fit a well-formed sequence; a break replaces them all at once.
        size_t good = length ? 1 : 0;
        while (good && good < length && p + good < end) {
            unsigned char b = p[good];
            bool fits = good == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
            if (!fits)
                break;
            ++good;
        }
        if (length && good == length) {
            p += length;
            continue;
        }
        keep(std::string_view(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run)));
        replace();
        p += good ? good : 1;
        run = p;
    }
    keep(std::string_view(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run)));
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

} // namespace lx_support_utf8
} // namespace

std::string lossy_utf8(std::string_view bytes) {
    if (is_utf8(bytes))
        return std::string(bytes);
    // Measured first and written into a buffer of that size: a text of megabytes would otherwise
    // be copied at every doubling, and held at up to twice its size. Written through a pointer: a
    // text in another set has a replacement every byte or two.
    std::string out(lossy_utf8_size(bytes), '\0');
    char *at = out.data();
    lx_support_utf8::read_lossy(
        bytes,
        [&](std::string_view run) {
            std::memcpy(at, run.data(), run.size());
            at += run.size();
        },
        [&] {
            std::memcpy(at, lx_support_utf8::REPLACEMENT.data(), lx_support_utf8::REPLACEMENT.size());
            at += lx_support_utf8::REPLACEMENT.size();
        });
    return out;
}

std::size_t lossy_utf8_size(std::string_view bytes) {
    std::size_t size = 0;
    lx_support_utf8::read_lossy(
        bytes, [&](std::string_view run) { size += run.size(); },
        [&] { size += lx_support_utf8::REPLACEMENT.size(); });
    return size;
}

} // namespace support
