/*
 * Reads the JSON context of an assistant turn into typed values and decides whether that context
 * permits edits to the open source. The context and its screenshots may each come as an object or
 * as a positional array, and the name tables tie both forms to the same fields. The first error
 * ends the reading, so a caller gets a whole context or none. allows_edits works later on the
 * finished context, comparing the recorded paths and digests with the source's present content.
 */
#include "chat/chat_context.h"

#include "app/build_info.h"
#include "chat/chat_messages.h"
#include "chat/record_reader.h"
#include "project/project.h"

namespace chat_context {
namespace {

using chat_records::Where;
using support::Json;

// Same order as the fields array in read_image, which pairs the two by index.
constexpr std::string_view IMAGE_FIELDS[] = {"label", "path", "sourceHash", "data"};
// A name's position is the index read_field switches on, for example 7 for "git". A name added
// without a matching case would be accepted and its value dropped.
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

// An empty array gives an empty list, but null is refused as not being a sequence. The first item
// that fails ends the whole list with its error.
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

// Keeps JSON null from counting as present. A stored null finding would fail names_source in
// allows_edits and block every edit.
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

// A missing member or one that is not a string gives false, not an error, so a malformed record
// denies edits.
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
        // A short array fills the leading fields: two values set intent and selection and leave
        // the other eight empty. Eleven values are refused, as index 10 has no field.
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
        // An absent member keeps its empty default, while an explicit null still goes to
        // read_field, where images and files reject it.
        if (it != value.end())
            LX_TRY_VOID(read_field(context, i, *it, where.member(CONTEXT_FIELDS[i])));
    }
    return context;
}

bool AssistantContext::allows_edits(const chat::Source *source) const {
    if (!source)
        return false;
    // Taken from the content as it is now, so a finding or screenshot recorded before the source
    // changed no longer permits edits. The tests below can only refuse: a context without finding,
    // checks and images allows them.
    const std::string digest = project::digest(source->content);
    if (finding && !names_source(*finding, *source, digest))
        return false;
    // Checks without a review member do not stand in the way, but a review that is present and
    // null does, since it names no source.
    if (checks && checks->is_object()) {
        auto review = checks->find("review");
        if (review != checks->end() && !names_source(*review, *source, digest))
            return false;
    }
    if (!images.empty()) {
        if (!build_info::enabled("integrations.chat.assistant.screenshots.fix"))
            return false;
        // One mismatch is enough: two screenshots of this source and one of another file deny the
        // edits.
        for (const auto &image : images)
            if (image.path != source->path || image.sourceHash != digest)
                return false;
    }
    return true;
}

} // namespace chat_context
