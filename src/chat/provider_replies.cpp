/*
 * Turns hosted replies and HTTP failures into answer text or error codes, and spots a context
 * overflow in error objects and in Codex event output. Lookups go through `member`, which yields
 * null for whatever is absent, so an oddly shaped reply ends in a general result instead of an
 * exception. context_limit_code compares exact codes, context_limit_message compares wording, and
 * context_limit_error accepts either. Wording is weighed only for Anthropic's invalid requests and
 * for failed Codex turns.
 */
#include "chat/provider_replies.h"

#include <vector>

#include "support/text.h"
#include "support/unicode.h"

namespace chat {
namespace {
using support::Json;
namespace lx_chat_provider_replies {

constexpr std::string_view LIMIT_CODES[] = {"model_context_window_exceeded", "context_length_exceeded",
                                            "context_window_exceeded", "request_too_large"};

bool limit_code(const Json &value) {
    if (!value.is_string())
        return false;
    const auto &text = value.get_ref<const std::string &>();
    for (auto code : LIMIT_CODES)
        if (text == code)
            return true;
    return false;
}

// Returns a reference into `object` or to a shared null, which lets calls nest without checks
// between them. The object must outlive the result, so do not pass a temporary and keep the
// reference.
const Json &member(const Json &object, const char *name) {
    static const Json null_value;
    if (!object.is_object())
        return null_value;
    auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

bool is(const Json &value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string &>() == text;
}

// Appends every string `text` of the elements of `parts` whose `type` is `type`.
void collect(const Json &parts, std::string_view type, std::string &out, bool &any) {
    if (!parts.is_array())
        return;
    for (const auto &part : parts) {
        const auto &text = member(part, "text");
        if (!is(member(part, "type"), type) || !text.is_string())
            continue;
        // Tests `any` rather than whether `out` is empty, so an empty first text still counts: ""
        // then "a" gives "\na". The caller keeps the flag across calls, which joins texts of
        // separate output items too.
        if (any)
            out += '\n';
        out += text.get_ref<const std::string &>();
        any = true;
    }
}

} // namespace lx_chat_provider_replies
} // namespace

bool context_limit_code(const Json &error) {
    using lx_chat_provider_replies::limit_code, lx_chat_provider_replies::member;
    if (!error.is_object())
        return false;
    return limit_code(member(error, "code")) || limit_code(member(error, "type"));
}

bool context_limit_message(std::string_view text) {
    text = support::trim_unicode(text);
    constexpr std::string_view CODEX = "Codex ran out of room in the model's context window.";
    // 52 is the length of the sentence in CODEX; it may be followed by more text, but its case
    // must match.
    if (text.size() >= 52 && text.starts_with(CODEX))
        return true;
    constexpr std::string_view PROMPT = "prompt is too long";
    if (text.size() < PROMPT.size() || !support::ascii_iequal(text.substr(0, PROMPT.size()), PROMPT))
        return false;
    if (text.size() == PROMPT.size())
        return true;
    // The phrase must end at a boundary: "Prompt is too long: 9 tokens" is accepted, "prompt is
    // too longer" is not.
    char next = text[PROMPT.size()];
    return next == ':' || next == '.' || next == ' ';
}

bool context_limit_error(const Json &error) {
    using lx_chat_provider_replies::member;
    const auto &message = member(error, "message");
    return context_limit_code(error) ||
           (message.is_string() && context_limit_message(message.get_ref<const std::string &>()));
}

Result<std::string> provider_reply(Api api, const Json &reply) {
    using lx_chat_provider_replies::collect, lx_chat_provider_replies::is, lx_chat_provider_replies::member;
    std::string text;
    bool any = false;
    if (api == Api::openai) {
        const auto &status = member(reply, "status");
        if (is(status, "failed") && context_limit_code(member(reply, "error")))
            return fail("chat_context_limit");
        // An answer cut off by the token limit is reported as a context limit, and its partial
        // text is dropped.
        if (is(status, "incomplete") &&
            is(member(member(reply, "incomplete_details"), "reason"), "max_output_tokens"))
            return fail("chat_context_limit");
        // Any other status leaves `text` empty and so ends as chat_invalid_response below.
        if (is(status, "completed")) {
            const auto &output = member(reply, "output");
            if (output.is_array())
                for (const auto &item : output)
                    if (is(member(item, "type"), "message") && is(member(item, "role"), "assistant"))
                        collect(member(item, "content"), "output_text", text, any);
        }
    } else {
        // Checked before collecting, so a truncated answer fails even when it holds text.
        const auto &stop = member(reply, "stop_reason");
        if (is(stop, "model_context_window_exceeded") || is(stop, "max_tokens"))
            return fail("chat_context_limit");
        collect(member(reply, "content"), "text", text, any);
    }
    // Trimming serves only this test: a reply of blanks alone is invalid, while "\nHi" is returned
    // with its line break.
    if (support::trim_unicode(text).empty())
        return fail("chat_invalid_response");
    return text;
}

std::string provider_http_failure(Api api, long status, const Json &body) {
    using lx_chat_provider_replies::is, lx_chat_provider_replies::member;
    switch (status) {
    case 400:
    case 422: {
        // A known code is enough for both services, but the wording counts only for Anthropic. An
        // OpenAI 400 that says "prompt is too long" without a known code or type gives
        // chat_unavailable, as does a null body.
        const auto &error = member(body, "error");
        if (context_limit_code(error) ||
            (api == Api::anthropic && is(member(error, "type"), "invalid_request_error") &&
             context_limit_error(error)))
            return "chat_context_limit";
        return "chat_unavailable";
    }
    case 401:
    case 403:
        return "chat_key_rejected";
    case 413:
        return "chat_context_limit";
    case 429:
        return "chat_rate_limit";
    default:
        return "chat_unavailable";
    }
}

bool codex_context_limit(std::string_view output) {
    using lx_chat_provider_replies::is, lx_chat_provider_replies::member;
    // Views into `output`, gathered so that the events can be read from the last one back.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        // The last line may lack a newline; `start` then moves past the end and stops the loop.
        if (end == std::string_view::npos)
            end = output.size();
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto event = support::parse_json(line);
        // Lines that are not JSON are skipped, so other text mixed into the output does no harm.
        if (!event)
            continue;
        const auto &type = member(*event, "type");
        // The latest turn event decides: a failed turn followed by a completed one is no overflow.
        if (is(type, "turn.completed"))
            return false;
        if (!is(type, "turn.failed"))
            continue;
        const auto &error = member(*event, "error");
        if (context_limit_code(error))
            return true;
        const auto &message = member(error, "message");
        // Without a readable message the answer is no, and earlier events are not consulted.
        if (!message.is_string())
            return false;
        std::string_view text = message.get_ref<const std::string &>();
        return context_limit_message(text) ||
               support::trim_unicode(text) == "Incomplete response returned, reason: max_output_tokens";
    }
    return false;
}

} // namespace chat
