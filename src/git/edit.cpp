// The JSON form of one import edit, as the scoped commit command receives it.
#include <nlohmann/json.hpp>

#include "git/git.h"

namespace git {

namespace {

Result<std::string> text_member(const nlohmann::ordered_json &value, const char *name) {
    if (!value.is_string())
        return fail(std::string("invalid type for `") + name + "`: expected a string");
    return value.get<std::string>();
}

// A JSON null stands for "no expected revision" and passes as an empty optional; a number or an
// object here is an error, like in the other members.
Result<std::optional<std::string>> expected_member(const nlohmann::ordered_json &value) {
    if (value.is_null())
        return std::optional<std::string>{};
    return std::optional(LX_TRY(text_member(value, "expected")));
}

} // namespace

Result<Edit> edit_from_json(const nlohmann::ordered_json &json) {
    if (json.is_array()) {
        // The array form goes by position: path, content, expected. All three must be there, so a
        // new file is ["a.txt", "hi", null] and the two-value form is refused.
        if (json.size() != 3)
            return fail("invalid length " + std::to_string(json.size()) + ", expected 3 values");
        auto path = LX_TRY(text_member(json[0], "path"));
        auto content = LX_TRY(text_member(json[1], "content"));
        auto expected = LX_TRY(expected_member(json[2]));
        return Edit{std::move(path), std::move(content), std::move(expected)};
    }
    if (!json.is_object())
        return fail("invalid type: expected an edit object");
    auto path = json.find("path");
    if (path == json.end())
        return fail("missing field `path`");
    auto content = json.find("content");
    if (content == json.end())
        return fail("missing field `content`");
    // Both members are looked up before either type is checked, so a missing content is reported
    // ahead of a path that is not a string.
    auto path_text = LX_TRY(text_member(*path, "path"));
    auto content_text = LX_TRY(text_member(*content, "content"));
    Edit edit{std::move(path_text), std::move(content_text), std::nullopt};
    // An absent member and a null one both leave `expected` empty, which write_files takes to mean
    // that the file must not exist yet.
    if (auto expected = json.find("expected"); expected != json.end())
        edit.expected = LX_TRY(expected_member(*expected));
    return edit;
}

} // namespace git
