#pragma once
// Reading the hosted services' replies into answer text, their failures into the turn's error
// codes, and recognising every backend's way of saying the conversation outgrew the context window.
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace chat {

// The two hosted APIs: OpenAI's Responses API and Anthropic's Messages API.
enum class Api { openai, anthropic };

// The answer text of a successful reply (texts joined by "\n", untrimmed), or
// "chat_context_limit" / "chat_invalid_response".
Result<std::string> provider_reply(Api api, const support::Json &reply);

// The error code of a failed status; `body` is the parsed error body (null when not read).
std::string provider_http_failure(Api api, long status, const support::Json &body);

// An error object whose `code`, else `type`, names a context-window overflow.
bool context_limit_code(const support::Json &error);
// A message saying the context window ran out ("prompt is too long", ...).
bool context_limit_message(std::string_view text);
// context_limit_code, or a `message` that context_limit_message accepts.
bool context_limit_error(const support::Json &error);
// Whether the Codex tool's JSON event output ends its turn with a context-window overflow.
bool codex_context_limit(std::string_view output);

} // namespace chat
