/*
 * Finds the QR codes in a project or remote image and returns them with confidence, box and, where
 * there are codes, an optional preview. A request is authorized, waits for an analysis permit,
 * loads the image and asks the image facts store for a result under its fingerprint; the detector
 * runs only when the store has none that is acceptable. Results travel through the store as JSON,
 * so writing, reading back and validation must agree on the same fields. An image that cannot be
 * judged gives an "unassessed" scan with a reason, while a refused authorization is an error.
 */
#include "images/image_qr.h"

#include <algorithm>
#include <atomic>

#include "context/build_info.h"
#include "images/image_analysis.h"
#include "images/image_import.h"
#include "platform/imaging.h"
#include "platform/vision.h"

namespace image_qr {

namespace {

using support::Json;

// Part of the fact key: under another value, results kept so far are no longer found and images
// are scanned again.
constexpr std::string_view FACT_KIND = "qr-vision-v3";
constexpr std::string_view DISABLED = "QR inspection is disabled in this build";

bool on(std::string_view suffix) {
    return build_info::enabled("email.checks.images.qr." + std::string(suffix));
}

// Decodes the image to grey and reads the codes from that. The error text matters to the caller:
// "qrDecode" means that the bytes gave no picture, "qrDetection" that the reader failed on a
// decoded one.
class SystemDetector final : public vision::Detector {
public:
    Result<std::vector<Code>> detect(const std::string &bytes, int limit) override {
        const auto found = image_import::format(bytes);
        const auto codec = image_import::codec_for(bytes, found);
        if (!codec)
            return fail("qrDecode");
        auto grey = platform::imaging::grey(bytes, *codec);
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

// Not owned; null means that the system detector is used.
std::atomic<vision::Detector *> installed{nullptr};

// Turns the detector's answer into a scan that is either complete or unassessed, never a shortened
// list of codes.
Scan computed(vision::Detector &detector, const image_assets::Asset &image,
              const image_analysis::Metadata &metadata) {
    Scan record;
    // One more than may be kept, so that too many codes are seen as such.
    if (auto codes = detector.detect(*image.bytes, static_cast<int>(CODES_LIMIT) + 1); !codes) {
        record = Scan::unassessed(codes.error() == "qrDecode" ? "qrDecode" : "qrDetection");
    } else if (codes->size() > CODES_LIMIT) {
        record = Scan::unassessed("qrLimit");
    } else {
        std::size_t total = 0;
        bool over = false;
        // A code without a payload adds nothing to the byte total but still counts towards
        // CODES_LIMIT.
        for (auto &code : *codes) {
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
            // Replaces the whole record, so the codes gathered before the limit was passed are
            // dropped too.
            record = Scan::unassessed("qrLimit");
        } else {
            record.width = metadata.width;
            record.height = metadata.height;
            if (!Scan::valid(record))
                record = Scan::unassessed("qrDetection");
        }
    }
    // Set last because the unassessed branches replace the record, and inspect keeps only a result
    // whose fingerprint matches the image.
    record.fingerprint = image.fingerprint;
    return record;
}

} // namespace

Scan Scan::unassessed(std::string reason) {
    Scan record;
    record.status = "unassessed";
    record.reason = std::move(reason);
    return record;
}

// The test for what may be kept as a fact, applied to fresh and stored records alike. An
// unassessed scan fails it, so it is returned but not kept, and the next request scans again.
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
        // The far edges may pass 1 by a little, for rounding: x 0.7 with width 0.3005 ends at
        // 1.0005 and is accepted, with width 0.302 it ends at 1.002 and is refused.
        if (!unit(code.confidence) || !unit(b.x) || !unit(b.y) || !unit(b.width) || !unit(b.height) ||
            b.x + b.width > 1.001 || b.y + b.height > 1.001)
            return false;
    }
    return total <= PAYLOADS_LIMIT;
}

void to_json(Json &json, const Code &c) {
    json = Json{{"payload", c.payload ? Json(*c.payload) : Json(nullptr)},
                {"confidence", c.confidence},
                {"box", Json(c.box)}};
}

// An absent reason or preview is left out, while an absent fingerprint is written as null;
// scan_from reads both forms as absent.
void to_json(Json &json, const Scan &r) {
    json = Json::object();
    json["status"] = r.status;
    if (r.reason)
        json["reason"] = *r.reason;
    json["fingerprint"] = r.fingerprint ? Json(*r.fingerprint) : Json(nullptr);
    json["width"] = r.width;
    json["height"] = r.height;
    json["codes"] = Json(r.codes);
    if (r.preview)
        json["preview"] = *r.preview;
}

// The indexes into `f` follow the order of the names listed here, so a new member shifts those
// after it. Optional members that are absent come back as null pointers.
Result<Scan> scan_from(const Json &json) {
    using image_ocr::detail::members;
    auto f = LX_TRY(members(json, {{"status", true},
                                   {"reason", false},
                                   {"fingerprint", false},
                                   {"width", true},
                                   {"height", true},
                                   {"codes", true},
                                   {"preview", false}}));
    auto optional_text = [](const Json *value) { return !value || value->is_null() || value->is_string(); };
    // Every type is checked before the values are taken, since reading a value as the wrong type
    // would throw.
    if (!f[0]->is_string() || !optional_text(f[1]) || !optional_text(f[2]) || !f[3]->is_number_unsigned() ||
        !f[4]->is_number_unsigned() || !f[5]->is_array() || !optional_text(f[6]))
        return fail("invalid type");
    Scan record;
    record.status = f[0]->get<std::string>();
    if (f[1] && f[1]->is_string())
        record.reason = f[1]->get<std::string>();
    if (f[2] && f[2]->is_string())
        record.fingerprint = f[2]->get<std::string>();
    record.width = f[3]->get<std::uint64_t>();
    record.height = f[4]->get<std::uint64_t>();
    for (const auto &item : *f[5]) {
        auto c = LX_TRY(members(item, {{"payload", false}, {"confidence", true}, {"box", true}}));
        if (!optional_text(c[0]) || !c[1]->is_number())
            return fail("invalid type");
        Code code;
        if (c[0] && c[0]->is_string())
            code.payload = c[0]->get<std::string>();
        code.confidence = c[1]->get<float>();
        code.box = LX_TRY(image_ocr::detail::bounds_from(*c[2]));
        record.codes.push_back(std::move(code));
    }
    if (f[6] && f[6]->is_string())
        record.preview = f[6]->get<std::string>();
    return record;
}

namespace vision {
Detector &detector() {
    if (Detector *fake = installed.load())
        return *fake;
    // Created on the first call that finds no replacement installed, then shared by all later
    // ones.
    static SystemDetector system;
    return system;
}
} // namespace vision

namespace testing {
// Keeps only the address, so the detector must outlive this object. The destructor goes back to
// the system detector, not to one installed earlier.
ScopedDetector::ScopedDetector(vision::Detector &detector) {
    installed.store(&detector);
}
ScopedDetector::~ScopedDetector() {
    installed.store(nullptr);
}
} // namespace testing

Status authorize(project::Workspace &workspace, std::string_view window, const std::string &root,
                 std::string_view kind) {
    return image_analysis::authorize_group(workspace, window, root, kind, "email.checks.images.qr",
                                           {"inventory", "linkMismatch", "clickableAlternative",
                                            "insecureDestination", "unresolvedPlaceholders"},
                                           DISABLED);
}

Result<Scan> inspect(project::Workspace &workspace, std::string_view window, const std::string &root,
                     std::string_view kind, const std::string &source,
                     const std::optional<std::string> &run_id, const image_analysis::Remote &remote) {
    // Repeated after each step that may take time, because the window's project or its permission
    // can change meanwhile and a result must not be handed out then.
    auto check = [&] { return authorize(workspace, window, root, kind); };
    LX_TRY(check());
    // Held until the function returns, so loading, scanning and the preview all count as one
    // analysis.
    image_analysis::permits::Permit permit;
    LX_TRY(check());
    auto loaded = LX_TRY(image_analysis::load(workspace, window, root, kind, source, run_id, remote));
    LX_TRY(check());
    // Two layers of failure: an outer error has already ended the call above, while an inner one
    // says why the image cannot be assessed and becomes the reason, prefixed with "qr".
    if (!loaded)
        return Scan::unassessed("qr" + loaded.error());
    const image_assets::Asset &image = **loaded;

    // The work of the blocking pool: this command already runs there.
    LX_TRY(check());
    const auto folder = image_analysis::cache_dir();
    const std::string &build = image_analysis::os_build::build();
    // The build is part of the fact key, so without it no record is written that a later system
    // could mistake for its own. When this is false the store still uses its memory.
    const bool persist = on("persistence") && folder.is_absolute() && !build.empty();
    auto measured = image_analysis::metadata(image, folder, persist);
    // Without the decoder nothing of the image is known: unassessed, and nothing kept that says
    // otherwise.
    if (!measured && measured.error() == platform::imaging::UNAVAILABLE) {
        LX_TRY(check());
        auto record = Scan::unassessed("qrDecode");
        record.fingerprint = image.fingerprint;
        return record;
    }
    const auto metadata = LX_TRY(std::move(measured));
    if (!metadata)
        return Scan::unassessed("qr" + metadata.error());
    const std::string key = image_assets::fact_key(FACT_KIND, Json::array({build, Json::array({"QR"})}));
    vision::Detector &detector = vision::detector();
    // The first function decides whether a cached, stored or new value may be kept; the second
    // runs only when none is found. The store holds a lock per fingerprint meanwhile, so two
    // requests for the same image do not scan it at the same time.
    auto value = LX_TRY(image_assets::facts().get(
        folder, image.fingerprint, key, persist,
        [&](const Json &json) {
            auto record = scan_from(json);
            return record && Scan::valid(*record) && record->fingerprint == image.fingerprint;
        },
        [&]() -> Result<Json> {
            Scan record = computed(detector, image, *metadata);
            // A refusal here is returned through the store before the result reaches memory or
            // disk.
            LX_TRY(check());
            return Json(record);
        }));
    auto record = LX_TRY(scan_from(value));
    // A stored record may carry a preview, which the acceptance test does not look at. It is
    // dropped so that a preview comes only from the branch below, under its own feature key.
    record.preview.reset();
    if (!record.codes.empty() && on("imagePreview")) {
        // A failed thumbnail only leaves the preview out; the codes are still returned.
        if (auto preview = image_analysis::thumbnail(image, folder, persist))
            record.preview = std::move(*preview);
    }
    LX_TRY(check());
    return record;
}

} // namespace image_qr
