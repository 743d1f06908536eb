/*
 * Reads the text in an image and answers with regions of text, each with a confidence and a box,
 * or with a reason why there are none. The entry point hands the shared analysis run a set of
 * callbacks: one refuses bad language lists, one builds the key, one runs the engine and applies
 * the limits, and others check records and read them from JSON. Requested languages are first
 * matched to those the engine supports. The helpers in detail for record heads, boxes and ranges
 * also serve the QR records, so a change there reaches both.
 */
#include "images/ocr.h"

#include <algorithm>
#include <cmath>

#include "images/analysis.h"
#include "images/analysis_run.h"
#include "images/import.h"
#include "images/sources.h"
#include "platform/imaging.h"
#include "platform/vision.h"
#include "project/project.h"
#include "support/text.h"

namespace image_ocr {

namespace {

using support::Json;

constexpr image_analysis::Names NAMES{"email.checks.images.ocr", "ocr-v3", "ocr", "ocrRecognition"};

// Exactly 64 digits, the length of 32 bytes in hexadecimal, in either letter case.
bool hexadecimal_fingerprint(const std::string &text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The production reader: the image decoded upright to grey, read by platform::vision.
class SystemEngine final : public vision::Engine {
public:
    std::vector<std::string> supported() const override { return platform::vision::text_languages(); }
    std::vector<std::string> defaults() const override { return {"en-US"}; }
    // A failed decode and a failed reading both return their own error, but computed reports
    // either one as ocrRecognition. Boxes are copied number by number into the record's own type.
    Result<std::vector<vision::Observation>> recognize(const std::string &bytes,
                                                       const std::vector<std::string> &languages) override {
        auto grey = LX_TRY(image_analysis::grey(bytes));
        auto lines = LX_TRY(platform::vision::read_text(grey, languages, image_analysis::permits::LIMIT));
        std::vector<vision::Observation> observations;
        observations.reserve(lines.size());
        for (auto &line : lines)
            observations.push_back({std::move(line.text),
                                    line.confidence,
                                    {line.box.x, line.box.y, line.box.width, line.box.height}});
        return observations;
    }
};

// Compares ASCII ranges directly, so the locale plays no part. An empty string passes, since
// all_of holds for an empty range.
bool valid_language(const std::string &language) {
    return language.size() <= LANGUAGE_BYTES && std::all_of(language.begin(), language.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
}

// The part before the first hyphen: en-US gives en. Without a hyphen find returns npos and the
// whole tag comes back. The result is a view into the tag and must not outlive it.
std::string_view primary(std::string_view tag) {
    return tag.substr(0, tag.find('-'));
}

// The computation of the fact: the reader's observations within the limits, or the reason.
Recognition computed(vision::Engine &engine, const Settings &settings, const image_assets::Asset &image,
                     const image_analysis::MetadataOutcome &metadata) {
    Recognition record;
    if (!metadata) {
        // The metadata error is a suffix here, joined to ocr to form the reason.
        record = Recognition::unassessed("ocr" + metadata.error());
    } else if (auto observations = engine.recognize(*image.bytes, settings.languages); !observations) {
        record = Recognition::unassessed("ocrRecognition");
    } else {
        std::size_t total = 0;
        bool over = false;
        for (auto &observation : *observations) {
            // An observation without text is skipped and counts towards neither the text total nor
            // the number of regions.
            if (!observation.text)
                continue;
            const std::size_t size = observation.text->size();
            total += size;
            // Tested before the region is added, so exactly REGIONS_LIMIT regions are still
            // accepted and the next one with text goes over.
            if (size > REGION_TEXT_LIMIT || total > TEXT_LIMIT || record.regions.size() >= REGIONS_LIMIT) {
                over = true;
                break;
            }
            record.regions.push_back({std::move(*observation.text), observation.confidence, observation.box});
        }
        if (over) {
            // Going over a limit is all or nothing: the new record replaces the regions gathered
            // so far, so a partial text is not passed off as the whole.
            record = Recognition::unassessed("ocrLimit");
        } else {
            // The size is filled in only on success. No fingerprint is set here, and
            // Recognition::valid refuses a record until it has one.
            record.width = metadata->width;
            record.height = metadata->height;
        }
    }
    return record;
}

} // namespace

// ---- Records

Recognition Recognition::unassessed(std::string reason) {
    return image_analysis::unassessed<Recognition>(std::move(reason));
}

namespace detail {

// The division comes before the product so that the product cannot overflow. With a limit of 100
// and a height of 30 the quotient is 3, so a width of 3 passes with 90 and a width of 4 is refused
// before multiplying. The zero tests must stay first, as they guard the division.
bool valid_area(std::uint64_t width, std::uint64_t height) {
    return width != 0 && height != 0 && width <= image_analysis::PIXEL_LIMIT / height &&
           width * height <= image_analysis::PIXEL_LIMIT;
}

// Both ends count as inside; NaN and the infinities do not.
bool unit(double value) {
    return std::isfinite(value) && value >= 0 && value <= 1;
}

// Takes a record either as an object or as an array with the values in the order of names, so [0,
// 0, 1, 1] reads as a box just like the object with x, y, width and height. The result has one
// pointer per name, null where an optional member is missing. The pointers lead into json, which
// must outlive them. Unknown keys of an object are ignored.
Result<std::vector<const Json *>> members(const Json &json, std::span<const Member> names) {
    std::vector<const Json *> found;
    if (json.is_object()) {
        for (const auto &member : names) {
            auto it = json.find(std::string(member.name));
            if (it == json.end() && member.required)
                return fail("missing field `" + std::string(member.name) + "`");
            found.push_back(it == json.end() ? nullptr : &*it);
        }
        return found;
    }
    // An array may be shorter than names as long as the members it leaves out are optional, but
    // not longer.
    if (!json.is_array() || json.size() > names.size())
        return fail("invalid type: expected a record");
    std::size_t index = 0;
    for (const auto &member : names) {
        if (index >= json.size()) {
            if (member.required)
                return fail("missing field `" + std::string(member.name) + "`");
            found.push_back(nullptr);
        } else {
            found.push_back(&json[index]);
        }
        ++index;
    }
    return found;
}

// A missing member and an explicit null both pass, and callers leave the field unset for either.
bool optional_text(const Json *value) {
    return !value || value->is_null() || value->is_string();
}

// Reads the five members shared by both kinds of record and returns only the pointers for rest, so
// a caller's own first member is at index 0. In the array form the shared five come first, which
// makes their order part of the format.
Result<std::vector<const Json *>> read_head(Head &head, const Json &json,
                                            std::initializer_list<Member> rest) {
    std::vector<Member> names = {
        {"status", true}, {"reason", false}, {"fingerprint", false}, {"width", true}, {"height", true}};
    names.insert(names.end(), rest.begin(), rest.end());
    auto f = LX_TRY(members(json, names));
    // Status, width and height are required, so their pointers cannot be null here; reason and
    // fingerprint can. A negative or fractional size is refused.
    if (!f[0]->is_string() || !optional_text(f[1]) || !optional_text(f[2]) || !f[3]->is_number_unsigned() ||
        !f[4]->is_number_unsigned())
        return fail("invalid type");
    head.status = f[0]->get<std::string>();
    if (f[1] && f[1]->is_string())
        head.reason = f[1]->get<std::string>();
    if (f[2] && f[2]->is_string())
        head.fingerprint = f[2]->get<std::string>();
    head.width = f[3]->get<std::uint64_t>();
    head.height = f[4]->get<std::uint64_t>();
    f.erase(f.begin(), f.begin() + 5);
    return f;
}

// Replaces whatever json held, so it has to run before the other members are written. The
// fingerprint is left to the callers, which write a missing one differently.
void write_head(Json &json, const Head &head) {
    json = Json::object();
    json["status"] = head.status;
    if (head.reason)
        json["reason"] = *head.reason;
}

Result<Bounds> bounds_from(const Json &json) {
    auto fields = LX_TRY(members(json, {{"x", true}, {"y", true}, {"width", true}, {"height", true}}));
    Bounds box;
    // Same order as the names above; the two lists must be changed together.
    double *targets[] = {&box.x, &box.y, &box.width, &box.height};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!fields[i]->is_number())
            return fail("invalid type: expected a number");
        *targets[i] = fields[i]->get<double>();
    }
    return box;
}

} // namespace detail

// Accepts successful records only: an unassessed one carries a reason and fails. The limits match
// those in computed, so a record read from JSON is held to the same bounds as a new one.
bool Recognition::valid(const Recognition &r) {
    if (r.status != "ok" || r.reason || !r.fingerprint || !hexadecimal_fingerprint(*r.fingerprint))
        return false;
    if (!detail::valid_area(r.width, r.height) || r.regions.size() > REGIONS_LIMIT)
        return false;
    std::size_t total = 0;
    for (const auto &region : r.regions) {
        total += region.text.size();
        if (region.text.size() > REGION_TEXT_LIMIT || !detail::unit(region.confidence) ||
            !detail::unit(region.box.x) || !detail::unit(region.box.y) || !detail::unit(region.box.width) ||
            !detail::unit(region.box.height))
            return false;
    }
    return total <= TEXT_LIMIT;
}

void to_json(Json &json, const Bounds &b) {
    json = Json{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}

void to_json(Json &json, const Region &r) {
    json = Json{{"text", r.text}, {"confidence", r.confidence}, {"box", Json(r.box)}};
}

void to_json(Json &json, const Recognition &r) {
    detail::write_head(json, r);
    if (r.fingerprint)
        json["fingerprint"] = *r.fingerprint;
    json["width"] = r.width;
    json["height"] = r.height;
    json["regions"] = Json(r.regions);
}

// Checks types and required members only. Ranges, limits and the fingerprint are left to
// Recognition::valid.
Result<Recognition> recognition_from(const Json &json) {
    Recognition record;
    auto f = LX_TRY(detail::read_head(record, json, {{"regions", true}}));
    if (!f[0]->is_array())
        return fail("invalid type");
    for (const auto &item : *f[0]) {
        auto r = LX_TRY(detail::members(item, {{"text", true}, {"confidence", true}, {"box", true}}));
        if (!r[0]->is_string() || !r[1]->is_number())
            return fail("invalid type");
        auto bounds = LX_TRY(detail::bounds_from(*r[2]));
        record.regions.push_back({r[0]->get<std::string>(), r[1]->get<float>(), bounds});
    }
    return record;
}

// Part of the key built in recognize, so a change to a value listed here leads to a different key.
// A new setting that affects the result belongs here too.
Json settings_json(const Settings &s) {
    return Json{{"schema", s.schema},        {"revision", s.revision}, {"os_build", s.os_build},
                {"languages", s.languages},  {"accurate", s.accurate}, {"automatic", s.automatic},
                {"correction", s.correction}};
}

// ---- The reader

namespace vision {

Engine &engine() {
    static SystemEngine system;
    return testing::ScopedEngine::current(system);
}

// Each request takes the supported tag equal to it apart from ASCII case, or else the first one
// with the same primary part. If en-US and fr-FR are supported, EN-us gives en-US, fr-CA gives
// fr-FR, and de is dropped.
Settings settings(const std::vector<std::string> &requested, const Engine &engine) {
    const std::vector<std::string> supported = engine.supported();
    std::vector<std::string> languages;
    for (const auto &language : requested) {
        auto same = std::find_if(supported.begin(), supported.end(), [&](const std::string &tag) {
            return support::ascii_iequal(tag, language);
        });
        if (same == supported.end())
            same = std::find_if(supported.begin(), supported.end(),
                                [&](const std::string &tag) { return primary(tag) == primary(language); });
        if (same != supported.end())
            languages.push_back(*same);
    }
    // Two requests can end at the same tag, and unique removes only neighbours, so the sort must
    // come first. It also makes the key independent of the order of the request.
    std::sort(languages.begin(), languages.end());
    languages.erase(std::unique(languages.begin(), languages.end()), languages.end());
    // The defaults step in only when no request matched, or when none was made.
    if (languages.empty())
        languages = engine.defaults();
    Settings settings;
    settings.os_build = image_analysis::os_build::with_readers();
    settings.languages = std::move(languages);
    return settings;
}

} // namespace vision

// ---- Recognition

Status authorize(project::Workspace &workspace, std::string_view window, const std::string &root,
                 std::string_view kind) {
    return image_analysis::authorize_group(workspace, window, root, kind, NAMES.group,
                                           {"liveText", "alternative", "decorative", "linkName"},
                                           "Image text recognition is disabled in this build");
}

// The callbacks refer to locals and arguments of this call, so they must not be kept once it
// returns.
Result<Recognition> recognize(project::Workspace &workspace, std::string_view window, const std::string &root,
                              std::string_view kind, const std::string &source,
                              const std::vector<std::string> &languages,
                              const std::optional<std::string> &run_id,
                              const image_analysis::Remote &remote) {
    vision::Engine &engine = vision::engine();
    // Filled by the key callback and read by the compute callback, which relies on the key having
    // been built first. Both thus use the same languages.
    std::optional<Settings> settings;
    return image_analysis::analyse<Recognition>(
        {workspace, window, root, kind, source, run_id, remote},
        {.names = NAMES,
         .authorize = authorize,
         .refuse = [&]() -> Status {
             // An empty list is accepted and leads to the engine's default languages.
             if (languages.size() > LANGUAGES_LIMIT ||
                 !std::all_of(languages.begin(), languages.end(), valid_language))
                 return fail("Invalid recognition languages");
             return {};
         },
         .key =
             [&](const image_assets::Asset &image) {
                 settings = vision::settings(languages, engine);
                 return Json::array({image.fingerprint, settings_json(*settings)});
             },
         .check_before_metadata = true,
         .compute =
             [&](const image_assets::Asset &image, const image_analysis::MetadataOutcome &metadata) {
                 return computed(engine, *settings, image, metadata);
             },
         .valid = Recognition::valid,
         .read = recognition_from});
}

} // namespace image_ocr
