/*
 * Offers SHA-256 and HMAC-SHA-256 of whole texts, hex output, and a stream for input in pieces,
 * which takes its `update` calls first and then one `finish`.
 */
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes); // lowercase, 64 characters
Sha256 hmac_sha256(std::string_view key, std::string_view message);
std::string hex(std::string_view bytes);         // lowercase
inline std::string hex(const Sha256& d) { return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }

// Incremental hashing for files that are read in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view bytes);
    Sha256 finish();

private:
    // The OpenSSL digest context, owned by this object; a copy would free it twice.
    void* ctx_;
};

} // namespace support
