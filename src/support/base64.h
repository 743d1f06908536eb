#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace support {

std::string base64_encode(std::string_view bytes);    // standard alphabet, padded
std::string base64url_encode(std::string_view bytes); // URL alphabet, unpadded
// None on a character outside the alphabet or a malformed length; padding is optional.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);
// Standard alphabet in its one canonical spelling: whole groups of four, "=" only as the padding
// of the last group, and zero bits after the last byte. None on anything else.
std::optional<std::string> base64_decode_padded(std::string_view text);
// URL alphabet with no padding at all and zero bits after the last byte: the one spelling of a
// value, as signed tokens carry it. None on anything else.
std::optional<std::string> base64url_decode_strict(std::string_view text);

} // namespace support
