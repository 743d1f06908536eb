#pragma once
// QR codes in project and remote images for the e-mail checks: each code's text and box, found
// once per image content and kept as an image fact, with a small preview of an image that has
// codes. Built like text recognition, with which it shares the two analysis permits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/image_ocr.h"
#include "images/image_sources.h"
#include "support/json.h"
#include "support/result.h"
#include "support/seam.h"

namespace image_qr {

inline constexpr std::size_t CODES_LIMIT = 32;
inline constexpr std::size_t PAYLOAD_LIMIT = 8'192;
inline constexpr std::size_t PAYLOADS_LIMIT = 65'536;

using Bounds = image_ocr::Bounds;

struct Code {
    std::optional<std::string> payload; // none when the code holds no text
    float confidence = 0;
    Bounds box;
    bool operator==(const Code &) const = default;
};

struct Scan : image_ocr::Head {
    std::vector<Code> codes;
    std::optional<std::string> preview; // a PNG data URL, only in answers
    bool operator==(const Scan &) const = default;

    static Scan unassessed(std::string reason);
    static bool valid(const Scan &record);
};
// `reason` and `preview` left out when absent; `fingerprint` and `payload` written as null.
void to_json(support::Json &json, const Scan &record);
void to_json(support::Json &json, const Code &code);
Result<Scan> scan_from(const support::Json &json);

// The feature keys of QR detection, then `image_analysis::authorize`.
Status authorize(project::Workspace &workspace, std::string_view window, const std::string &root,
                 std::string_view kind);

// `inspect_project_qr` (kind "local", a project path) and `inspect_remote_qr` (kind "remote", a URL).
Result<Scan> inspect(project::Workspace &workspace, std::string_view window, const std::string &root,
                     std::string_view kind, const std::string &source,
                     const std::optional<std::string> &run_id, const image_analysis::Remote &remote = {});

namespace vision {
// The code reader behind detection; tests put a fake in its place.
class Detector {
public:
    virtual ~Detector() = default;
    // The codes in the image, at most `limit`; the error is the reason word, "qrDecode" when the
    // image cannot be read, "qrDetection" when reading fails.
    virtual Result<std::vector<Code>> detect(const std::string &bytes, int limit) = 0;
};
Detector &detector();
} // namespace vision

namespace testing {
// Puts a fake detector in place of the system's while it lives.
using ScopedDetector = support::Scoped<vision::Detector>;
} // namespace testing

} // namespace image_qr
