#pragma once
// Small RGB pictures encoded as PNG by hand (zlib for the data and the checksums), for tests that
// need a picture of known content without a codec library of their own.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>

namespace png_picture {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

inline void put_be32(std::string &out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xff);
}

inline void chunk(std::string &out, const char *type, const std::string &data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                                   static_cast<uInt>(body.size()))));
}

// The header chunk alone can claim any size: `rows` false leaves the picture data out.
inline std::string encode(std::uint32_t width, std::uint32_t height,
                          const std::function<Rgb(int, int)> &pixel, bool rows = true) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_be32(header, width);
    put_be32(header, height);
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, truecolour, no interlace
    chunk(png, "IHDR", header);
    if (rows) {
        std::string raw;
        for (std::uint32_t y = 0; y < height; ++y) {
            raw += '\0'; // no filter
            for (std::uint32_t x = 0; x < width; ++x) {
                const Rgb p = pixel(static_cast<int>(x), static_cast<int>(y));
                raw += static_cast<char>(p.r);
                raw += static_cast<char>(p.g);
                raw += static_cast<char>(p.b);
            }
        }
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        std::string packed(size, '\0');
        compress(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
                 static_cast<uLong>(raw.size()));
        packed.resize(size);
        chunk(png, "IDAT", packed);
    }
    chunk(png, "IEND", "");
    return png;
}

// White, with a black square of side `side` whose top-left corner is at (`left`, `top`).
inline std::string white_with_square(int width, int height, int left, int top, int side) {
    return encode(width, height, [=](int x, int y) {
        const bool inside = x >= left && x < left + side && y >= top && y < top + side;
        return inside ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
    });
}

inline std::string uniform(int width, int height, Rgb colour) {
    return encode(width, height, [=](int, int) { return colour; });
}

} // namespace png_picture
