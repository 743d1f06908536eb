/*
 * Parses, serialises and checks the files attached to a chat turn, and describes them for the
 * model. A value comes in through from_json, which settles its shape but not its limits; validate
 * or validate_single then applies the gates, the path rules and the sizes. Both run check_file,
 * which adds to a Totals kept by the caller, and leave the comparison to check_totals. image and
 * metadata report no errors, so they belong after those checks.
 */
#include "chat/files.h"

#include "context/build_info.h"
#include "chat/context.h"
#include "chat/record_reader.h"
#include "support/text.h"

namespace chat_records {

Result<chat_files::ContextFile> read_context_file(const Json &value, const Where &where) {
    static constexpr std::string_view FIELDS[] = {"path", "content", "data"};
    chat_files::ContextFile file;
    if (value.is_array()) {
        // Elements are told apart by position alone, so an absent text or image still needs its
        // null.
        if (value.size() != 3)
            return fail(invalid_length(value.size(), "struct ContextFile with 3 elements"));
        file.path = LX_TRY(read_string(value[0]));
        file.content = LX_TRY(read_optional_string(value[1]));
        file.data = LX_TRY(read_optional_string(value[2]));
        return file;
    }
    if (!value.is_object())
        return fail(invalid_type(value, "struct ContextFile"));
    // This runs before a value is read, so an object with a refused member fails with that error
    // even when its path is missing too.
    LX_TRY_VOID(check_members(value, where, FIELDS, true));
    if (!value.contains("path"))
        return fail(missing_field("path"));
    file.path = LX_TRY(read_string(value["path"]));
    if (value.contains("content"))
        file.content = LX_TRY(read_optional_string(value["content"]));
    if (value.contains("data"))
        file.data = LX_TRY(read_optional_string(value["data"]));
    return file;
}

} // namespace chat_records

namespace chat_files {

Result<ContextFile> ContextFile::from_json(const support::Json &value, const support::RepeatedKeys &repeats,
                                           std::string_view pointer) {
    return chat_records::read_context_file(value, {&repeats, std::string(pointer)});
}

support::Json ContextFile::to_json() const {
    support::Json out = support::Json::object();
    out["path"] = path;
    // An absent field is left out instead of written as null; from_json accepts both forms.
    if (content)
        out["content"] = *content;
    if (data)
        out["data"] = *data;
    return out;
}

} // namespace chat_files

namespace chat_files {
namespace {

using support::Json;

constexpr std::size_t MAX_PATH_BYTES = 1024;
constexpr std::size_t MAX_FILES = 8;
// The two byte limits apply to the sum over the turn's files, not to each file.
constexpr std::uint64_t MAX_TEXT_BYTES = 240000;
constexpr std::uint64_t MAX_IMAGE_TOTAL = 8000000;

struct Totals {
    std::uint64_t text = 0;
    std::uint64_t images = 0;
};

// The per-file part of the checks, adding the file's size to the totals.
Status check_file(const ContextFile &file, Totals &totals) {
    if (file.data && !file.content) {
        // image answers a value here because the branch has just tested its condition, so the
        // dereference holds. The decoded bytes are counted, not the longer Base64 text.
        LX_TRY_VOID(require("images"));
        totals.images += LX_TRY(image(file)->decoded()).bytes.size();
        return {};
    }
    if (file.content && !file.data) {
        LX_TRY_VOID(require("text"));
        // A NUL byte marks the content as something other than text.
        if (file.content->find('\0') != std::string::npos)
            return fail("chat_file_type");
        totals.text += file.content->size();
        return {};
    }
    // Reached with both fields set or with neither.
    return fail("chat_file_type");
}

Status check_totals(const Totals &totals) {
    // The limits are inclusive: 240000 bytes of text pass and 240001 fail.
    if (totals.text > MAX_TEXT_BYTES || totals.images > MAX_IMAGE_TOTAL)
        return fail("chat_file_limit");
    return {};
}

} // namespace

bool valid_file_path(std::string_view path) {
    return path.size() <= MAX_PATH_BYTES &&
           chat_context::path_segments_pass(path, [](std::string_view segment) {
               return !segment.empty() && segment != "." && segment != ".." &&
                      support::ascii_lower(segment) != ".git";
           });
}

Status require(std::optional<std::string_view> kind) {
    if (!build_info::enabled("integrations.chat.assistant.context.files.enabled"))
        return fail("chat_disabled");
    // The kind's gate comes on top of the general one: "text" needs the key ending in "files.text"
    // as well as "files.enabled".
    if (kind && !build_info::enabled("integrations.chat.assistant.context.files." + std::string(*kind)))
        return fail("chat_disabled");
    return {};
}

Result<std::uint64_t> validate(const std::vector<ContextFile> &files) {
    // A turn without files passes even when the feature is switched off.
    if (files.empty())
        return 0;
    LX_TRY_VOID(require());
    if (files.size() > MAX_FILES)
        return fail("chat_file_count");
    Totals totals;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!valid_file_path(files[i].path))
            return fail("chat_file_type");
        // Paths are compared byte for byte with the earlier files, at most 28 comparisons for 8
        // files.
        for (std::size_t j = 0; j < i; ++j)
            if (files[j].path == files[i].path)
                return fail("chat_file_type");
        LX_TRY_VOID(check_file(files[i], totals));
    }
    LX_TRY_VOID(check_totals(totals));
    return totals.images;
}

Status validate_single(const ContextFile &file) {
    LX_TRY_VOID(require());
    if (!valid_file_path(file.path))
        return fail("chat_file_type");
    Totals totals;
    LX_TRY_VOID(check_file(file, totals));
    return check_totals(totals);
}

std::optional<chat_context::AssistantImage> image(const ContextFile &file) {
    if (!file.data || file.content)
        return std::nullopt;
    return chat_context::AssistantImage{file.path, file.path, "", *file.data};
}

Json metadata(const std::vector<ContextFile> &files, std::size_t first_image_index) {
    Json out = Json::array();
    // The number moves on for images only: starting at 2, an image, a text and an image get 2,
    // none and 3. This matches the order in which the images follow the screenshots.
    std::size_t index = first_image_index;
    for (const auto &file : files) {
        if (file.data && !file.content)
            out.push_back(Json{{"imageIndex", index++}, {"kind", "image"}, {"path", file.path}});
        else
            out.push_back(
                Json{{"content", file.content ? Json(*file.content) : Json()}, {"path", file.path}});
    }
    return out;
}

} // namespace chat_files
