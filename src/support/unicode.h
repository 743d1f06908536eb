#pragma once
// Unicode text helpers for texts that come from users and models: white-space trimming, full
// lower-casing, character classes, cutting at a character boundary and a linear substring search.
// Every function takes and returns UTF-8; ill-formed input is handled without failing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_unicode(std::string_view text);

// The text with the full Unicode lower-case mapping of the root locale ("İ" becomes "i̇").
std::string unicode_lower(std::string_view text);

// Unicode Alphabetic property, and the numeric general categories (Nd, Nl, No).
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);

// UTF-16 as UTF-8, each unpaired surrogate as U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);

// Decodes the character at `pos` and advances past it; an ill-formed sequence yields U+FFFD and
// advances by the bytes it covers, so a walk always ends.
char32_t next_char(std::string_view text, std::size_t &pos);

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

// Offset of the first occurrence of `needle` at or after `from`, or none. Linear in the lengths
// (glibc's memmem uses the two-way algorithm), so model- and user-sized texts never go quadratic.
std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle,
                                      std::size_t from = 0);

} // namespace support
