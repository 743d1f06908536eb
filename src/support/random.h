#pragma once
#include <string>
#include <string_view>

namespace support {

// Bytes from the operating system's CSPRNG.
std::string random_bytes(size_t count);
// `count` characters drawn uniformly from `alphabet` (defaults to ASCII letters and digits).
std::string random_text(size_t count, std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
// Version 4 UUID, lowercase hyphenated form.
std::string uuid_v4();
// True for the lowercase or uppercase hyphenated form of any UUID.
bool is_uuid(std::string_view text);

} // namespace support
