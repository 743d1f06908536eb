/*
 * Finds the QR codes in an image and answers with the payload, confidence and box of each, or with
 * a reason why there is no result. The entry point passes callbacks to the shared analysis run,
 * which has the detector's codes limited and validated here before they become a record. The
 * record's head, its JSON member lookup and its range checks come from the text recognition code,
 * so both formats change together. A preview is attached in a last step, apart from the detection
 * itself.
 */
#include "images/qr.h"

#include <algorithm>

#include "context/build_info.h"
#include "images/analysis.h"
#include "images/analysis_run.h"
#include "images/import.h"
#include "platform/imaging.h"
#include "platform/vision.h"

namespace image_qr {

namespace {

using support::Json;

constexpr image_analysis::Names NAMES{"email.checks.images.qr", "qr-vision-v3", "qr", "qrDecode"};

// Joins the suffix to the group name with a dot, so imagePreview is looked up as a switch below
// this group.
bool on(std::string_view suffix) {
    std::string key(NAMES.group);
    key.append(".").append(suffix);
    return build_info::enabled(key);
}

// Keeps its two failures apart by their text: qrDecode when the image cannot be turned to grey,
// qrDetection when the reading fails. The original errors are dropped, and computed compares these
// exact words.
class SystemDetector final : public vision::Detector {
public:
    Result<std::vector<Code>> detect(const std::string &bytes, int limit) override {
        auto grey = image_analysis::grey(bytes);
        if (!grey)
            return fail("qrDecode");
        auto read = platform::vision::read_qr(*grey, limit);
        if (!read)
            return fail("qrDetection");
        std::vector<Code> codes;
        for (auto &code : *read)
            codes.push_back({std::move(code.text),
                             code.confidence,
                             {code.box.x, code.box.y, code.box.width, code.box.height}});
        return codes;
    }
};

// Turns the detector's answer into a complete record or an unassessed one. Too many codes or too
// much payload discards them all; no shortened list is returned.
Scan computed(vision::Detector &detector, const image_assets::Asset &image,
              const image_analysis::Metadata &metadata) {
    Scan record;
    // One more than may be kept, so that too many codes are seen as such.
    if (auto codes = detector.detect(*image.bytes, static_cast<int>(CODES_LIMIT) + 1); !codes) {
        // An error other than qrDecode, whatever its text, is reported as qrDetection.
        record = Scan::unassessed(codes.error() == "qrDecode" ? "qrDecode" : "qrDetection");
    } else if (codes->size() > CODES_LIMIT) {
        record = Scan::unassessed("qrLimit");
    } else {
        std::size_t total = 0;
        bool over = false;
        for (auto &code : *codes) {
            // A code without a payload is still kept with its box. It counts towards CODES_LIMIT
            // but adds nothing to the payload total.
            if (code.payload) {
                total += code.payload->size();
                if (code.payload->size() > PAYLOAD_LIMIT || total > PAYLOADS_LIMIT) {
                    over = true;
                    break;
                }
            }
            record.codes.push_back(std::move(code));
        }
        if (over) {
            record = Scan::unassessed("qrLimit");
        } else {
            record.width = metadata.width;
            record.height = metadata.height;
            // Comes after the size is set, because the check needs a valid area. A detector that
            // returns a box or confidence out of range is thus reported as a failed detection.
            if (!Scan::valid(record))
                record = Scan::unassessed("qrDetection");
        }
    }
    return record;
}

} // namespace

Scan Scan::unassessed(std::string reason) {
    return image_analysis::unassessed<Scan>(std::move(reason));
}

// Does not ask for a fingerprint, unlike the text record, which lets computed call it on a record
// that has none yet.
bool Scan::valid(const Scan &r) {
    using image_ocr::detail::unit;
    if (r.status != "ok" || r.reason || !image_ocr::detail::valid_area(r.width, r.height) ||
        r.codes.size() > CODES_LIMIT)
        return false;
    std::size_t total = 0;
    for (const auto &code : r.codes) {
        if (code.payload) {
            total += code.payload->size();
            if (code.payload->size() > PAYLOAD_LIMIT)
                return false;
        }
        const Bounds &b = code.box;
        // Besides each number lying between 0 and 1, the far edges must stay within the image,
        // with a slack of 0.001. With x at 0.7, a width of 0.3005 ends at 1.0005 and passes, while
        // a width of 0.4 ends at 1.1 and fails.
        if (!unit(code.confidence) || !unit(b.x) || !unit(b.y) || !unit(b.width) || !unit(b.height) ||
            b.x + b.width > 1.001 || b.y + b.height > 1.001)
            return false;
    }
    return total <= PAYLOADS_LIMIT;
}

// A missing payload is written as null, so the member is always present; the reader takes null and
// absence alike.
void to_json(Json &json, const Code &c) {
    json = Json{{"payload", c.payload ? Json(*c.payload) : Json(nullptr)},
                {"confidence", c.confidence},
                {"box", Json(c.box)}};
}

// The fingerprint is written as null when unset, whereas the preview is left out. The head must be
// written first, since it starts a new object.
void to_json(Json &json, const Scan &r) {
    image_ocr::detail::write_head(json, r);
    json["fingerprint"] = r.fingerprint ? Json(*r.fingerprint) : Json(nullptr);
    json["width"] = r.width;
    json["height"] = r.height;
    json["codes"] = Json(r.codes);
    if (r.preview)
        json["preview"] = *r.preview;
}

// After the shared head is taken off, index 0 is the required list of codes and index 1 the
// preview, which may be a null pointer. Limits and ranges are not checked here but in Scan::valid.
Result<Scan> scan_from(const Json &json) {
    Scan record;
    auto f = LX_TRY(image_ocr::detail::read_head(record, json, {{"codes", true}, {"preview", false}}));
    if (!f[0]->is_array() || !image_ocr::detail::optional_text(f[1]))
        return fail("invalid type");
    for (const auto &item : *f[0]) {
        auto c = LX_TRY(
            image_ocr::detail::members(item, {{"payload", false}, {"confidence", true}, {"box", true}}));
        if (!image_ocr::detail::optional_text(c[0]) || !c[1]->is_number())
            return fail("invalid type");
        Code code;
        if (c[0] && c[0]->is_string())
            code.payload = c[0]->get<std::string>();
        code.confidence = c[1]->get<float>();
        code.box = LX_TRY(image_ocr::detail::bounds_from(*c[2]));
        record.codes.push_back(std::move(code));
    }
    if (f[1] && f[1]->is_string())
        record.preview = f[1]->get<std::string>();
    return record;
}

namespace vision {
// The production detector is created on the first call and lives until the program ends, so the
// reference stays good. The scoped testing class receives it and decides what is returned.
Detector &detector() {
    static SystemDetector system;
    return testing::ScopedDetector::current(system);
}
} // namespace vision

Status authorize(project::Workspace &workspace, std::string_view window, const std::string &root,
                 std::string_view kind) {
    return image_analysis::authorize_group(workspace, window, root, kind, NAMES.group,
                                           {"inventory", "linkMismatch", "clickableAlternative",
                                            "insecureDestination", "unresolvedPlaceholders"},
                                           "QR inspection is disabled in this build");
}

Result<Scan> inspect(project::Workspace &workspace, std::string_view window, const std::string &root,
                     std::string_view kind, const std::string &source,
                     const std::optional<std::string> &run_id, const image_analysis::Remote &remote) {
    return image_analysis::analyse<Scan>(
        {workspace, window, root, kind, source, run_id, remote},
        {.names = NAMES,
         .authorize = authorize,
         .key =
             [](const image_assets::Asset &) {
                 // No options come from the caller, so the key holds just the value for the system
                 // and its readers and the kind of code looked for.
                 return Json::array({image_analysis::os_build::with_readers(), Json::array({"QR"})});
             },
         .reason_answers = true,
         .compute =
             [](const image_assets::Asset &image, const image_analysis::MetadataOutcome &metadata) {
                 // Reads through metadata without a test, so it may run only when the metadata was
                 // obtained.
                 return computed(vision::detector(), image, *metadata);
             },
         .valid = Scan::valid,
         .read = scan_from,
         .finish =
             [](Scan &record, const image_assets::Asset &image, const image_analysis::fs::path &folder,
                bool persist) {
                 // The stored fact never holds a preview; the answer gets the thumbnail fact's.
                 record.preview.reset();
                 // Without codes no thumbnail is asked for. If making one fails, the answer simply
                 // has no preview and the codes still stand.
                 if (!record.codes.empty() && on("imagePreview")) {
                     if (auto preview = image_analysis::thumbnail(image, folder, persist))
                         record.preview = std::move(*preview);
                 }
             }});
}

} // namespace image_qr
