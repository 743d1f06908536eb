#include "chat/context.h"

#include <cctype>

#include "agents/chat_adapters.h"
#include "context/build_info.h"
#include "chat/analysis.h"
#include "chat/issue_review.h"
#include "chat/messages.h"
#include "chat/settings.h"
#include "chat/record_reader.h"
#include "project/project.h"
#include "support/base64.h"
#include "support/unicode.h"

namespace chat_context {
namespace {

using chat_records::Where;
using support::Json;

constexpr std::string_view IMAGE_FIELDS[] = {"label", "path", "sourceHash", "data"};
constexpr std::string_view CONTEXT_FIELDS[] = {"intent",  "selection",   "finding", "checks", "analysis",
                                               "preview", "appSettings", "git",     "images", "files"};

Result<AssistantImage> read_image(const Json &value, const Where &where) {
    AssistantImage image;
    std::string *fields[] = {&image.label, &image.path, &image.sourceHash, &image.data};
    if (value.is_array()) {
        if (value.size() != 4)
            return fail(chat_records::invalid_length(value.size(), "struct AssistantImage with 4 elements"));
        for (std::size_t i = 0; i < 4; ++i)
            *fields[i] = LX_TRY(chat_records::read_string(value[i]));
        return image;
    }
    if (!value.is_object())
        return fail(chat_records::invalid_type(value, "struct AssistantImage"));
    LX_TRY_VOID(chat_records::check_members(value, where, IMAGE_FIELDS, true));
    for (std::size_t i = 0; i < 4; ++i) {
        auto it = value.find(IMAGE_FIELDS[i]);
        if (it == value.end())
            return fail(chat_records::missing_field(IMAGE_FIELDS[i]));
        *fields[i] = LX_TRY(chat_records::read_string(*it));
    }
    return image;
}

template <class T, class F>
Result<std::vector<T>> read_list(const Json &value, const Where &where, F &&read) {
    if (!value.is_array())
        return fail(chat_records::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
        out.push_back(LX_TRY(read(value[i], where.element(i))));
    return out;
}

std::optional<Json> present(const Json &value) {
    if (value.is_null())
        return std::nullopt;
    return value;
}

// Reads field number `index` (declaration order) of the context from `value`.
Status read_field(AssistantContext &context, std::size_t index, const Json &value, const Where &where) {
    switch (index) {
    case 0:
        context.intent = LX_TRY(chat_records::read_optional_string(value));
        break;
    case 1:
        context.selection = LX_TRY(chat_records::read_optional_string(value));
        break;
    case 2:
        context.finding = present(value);
        break;
    case 3:
        context.checks = present(value);
        break;
    case 4:
        context.analysis = present(value);
        break;
    case 5:
        context.preview = present(value);
        break;
    case 6:
        context.appSettings = present(value);
        break;
    case 7:
        context.git = LX_TRY(chat_records::read_optional_string(value));
        break;
    case 8:
        context.images = LX_TRY(read_list<AssistantImage>(value, where, read_image));
        break;
    case 9:
        context.files =
            LX_TRY(read_list<chat_files::ContextFile>(value, where, chat_records::read_context_file));
        break;
    }
    return {};
}

bool names_source(const Json &value, const chat::Source &source, const std::string &digest) {
    if (!value.is_object())
        return false;
    auto path = value.find("path");
    auto hash = value.find("sourceHash");
    return path != value.end() && hash != value.end() && *path == source.path && *hash == digest;
}

} // namespace

Result<AssistantImage> AssistantImage::from_json(const Json &value, const support::RepeatedKeys &repeats,
                                                 std::string_view pointer) {
    return read_image(value, {&repeats, std::string(pointer)});
}

Result<AssistantContext> AssistantContext::from_json(const Json &value, const support::RepeatedKeys &repeats,
                                                     std::string_view pointer) {
    Where where{&repeats, std::string(pointer)};
    AssistantContext context;
    if (value.is_array()) {
        if (value.size() > std::size(CONTEXT_FIELDS))
            return fail(chat_records::invalid_length(value.size(), "fewer elements in array"));
        for (std::size_t i = 0; i < value.size(); ++i)
            LX_TRY_VOID(read_field(context, i, value[i], where.element(i)));
        return context;
    }
    if (!value.is_object())
        return fail(chat_records::invalid_type(value, "struct AssistantContext"));
    LX_TRY_VOID(chat_records::check_members(value, where, CONTEXT_FIELDS, true));
    for (std::size_t i = 0; i < std::size(CONTEXT_FIELDS); ++i) {
        auto it = value.find(CONTEXT_FIELDS[i]);
        if (it != value.end())
            LX_TRY_VOID(read_field(context, i, *it, where.member(CONTEXT_FIELDS[i])));
    }
    return context;
}

bool AssistantContext::allows_edits(const chat::Source *source) const {
    if (!source)
        return false;
    const std::string digest = project::digest(source->content);
    if (finding && !names_source(*finding, *source, digest))
        return false;
    if (checks && checks->is_object()) {
        auto review = checks->find("review");
        if (review != checks->end() && !names_source(*review, *source, digest))
            return false;
    }
    if (!images.empty()) {
        if (!build_info::enabled("integrations.chat.assistant.screenshots.fix"))
            return false;
        for (const auto &image : images)
            if (image.path != source->path || image.sourceHash != digest)
                return false;
    }
    return true;
}

} // namespace chat_context

namespace chat_context {
namespace {

constexpr std::size_t MAX_JSON_VALUES = 1000;
constexpr std::size_t MAX_JSON_DEPTH = 8;
constexpr std::size_t MAX_STRING_BYTES = 16000;
constexpr std::size_t MAX_KEY_BYTES = 200;
constexpr std::size_t MAX_GIT_BYTES = 24000;
constexpr std::size_t MAX_SELECTION_BYTES = 10000;
constexpr std::size_t MAX_METADATA_BYTES = 64000;
constexpr std::size_t MAX_IMAGES = 2;
constexpr std::size_t MAX_LABEL_BYTES = 200;
constexpr std::size_t MAX_PATH_BYTES = 1024;
constexpr std::size_t MAX_DATA_URL_BYTES = 5600000;
constexpr std::size_t MAX_IMAGE_BYTES = 4000000;
constexpr std::uint64_t MAX_TOTAL_IMAGE_BYTES = 8000000;

Status json_limits(const Json &value, std::size_t depth, std::size_t &count, std::string_view too_many) {
    if (++count > MAX_JSON_VALUES)
        return fail(std::string(too_many));
    if (depth > MAX_JSON_DEPTH)
        return fail("chat_invalid_request");
    if (value.is_string()) {
        if (value.get_ref<const std::string &>().size() > MAX_STRING_BYTES)
            return fail("chat_invalid_request");
    } else if (value.is_array()) {
        for (const auto &element : value)
            LX_TRY_VOID(json_limits(element, depth + 1, count, too_many));
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto &key = it.key();
            if (key.size() > MAX_KEY_BYTES || key == "__proto__" || key == "prototype" ||
                key == "constructor")
                return fail("chat_invalid_request");
            LX_TRY_VOID(json_limits(*it, depth + 1, count, too_many));
        }
    }
    return {};
}

bool is_hex64(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

struct IntentGate {
    std::string_view intent;
    std::string_view suffix;
    bool edits;
};
constexpr IntentGate INTENTS[] = {
    {"fix", "findings.fix", true},
    {"git", "context.git", false},
    {"copy", "tasks.copy", false},
    {"review", "screenshots.review", false},
    {"explain", "findings.explain", false},
    {"localize", "tasks.localize", false},
    {"refactor", "tasks.refactor", false},
    {"screenshot_fix", "screenshots.fix", true},
    {"personalization", "tasks.personalization", false},
};

Status require_pair(std::string_view suffix) {
    LX_TRY_VOID(require("enabled"));
    return require(suffix);
}

Status edits_on(std::string_view service) {
    if (!build_info::enabled("integrations.chat.assistant.edits." + std::string(service)))
        return fail("chat_edits_disabled");
    return {};
}

Json or_null(const std::optional<std::string> &text) {
    return text ? Json(*text) : Json();
}
Json or_null(const std::optional<Json> &value) {
    return value ? *value : Json();
}

} // namespace

Status require(std::string_view suffix) {
    if (!build_info::enabled("integrations.chat.assistant." + std::string(suffix)))
        return fail("chat_disabled");
    return {};
}

Status json_data_with_limit(const Json &value, std::string_view too_many) {
    std::size_t count = 0;
    return json_limits(value, 0, count, too_many);
}

bool path_segments_pass(std::string_view path, bool (*segment_ok)(std::string_view segment)) {
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        if (!segment_ok(
                path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool valid_path(std::string_view path) {
    return path_segments_pass(
        path, [](std::string_view segment) { return !segment.empty() && segment.front() != '.'; });
}

Result<AssistantImage::Decoded> AssistantImage::decoded() const {
    if (data.size() > MAX_DATA_URL_BYTES)
        return fail("chat_invalid_request");
    auto comma = data.find(',');
    if (comma == std::string::npos)
        return fail("chat_invalid_request");
    std::string_view header = std::string_view(data).substr(0, comma);
    std::string media_type;
    for (auto kind : {"image/png", "image/jpeg", "image/webp"})
        if (header == "data:" + std::string(kind) + ";base64")
            media_type = kind;
    if (media_type.empty())
        return fail("chat_invalid_request");
    auto bytes = support::base64_decode(std::string_view(data).substr(comma + 1));
    if (!bytes)
        return fail("chat_invalid_request");
    const std::string &b = *bytes;
    bool signed_ok = false;
    if (media_type == "image/png")
        signed_ok = b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0;
    else if (media_type == "image/jpeg")
        signed_ok = b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF", 3) == 0;
    else
        signed_ok = b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0;
    if (!signed_ok || b.size() > MAX_IMAGE_BYTES)
        return fail("chat_invalid_request");
    return Decoded{std::move(media_type), std::move(*bytes)};
}

std::vector<AssistantImage> AssistantContext::turn_images() const {
    std::vector<AssistantImage> out = images;
    for (const auto &file : files)
        if (auto image = chat_files::image(file))
            out.push_back(std::move(*image));
    return out;
}

Json AssistantContext::metadata() const {
    Json screenshots = Json::array();
    for (std::size_t i = 0; i < images.size(); ++i)
        screenshots.push_back(Json{{"capture", i}, {"label", images[i].label}, {"path", images[i].path}});
    return Json{{"analysis", or_null(analysis)},
                {"appSettings", or_null(appSettings)},
                {"checks", or_null(checks)},
                {"files", chat_files::metadata(files, images.size())},
                {"finding", or_null(finding)},
                {"git", or_null(git)},
                {"intent", or_null(intent)},
                {"preview", or_null(preview)},
                {"screenshots", std::move(screenshots)},
                {"selection", or_null(selection)}};
}

Status AssistantContext::validate(std::string_view service, const chat::Source *source) const {
    if (analysis)
        LX_TRY_VOID(chat_analysis::validate_context(*analysis, source));
    if (appSettings)
        LX_TRY_VOID(chat_settings::validate_snapshot(*appSettings));
    std::uint64_t image_total = LX_TRY(chat_files::validate(files));

    if (selection)
        LX_TRY_VOID(require_pair("context.selection"));
    if (finding)
        LX_TRY_VOID(require_pair("findings.enabled"));
    if (checks)
        LX_TRY_VOID(require_pair("context.checks"));
    if (preview)
        LX_TRY_VOID(require_pair("context.preview"));
    if (git)
        LX_TRY_VOID(require_pair("context.git"));
    if (!images.empty())
        LX_TRY_VOID(require_pair("screenshots.review"));

    if (intent) {
        const IntentGate *gate = nullptr;
        for (const auto &g : INTENTS)
            if (g.intent == *intent)
                gate = &g;
        if (!gate)
            return fail("chat_invalid_request");
        LX_TRY_VOID(require_pair(gate->suffix));
        if (gate->edits)
            LX_TRY_VOID(edits_on(service));
    }

    if (checks && checks->is_object() && checks->contains("review")) {
        const Json &review = (*checks)["review"];
        LX_TRY_VOID(require("issueReview"));
        if (review.is_object() && review.contains("proposeFixes")) {
            LX_TRY_VOID(require("findings.proposeFixes"));
            LX_TRY_VOID(edits_on(service));
            if (!allows_edits(source))
                return fail("chat_stale_patch");
        }
        if (!chat_issue_review::Review::parse(review))
            return fail("chat_invalid_request");
    }

    if (git && git->size() > MAX_GIT_BYTES)
        return fail("chat_invalid_request");
    if (selection && (selection->size() > MAX_SELECTION_BYTES || !source ||
                      !support::find_bytes(source->content, *selection)))
        return fail("chat_invalid_request");

    if (finding)
        LX_TRY_VOID(json_data_with_limit(*finding, "chat_invalid_request"));
    if (preview)
        LX_TRY_VOID(json_data_with_limit(*preview, "chat_invalid_request"));
    if (checks)
        LX_TRY_VOID(json_data_with_limit(*checks, "chat_context_limit"));

    Json shown = metadata();
    shown.erase("files");
    if (support::dump(shown).size() > MAX_METADATA_BYTES)
        return fail(checks ? "chat_context_limit" : "chat_invalid_request");

    if (images.size() > MAX_IMAGES)
        return fail("chat_invalid_request");
    if (images.size() == MAX_IMAGES)
        LX_TRY_VOID(require_pair("screenshots.compare"));

    bool image_files = false;
    for (const auto &file : files)
        image_files = image_files || (file.data && !file.content);
    if ((!images.empty() || image_files) && !chat::adapters::supports_images(service))
        return fail("chat_images_unsupported");

    for (const auto &image : images)
        if (image.label.size() > MAX_LABEL_BYTES || image.path.size() > MAX_PATH_BYTES ||
            !valid_path(image.path) || !is_hex64(image.sourceHash))
            return fail("chat_invalid_request");
    for (const auto &image : images)
        image_total += LX_TRY(image.decoded()).bytes.size();
    if (image_total > MAX_TOTAL_IMAGE_BYTES)
        return fail("chat_invalid_request");
    return {};
}

} // namespace chat_context
