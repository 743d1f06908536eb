#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// True when the bytes are well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD (the
// replacement practice of the Unicode standard and of web browsers).
std::string lossy_utf8(std::string_view bytes);
// The length of lossy_utf8(bytes), measured without writing it.
std::size_t lossy_utf8_size(std::string_view bytes);

} // namespace support
