/*
 * Turns bytes from OpenSSL's generator into text and UUIDs; when the generator fails, random_bytes
 * throws, and random_text and uuid_v4 let the exception through.
 */
#include "support/random.h"

#include <openssl/rand.h>
#include <stdexcept>

namespace support {

std::string random_bytes(size_t count) {
    std::string out(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the system random source failed");
    return out;
}

std::string random_text(size_t count, std::string_view alphabet) {
    std::string out;
    out.reserve(count);
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - 256 % alphabet.size();
    while (out.size() < count) {
        // With 62 characters the limit is 248: bytes 248 to 255 are dropped, leaving four byte
        // values per character. The eight extra bytes make another draw less likely.
        for (unsigned char c : random_bytes(count - out.size() + 8)) {
            if (c < limit && out.size() < count)
                out.push_back(alphabet[c % alphabet.size()]);
        }
    }
    return out;
}

std::string uuid_v4() {
    std::string b = random_bytes(16);
    // The version becomes the high half of byte 6 (0xab turns into 0x4b), the variant the top two
    // bits of byte 8 (0xff turns into 0xbf).
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        // Where char is signed the shift can give a negative number; the mask brings the index
        // back to 0 to 15.
        out.push_back(digits[(b[i] >> 4) & 15]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

bool is_uuid(std::string_view t) {
    if (t.size() != 36)
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace support
