#include "support/text.h"

#include <locale.h>
#include <wctype.h>

#include "support/utf8.h"

namespace support {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (auto &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

namespace {

// The C.UTF-8 locale's character classes cover all of Unicode; opened once, never freed.
locale_t utf8_ctype() {
    static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

void append_utf8(std::string &out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string unicode_lower(std::string_view text) {
    std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    locale_t locale = utf8_ctype();
    for (size_t i = 0; i < valid.size();) {
        auto byte = static_cast<unsigned char>(valid[i]);
        size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        for (size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        i += length;
        if (c == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        if (c < 0x80)
            c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        else if (locale)
            c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
        append_utf8(out, c);
    }
    return out;
}

} // namespace support
