#pragma once
// The answer the cloud sign-in's loopback listener sends to the user's browser when the sign-in
// redirect comes back: a small branded page, or plain text, in English or Spanish.
#include <optional>
#include <string>
#include <string_view>

namespace oauth_return {

// Spanish when the tag's primary part (before the first "-" or "_") is "es" in any letter case,
// English otherwise, also without a tag.
bool is_spanish(std::optional<std::string_view> language);

// The complete HTTP/1.1 response, headers and body. Never fails: its inputs only choose among
// fixed texts.
std::string response(std::optional<std::string_view> language, bool failed, bool html);

} // namespace oauth_return
