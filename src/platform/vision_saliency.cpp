/*
 * Scores each pixel from 0 to 1 by how far its colour lies from the image's average colour. Pixels
 * go from sRGB to Lab through a lookup table, the mean is taken, the plane is blurred, and each
 * distance from the mean is divided by the greatest one. The overload for encoded bytes decodes a
 * thumbnail and hands it to the same code. No pixels, or too few samples, give an empty map; a
 * nearly uniform image gives all zeros.
 */
#include "platform/vision.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace platform::vision {

namespace {

// Below this distance (in Lab units; about 2.3 is the smallest difference people notice) nothing
// stands out, and stretching rounding noise to the full range would invent a hot spot.
constexpr double FLAT = 1.0;

struct Lab {
    double l = 0, a = 0, b = 0;
};

// Undoes the sRGB transfer curve: 128 is 0.502 encoded but about 0.216 as linear light.
double linear(unsigned char channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Near zero the cube root is too steep, so a straight line takes over. At 0 it gives 16/116, which
// makes black come out at exactly L = 0 in to_lab.
double lab_f(double t) {
    constexpr double EPSILON = 216.0 / 24389.0;
    constexpr double KAPPA = 24389.0 / 27.0;
    return t > EPSILON ? std::cbrt(t) : (KAPPA * t + 16.0) / 116.0;
}

// A channel has only 256 values, so pow runs once for each and not for every pixel. The static is
// initialised once, even with several threads calling.
const std::array<double, 256> &linear_table() {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[i] = linear(static_cast<unsigned char>(i));
        return t;
    }();
    return table;
}

// sRGB (D65) to CIE Lab.
Lab to_lab(unsigned char r8, unsigned char g8, unsigned char b8) {
    const auto &lin = linear_table();
    const double r = lin[r8], g = lin[g8], b = lin[b8];
    // Dividing by the white point brings white to x = y = z = 1, hence L = 100 and a = b = 0.
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
    const double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// A 5-tap binomial blur along rows, then along columns, clamping at the edges: it keeps the
// measure from reacting to single pixels and fine texture.
void blur(std::vector<Lab> &plane, std::uint32_t width, std::uint32_t height) {
    constexpr std::array<double, 5> KERNEL{1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};
    // Each pass needs its neighbours' unchanged values, so it writes to a second buffer.
    std::vector<Lab> pass(plane.size());
    auto run = [&](const std::vector<Lab> &from, std::vector<Lab> &to, bool rows) {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                Lab sum;
                for (int k = -2; k <= 2; ++k) {
                    const auto limit = static_cast<std::int64_t>(rows ? width : height) - 1;
                    const auto at = std::clamp<std::int64_t>((rows ? x : y) + k, 0, limit);
                    const Lab &p =
                        rows ? from[y * std::size_t{width} + at] : from[at * std::size_t{width} + x];
                    // The weights add up to 16/16, so an even area keeps its colour.
                    const double w = KERNEL[k + 2];
                    sum.l += w * p.l;
                    sum.a += w * p.a;
                    sum.b += w * p.b;
                }
                to[y * std::size_t{width} + x] = sum;
            }
    };
    run(plane, pass, true);
    run(pass, plane, false);
}

} // namespace

Saliency saliency(const imaging::Pixels &pixels) {
    Saliency map;
    map.width = pixels.width;
    map.height = pixels.height;
    // Widened before multiplying, so large sides do not overflow 32 bits.
    const std::size_t count = std::size_t{pixels.width} * pixels.height;
    if (count == 0 || pixels.rgb.size() < count * 3) {
        map.width = map.height = 0;
        return map;
    }
    std::vector<Lab> plane(count);
    Lab mean;
    for (std::size_t i = 0; i < count; ++i) {
        const auto *p = reinterpret_cast<const unsigned char *>(pixels.rgb.data()) + i * 3;
        plane[i] = to_lab(p[0], p[1], p[2]);
        mean.l += plane[i].l;
        mean.a += plane[i].a;
        mean.b += plane[i].b;
    }
    mean.l /= count;
    mean.a /= count;
    mean.b /= count;
    // The mean above comes from the unblurred pixels; only the distances use the blurred plane.
    blur(plane, pixels.width, pixels.height);
    std::vector<double> distance(count);
    double highest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double dl = plane[i].l - mean.l, da = plane[i].a - mean.a, db = plane[i].b - mean.b;
        distance[i] = std::sqrt(dl * dl + da * da + db * db);
        highest = std::max(highest, distance[i]);
    }
    map.values.assign(count, 0.0f);
    // This early return also keeps the division below away from zero. Otherwise, distances of 5
    // and 20 become 0.25 and 1.
    if (highest < FLAT)
        return map;
    for (std::size_t i = 0; i < count; ++i)
        map.values[i] = static_cast<float>(distance[i] / highest);
    return map;
}

// The map has the thumbnail's width and height, not those of the encoded image. A decoding failure
// is passed on.
Result<Saliency> saliency(std::string_view bytes, imaging::Codec codec) {
    auto pixels = LX_TRY(imaging::thumbnail_pixels(bytes, codec, SALIENCY_SIDE));
    return saliency(pixels);
}

} // namespace platform::vision
