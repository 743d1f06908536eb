#pragma once
// Text recognition in project and remote images for the e-mail checks: the text lines of an
// image, each with a confidence and a box, computed once per image content and settings and kept
// as an image fact. At most two analyses (this and QR detection) run at once, and the window's
// project is checked again after every wait.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "images/image_sources.h"
#include "support/json.h"
#include "support/result.h"
#include "support/seam.h"

namespace image_ocr {

inline constexpr std::size_t LANGUAGES_LIMIT = 8;
inline constexpr std::size_t LANGUAGE_BYTES = 64;
inline constexpr std::size_t REGION_TEXT_LIMIT = 8'192;
inline constexpr std::size_t TEXT_LIMIT = 65'536;
inline constexpr std::size_t REGIONS_LIMIT = 1'024;

// Fractions of the image's width and height, origin at the lower-left corner.
struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Bounds &) const = default;
};

struct Region {
    std::string text;
    float confidence = 0;
    Bounds box;
    bool operator==(const Region &) const = default;
};

// What a recognition and a QR scan both open with.
struct Head {
    std::string status = "ok"; // "ok" or "unassessed"
    std::optional<std::string> reason;
    std::optional<std::string> fingerprint;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool operator==(const Head &) const = default;
};

struct Recognition : Head {
    std::vector<Region> regions;
    bool operator==(const Recognition &) const = default;

    static Recognition unassessed(std::string reason);
    // Whether the record may be kept as a fact.
    static bool valid(const Recognition &record);
};
// `reason` and `fingerprint` are left out when absent.
void to_json(support::Json &json, const Recognition &record);
void to_json(support::Json &json, const Region &region);
void to_json(support::Json &json, const Bounds &box);
// A stored record, as an object or as the array of its values; "missing field",
// "duplicate field" or another reading error.
Result<Recognition> recognition_from(const support::Json &json);

namespace detail {
// The members of a stored record in declared order, from an object (unknown keys skipped) or from
// the array of its values; a required one missing is "missing field `<name>`". Absent optional
// members are null pointers.
struct Member {
    std::string_view name;
    bool required;
};
Result<std::vector<const support::Json *>> members(const support::Json &json, std::span<const Member> names);
inline Result<std::vector<const support::Json *>> members(const support::Json &json,
                                                          std::initializer_list<Member> names) {
    return members(json, std::span<const Member>(names.begin(), names.size()));
}
// The head of a stored record and then `rest`: the head read into `head` (wrong types are "invalid
// type"), the members of `rest` answered in order.
Result<std::vector<const support::Json *>> read_head(Head &head, const support::Json &json,
                                                     std::initializer_list<Member> rest);
// `status`, and `reason` when present; the fingerprint is each record's own to write.
void write_head(support::Json &json, const Head &head);
// Absent, null or a string.
bool optional_text(const support::Json *value);
Result<Bounds> bounds_from(const support::Json &json);
bool valid_area(std::uint64_t width, std::uint64_t height);
bool unit(double value);
} // namespace detail

// What enters the fact key besides the fingerprint.
struct Settings {
    std::uint32_t schema = 1;
    std::uint64_t revision = 3;
    std::string os_build;
    std::vector<std::string> languages;
    bool accurate = true;
    bool automatic = true;
    bool correction = false;
};
support::Json settings_json(const Settings &settings);

namespace vision {

// One text observation of the reader: its best candidate (none when it has none) and its box.
struct Observation {
    std::optional<std::string> text;
    float confidence = 0;
    Bounds box;
};

// The text reader behind recognition; tests put a fake in its place.
class Engine {
public:
    virtual ~Engine() = default;
    // Language tags the reader has data for ("en-US", "es-ES").
    virtual std::vector<std::string> supported() const = 0;
    // The languages used when none of the requested ones is supported.
    virtual std::vector<std::string> defaults() const = 0;
    // The observations in the image; an error when the image cannot be read or reading fails.
    virtual Result<std::vector<Observation>> recognize(const std::string &bytes,
                                                       const std::vector<std::string> &languages) = 0;
};
Engine &engine();

// The settings for the requested languages: each mapped to a supported one (same tag in any ASCII
// case, else the first of the same primary subtag), sorted and without repeats; the reader's
// default languages when none is left.
Settings settings(const std::vector<std::string> &requested, const Engine &engine = vision::engine());

} // namespace vision

namespace testing {
// Puts a fake reader in place of the system's while it lives.
using ScopedEngine = support::Scoped<vision::Engine>;
} // namespace testing

// The feature keys of text recognition, then the window's project.
Status authorize(project::Workspace &workspace, std::string_view window, const std::string &root,
                 std::string_view kind);

// `recognize_project_image` (kind "local", a project path) and `recognize_remote_image` (kind
// "remote", a URL).
Result<Recognition> recognize(project::Workspace &workspace, std::string_view window, const std::string &root,
                              std::string_view kind, const std::string &source,
                              const std::vector<std::string> &languages,
                              const std::optional<std::string> &run_id,
                              const image_analysis::Remote &remote = {});

} // namespace image_ocr
