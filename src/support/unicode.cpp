/*
 * Wraps ICU's C interfaces for case mapping, character properties and UTF-8 decoding, so that
 * callers work with string views and byte offsets. The functions share no state; trimming walks
 * forward through the one-character decoder and backward with ICU's own macro. Lengths go to ICU
 * as int32_t, so texts for the ICU-based walks and conversions must stay below 2 GiB.
 */
#include "support/unicode.h"

#include <cstring>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace support {

// The caller must keep pos below the text's size, since U8_NEXT reads a byte before it looks at
// the length.
char32_t next_char(std::string_view text, std::size_t &pos) {
    auto length = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t *>(text.data()), i, length, c);
    pos = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!u_isUWhiteSpace(static_cast<UChar32>(next_char(text, next))))
            break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        auto i = static_cast<int32_t>(end);
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int32_t>(start), i, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = static_cast<std::size_t>(i);
    }
    return text.substr(start, end - start);
}

std::string utf8_from_utf16(std::u16string_view text) {
    // At most three bytes for each UTF-16 unit (a pair's four bytes are two units' worth).
    std::string out(text.size() * 3, '\0');
    int32_t n = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The buffer may have no room for a terminating NUL. ICU reports that as a warning, which
    // U_SUCCESS accepts, so n alone sets the length.
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string unicode_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap *map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status))
        return std::string(text);
    // Lower-casing can lengthen text: twenty "İ" take 40 bytes, get 56 here and need 60. The first
    // call then overflows but reports 60, and the second pass fits.
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        ucasemap_close(map);
        if (U_FAILURE(status))
            return std::string(text);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    ucasemap_close(map);
    return std::string(text);
}

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// For "aé" (61 C3 A9) and limit 2, text[2] is the continuation byte A9, so the cut backs off to 1
// and gives "a".
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Back off over continuation bytes so the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) {
    // This test keeps the subtraction below from wrapping. A start equal to the size is valid and
    // finds an empty needle there.
    if (from > haystack.size())
        return std::nullopt;
    if (needle.empty())
        return from;
    const void *hit = memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    if (!hit)
        return std::nullopt;
    return static_cast<std::size_t>(static_cast<const char *>(hit) - haystack.data());
}

} // namespace support
