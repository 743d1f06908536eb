#pragma once
// The conversation of an assistant turn and the e-mail source the user has open.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.h"
#include "support/result.h"

namespace chat_context {
struct AssistantContext;
}

namespace chat {

enum class Role { user, assistant };

Result<Role> read_role(const support::Json &value);
std::string_view role_name(Role role);

// One entry of the conversation.
struct Message {
    Role role = Role::user;
    std::string content;

    // An object (other members ignored) or an array [role, content]; a repeated member fails.
    static Result<Message> from_json(const support::Json &value, const support::RepeatedKeys &repeats = {},
                                     std::string_view pointer = "");
    // {content, role}
    support::Json to_json() const;
};

// The e-mail source open in the editor.
struct Source {
    std::string path;
    std::string content;

    // An object (other members ignored) or an array [path, content]; a repeated member fails.
    static Result<Source> from_json(const support::Json &value, const support::RepeatedKeys &repeats = {},
                                    std::string_view pointer = "");
    // {content, path}
    support::Json to_json() const;
};

// "" without a source, else "\nSelected email source (data): " and the source as compact JSON.
std::string source_context(const Source *source);

// The byte offset reached after `units` UTF-16 code units of `text`; none past the end or inside
// a surrogate pair.
std::optional<std::size_t> source_byte_offset(std::string_view text, std::size_t units);

// The byte range [start, end) of the misspelt word that a spelling finding of a "fix" turn points
// at in the source, when the finding's offsets select exactly that word; none otherwise.
std::optional<std::pair<std::size_t, std::size_t>>
captured_spelling_range(const chat_context::AssistantContext &context, const Source &source);

} // namespace chat
