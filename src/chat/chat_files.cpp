/*
 * Reads an attached project file from JSON, given as an object or a three-value array, and writes
 * it back as an object. ContextFile::from_json packs its location arguments into a Where and
 * leaves the work to read_context_file, which the turn's context reader also calls for its files.
 * A path is required, while content and data may be absent.
 */
#include "chat/chat_files.h"

#include "chat/record_reader.h"

namespace chat_records {

Result<chat_files::ContextFile> read_context_file(const Json &value, const Where &where) {
    static constexpr std::string_view FIELDS[] = {"path", "content", "data"};
    chat_files::ContextFile file;
    if (value.is_array()) {
        // Values are told apart by position, so absent data still needs its slot as a null; two
        // values are refused.
        if (value.size() != 3)
            return fail(invalid_length(value.size(), "struct ContextFile with 3 elements"));
        file.path = LX_TRY(read_string(value[0]));
        file.content = LX_TRY(read_optional_string(value[1]));
        file.data = LX_TRY(read_optional_string(value[2]));
        return file;
    }
    if (!value.is_object())
        return fail(invalid_type(value, "struct ContextFile"));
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
    // Left out when unset, which keeps an empty string distinct from no content.
    if (content)
        out["content"] = *content;
    if (data)
        out["data"] = *data;
    return out;
}

} // namespace chat_files
