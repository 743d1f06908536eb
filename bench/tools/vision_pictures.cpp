// Writes pictures for the memory benchmark of text recognition and QR inspection, each one unlike
// every other: a line of text, or a QR code, naming the picture's number.
//   lx_vision_pictures text FOLDER COUNT   FOLDER/p0.png .. p<COUNT-1>.png, a line of text each
//   lx_vision_pictures qr FOLDER COUNT     the same, a QR code each
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// An image unreferenced with it.
struct Held {
    VipsImage *image = nullptr;
    ~Held() {
        if (image)
            g_object_unref(image);
    }
};

bool text_picture(const std::string &path, int number) {
    const std::string line = "Offer " + std::to_string(number) + ": summer sale";
    Held ink, dark, page;
    if (vips_text(&ink.image, line.c_str(), "dpi", 120, nullptr) != 0 ||
        vips_invert(ink.image, &dark.image, nullptr) != 0 ||
        vips_embed(dark.image, &page.image, 8, 8, dark.image->Xsize + 16, dark.image->Ysize + 16, "extend",
                   VIPS_EXTEND_WHITE, nullptr) != 0)
        return false;
    return vips_pngsave(page.image, path.c_str(), nullptr) == 0;
}

bool code_picture(const std::string &path, int number) {
    ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
    writer.setMargin(4);
    auto matrix = ZXing::ToMatrix<std::uint8_t>(
        writer.encode("https://example.com/offer/" + std::to_string(number), 120, 120));
    Held code;
    code.image = vips_image_new_from_memory_copy(matrix.data(), matrix.size(), matrix.width(),
                                                 matrix.height(), 1, VIPS_FORMAT_UCHAR);
    return code.image && vips_pngsave(code.image, path.c_str(), nullptr) == 0;
}

} // namespace

int main(int argc, char **argv) {
    const bool text = argc == 4 && std::strcmp(argv[1], "text") == 0;
    if (argc != 4 || (!text && std::strcmp(argv[1], "qr") != 0) || VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "usage: lx_vision_pictures text|qr FOLDER COUNT\n");
        return 2;
    }
    const int count = std::atoi(argv[3]);
    for (int k = 0; k < count; ++k) {
        const std::string path = std::string(argv[2]) + "/p" + std::to_string(k) + ".png";
        if (!(text ? text_picture(path, k) : code_picture(path, k))) {
            std::fprintf(stderr, "picture %d: %s\n", k, vips_error_buffer());
            return 1;
        }
    }
    return 0;
}
