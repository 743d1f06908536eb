#pragma once
// Text lines and QR codes in grey images. The readers (tesseract for text, zxing-cpp for QR codes)
// live in the module "lanternix-vision.so" beside the executable (or one folder up, where the tests
// and tools run), loaded on first use, so that a role that never analyses an image never pays for
// them. Every function may run on any thread; all of them are slow on large images and belong on
// the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imaging.h"
#include "support/result.h"

namespace platform::vision {

// A box as fractions of the image's width and height, origin at the lower-left corner.
struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box &) const = default;
};

struct TextLine {
    std::string text;
    float confidence = 0; // 0 to 1
    Box box;
};

struct Code {
    std::optional<std::string> text; // none for binary content
    float confidence = 1;
    Box box;
};

// The languages the text reader has data for, as tags ("en-US", "es-ES", "fr-FR", "de-DE"), in
// the order of their data files; data of other languages is left out.
std::vector<std::string> text_languages();

// The text lines of the image, read with the data of `languages` (tags of `text_languages`, in
// that order). One reader is kept per language set for the next call; at most `keep` are kept.
Result<std::vector<TextLine>> read_text(const imaging::Grey &image, const std::vector<std::string> &languages,
                                        std::size_t keep = 2);

// The QR codes in the image, at most `limit`.
Result<std::vector<Code>> read_qr(const imaging::Grey &image, int limit);

// "tesseract 5.3.0 eng:4113411 spa:... zxing-cpp 1.4.0": the readers and their data, for keys
// that must change when they do; "unavailable" when the module cannot be loaded.
std::string versions();

// The engines behind the functions above, as the module provides them.
struct Backend {
    std::vector<std::string> (*data_files)();         // "eng", "spa", ...
    void *(*open_text)(const std::string &languages); // "eng+spa"; null when it cannot start
    void (*close_text)(void *reader);
    Result<std::vector<TextLine>> (*read_text)(void *reader, const imaging::Grey &image);
    Result<std::vector<Code>> (*read_qr)(const imaging::Grey &image, int limit);
    std::string (*versions)();
};

// The error of every function when the module cannot be loaded.
inline constexpr std::string_view UNAVAILABLE = "The text and code readers are unavailable";

// ---- Saliency (vision_saliency.cpp): ours, in the core, no module. A frequency-tuned contrast
// measure (how far each smoothed point's colour lies from the picture's average colour, in CIE
// Lab) on a small copy of the picture: no model, and a steady answer on any input, flat pictures
// included.

// The longer side of the saliency grid; the shorter follows the picture's proportions (at least 1).
inline constexpr int SALIENCY_SIDE = 64;

// Where a viewer's eye is drawn: values 0 to 1, rows from the top, each row left to right. A
// picture without contrast gives all zeros; otherwise the most salient point is 1.
struct Saliency {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> values;
};

// Saliency of decoded pixels (any size; callers shrink large pictures first).
Saliency saliency(const imaging::Pixels &pixels);

// Saliency of an encoded picture of a known codec, decoded at the grid's size. Callers check the
// header's size against their own limits first. Errors are the decoder's.
Result<Saliency> saliency(std::string_view bytes, imaging::Codec codec);

} // namespace platform::vision
