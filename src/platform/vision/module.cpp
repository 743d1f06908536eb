// The readers behind platform::vision: tesseract for text lines, zxing-cpp for QR codes. Built as
// the module "lanternix-vision.so" and loaded on first use.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <ZXing/ZXVersion.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/vision.h"

namespace platform::vision {

namespace {

namespace fs = std::filesystem;

// Where the language data lives: TESSDATA_PREFIX when it names a folder (as tesseract itself
// reads it), else the system's data folder.
std::string data_path() {
    // A variable that is empty, or that names something other than a folder, falls through to the
    // system path. The error_code overload answers false for an unreadable path, where the plain
    // one would throw.
    if (const char *prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) {
        std::error_code error;
        if (fs::is_directory(prefix, error))
            return prefix;
    }
    return "/usr/share/tesseract-ocr/5/tessdata";
}

// Lists each language file's stem and size, so eng.traineddata of 4000000 bytes becomes {"eng",
// 4000000}. If the folder cannot be opened, the loop never starts and the list is empty.
std::vector<std::pair<std::string, std::uintmax_t>> data_entries() {
    std::vector<std::pair<std::string, std::uintmax_t>> entries;
    std::error_code error;
    for (fs::directory_iterator it(data_path(), error), end; !error && it != end; it.increment(error)) {
        const fs::path &file = it->path();
        if (file.extension() != ".traineddata")
            continue;
        // A separate error object, because the loop stops once `error` is set: a file whose size
        // cannot be read stays listed with size 0 and the walk goes on.
        std::error_code size_error;
        const auto size = fs::file_size(file, size_error);
        entries.emplace_back(file.stem().string(), size_error ? 0 : size);
    }
    // Folder order is unspecified; sorting gives data_files and versions the same answer for the
    // same files.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> data_files() {
    std::vector<std::string> names;
    for (auto &[name, size] : data_entries())
        names.push_back(name);
    return names;
}

// The caller owns the reader and must give it back to close_text. When Init fails, the unique_ptr
// frees the half-made object and the answer is null.
void *open_text(const std::string &languages) {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(data_path().c_str(), languages.c_str(), tesseract::OEM_DEFAULT) != 0)
        return nullptr;
    // The API's own default treats the image as one block of text; PSM_AUTO works out the page
    // layout first. These settings follow Init because SetVariable needs an initialised API.
    api->SetPageSegMode(tesseract::PSM_AUTO);
    // Quiet: no resolution warnings and no debug output on our standard error.
    api->SetVariable("user_defined_dpi", "300");
    api->SetVariable("debug_file", "/dev/null");
    return api.release();
}

// Takes a non-null reader from open_text, which must not be used afterwards.
void close_text(void *reader) {
    auto *api = static_cast<tesseract::TessBaseAPI *>(reader);
    api->End();
    delete api;
}

Result<std::vector<TextLine>> read_text(void *reader, const imaging::Grey &image) {
    auto *api = static_cast<tesseract::TessBaseAPI *>(reader);
    // Zero sides are refused here because the boxes below are divided by width and height.
    if (image.width == 0 || image.height == 0)
        return fail("The image is empty");
    // One byte per pixel and `width` bytes per row: the samples must be packed without row
    // padding.
    api->SetImage(reinterpret_cast<const unsigned char *>(image.samples.data()),
                  static_cast<int>(image.width), static_cast<int>(image.height), 1,
                  static_cast<int>(image.width));
    if (api->Recognize(nullptr) != 0) {
        // Clear drops the image and its results but keeps the loaded languages, so the reader can
        // take another image.
        api->Clear();
        return fail("Text recognition failed");
    }
    std::vector<TextLine> lines;
    // The iterator points into the API's own results, so everything is copied out before the Clear
    // below. A null iterator gives an empty list, not a failure.
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    const double width = image.width, height = image.height;
    if (it) {
        do {
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            int left = 0, top = 0, right = 0, bottom = 0;
            // `continue` in a do-while jumps to the condition, so Next still moves on to the
            // following line.
            if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                continue;
            std::string line(text.get());
            while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
                line.pop_back();
            if (line.empty())
                continue;
            const float confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
            // Tesseract counts pixels from the top, the box in shares of the image from the
            // bottom. In a 1000x500 image, left 100, right 400, top 50 and bottom 100 give {0.1,
            // 0.8, 0.3, 0.1}.
            Box box{left / width, 1.0 - bottom / height, (right - left) / width, (bottom - top) / height};
            lines.push_back(TextLine{std::move(line), confidence, box});
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api->Clear();
    return lines;
}

Result<std::vector<Code>> read_qr(const imaging::Grey &image, int limit) {
    if (image.width == 0 || image.height == 0)
        return fail("The image is empty");
    try {
        ZXing::ImageView view(reinterpret_cast<const std::uint8_t *>(image.samples.data()),
                              static_cast<int>(image.width), static_cast<int>(image.height),
                              ZXing::ImageFormat::Lum);
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        hints.setTryHarder(true);
        // Clamped before the cast, since 300 would otherwise wrap to 44 in eight bits; 0 and
        // negative limits become 1.
        hints.setMaxNumberOfSymbols(static_cast<std::uint8_t>(std::clamp(limit, 1, 255)));
        std::vector<Code> codes;
        const double width = image.width, height = image.height;
        for (const auto &result : ZXing::ReadBarcodes(view, hints)) {
            if (!result.isValid())
                continue;
            const auto &corners = result.position();
            // Each edge starts at the opposite extreme, so the corners pull it into place and a
            // tilted code gets its upright bounding box.
            double left = width, right = 0, top = height, bottom = 0;
            for (const auto &point : corners) {
                left = std::min<double>(left, point.x);
                right = std::max<double>(right, point.x);
                top = std::min<double>(top, point.y);
                bottom = std::max<double>(bottom, point.y);
            }
            // Corners are pixel positions: the last pixel's position counts to the image's edge.
            right = std::min(right + 1, width);
            bottom = std::min(bottom + 1, height);
            // A corner may be placed outside the image; the box is cut to it.
            left = std::max(left, 0.0);
            top = std::max(top, 0.0);
            Code code;
            // Binary content is not given as text, but the code is still reported with its box.
            if (result.contentType() != ZXing::ContentType::Binary)
                code.text = result.text();
            code.confidence = 1;
            code.box =
                Box{left / width, 1.0 - bottom / height, (right - left) / width, (bottom - top) / height};
            codes.push_back(std::move(code));
        }
        return codes;
    } catch (const std::exception &error) {
        return fail(std::string("QR detection failed: ") + error.what());
    }
}

// Names the libraries and every data file with its size, as in " eng:4000000", so replacing a file
// by one of another size changes the string.
std::string versions() {
    std::string text = std::string("tesseract ") + tesseract::TessBaseAPI::Version();
    for (const auto &[name, size] : data_entries())
        text += " " + name + ":" + std::to_string(size);
    text += " zxing-cpp " + std::to_string(ZXING_VERSION_MAJOR) + "." + std::to_string(ZXING_VERSION_MINOR) +
            "." + std::to_string(ZXING_VERSION_PATCH);
    return text;
}

// The functions are matched by position, so their order must follow Backend's.
constexpr Backend BACKEND{data_files, open_text, close_text, read_text, read_qr, versions};

} // namespace

} // namespace platform::vision

// C linkage keeps the symbol's name unmangled for lookup at load time. The pointer is to static
// data: nobody frees it, and it is valid only while the module stays loaded.
extern "C" __attribute__((visibility("default"))) const platform::vision::Backend *
lanternix_vision_backend() {
    return &platform::vision::BACKEND;
}
