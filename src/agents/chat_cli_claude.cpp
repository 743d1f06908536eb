// The Claude Code turn: one input line, a fixed command line, and the reading of its event stream.
#include <fstream>

#include "agents/chat_cli.h"
#include "chat/provider_replies.h"
#include "chat/response_schema.h"
#include "platform/temp_folder.h"
#include "project/project.h"
#include "support/unicode.h"

namespace chat::cli {
namespace {

namespace fs = std::filesystem;
using support::Json;

// This limit covers the whole event stream of a run, while the next one covers the plain result
// text inside a single event. Both count bytes.
constexpr std::uint64_t CLAUDE_OUTPUT_LIMIT = 4'000'000;
constexpr std::size_t RESULT_TEXT_LIMIT = 1'000'000;

// A missing key or a value that is not a string counts as no match, so callers can ask about
// optional event fields without testing them first.
bool is_text(const Json &value, std::string_view key, std::string_view text) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() && it->get<std::string>() == text;
}

// The user message Claude Code reads from its standard input: the prompt, then each image after
// its label.
Result<Json> input_message(const AgentTurn &turn) {
    // The extra brace level makes this an array holding one text block, to which the images are
    // appended.
    Json content = Json::array({{{"text", turn.prompt}, {"type", "text"}}});
    for (const auto &image : turn.images) {
        // Decoding supplies the media type and rejects a bad image through its error; the bytes
        // sent below are still the original base64 text.
        auto decoded = LX_TRY(image.decoded());
        auto comma = image.data.find(',');
        if (comma == std::string::npos)
            return fail("chat_invalid_request");
        content.push_back({{"text", image.label}, {"type", "text"}});
        // Only what follows the comma is sent: "data:image/png;base64,AAAA" gives the data "AAAA".
        // The label goes in as a text block just before its image, so the order of the two pushes
        // ties them together.
        content.push_back({{"source",
                            {{"data", image.data.substr(comma + 1)},
                             {"media_type", decoded.media_type},
                             {"type", "base64"}}},
                           {"type", "image"}});
    }
    return Json{{"message", {{"content", std::move(content)}, {"role", "user"}}},
                {"parent_tool_use_id", nullptr},
                {"session_id", ""},
                {"type", "user"}};
}

} // namespace

platform::process::Options claude_command(const fs::path &program, const fs::path &folder) {
    auto options = command(program, folder);
    // No settings, hooks, tools, MCP servers or slash commands of the user's: the agent only
    // answers, in the answer schema.
    for (const char *arg : {"--setting-sources",
                            "",
                            "--settings",
                            "{\"disableAllHooks\":true}",
                            "-p",
                            "--no-session-persistence",
                            "--tools",
                            "",
                            "--strict-mcp-config",
                            "--mcp-config",
                            "{\"mcpServers\":{}}",
                            "--disable-slash-commands",
                            "--max-turns",
                            "3",
                            "--verbose",
                            "--input-format",
                            "stream-json",
                            "--output-format",
                            "stream-json",
                            "--json-schema"})
        options.args.emplace_back(arg);
    // The schema is the value of "--json-schema", the last entry of the list above, so nothing may
    // be added between the two. Further options such as "--model" go after it.
    options.args.push_back(support::dump(chat::response_schema()));
    return options;
}

// Any one of three signs is enough: a stop reason, an error code or message, or an error result
// whose text reports the limit. Reaching max_tokens counts as the context limit too.
bool result_context_limit(const Json &value) {
    if (!value.is_object())
        return false;
    if (is_text(value, "stop_reason", "model_context_window_exceeded") ||
        is_text(value, "stop_reason", "max_tokens"))
        return true;
    auto error = value.find("error");
    if (error != value.end()) {
        if (chat::context_limit_code(*error))
            return true;
        if (error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string() &&
                chat::context_limit_message(message->get<std::string>()))
                return true;
        }
    }
    // The result text is examined only when is_error is true, so an ordinary answer that talks
    // about context limits is not taken for a failure.
    auto is_error = value.find("is_error");
    auto result = value.find("result");
    return is_error != value.end() && is_error->is_boolean() && is_error->get<bool>() &&
           result != value.end() && result->is_string() &&
           chat::context_limit_message(result->get<std::string>());
}

Result<std::string> answer(std::string_view service, std::string_view text) {
    auto parsed = support::parse_json(text);
    if (!parsed)
        return fail("chat_invalid_response");
    const Json &value = *parsed;
    // Tested before the general error below, because a result with is_error true and a limit
    // message matches both and should give "chat_context_limit" rather than "chat_cli_failed".
    if (result_context_limit(value))
        return fail("chat_context_limit");
    if (!value.is_object())
        return fail("chat_invalid_response");
    auto is_error = value.find("is_error");
    // An error field that is present but null counts as no error.
    auto error = value.find("error");
    if ((is_error != value.end() && is_error->is_boolean() && is_error->get<bool>()) ||
        (error != value.end() && !error->is_null()))
        return fail("chat_cli_failed");
    // The schema answer is preferred and turned back into JSON text. When it is absent or not an
    // object, the plain result text below is used instead.
    if (service == "claudeCode") {
        auto structured = value.find("structured_output");
        if (structured != value.end() && structured->is_object())
            return support::dump(*structured);
    }
    auto result = value.find("result");
    if (result != value.end() && result->is_string()) {
        const auto &text_result = result->get_ref<const std::string &>();
        // Exactly 1,000,000 bytes still passes. Trimming serves only to refuse a blank result; the
        // text is returned with its white space intact.
        if (text_result.size() <= RESULT_TEXT_LIMIT && !support::trim_unicode(text_result).empty())
            return text_result;
    }
    return fail("chat_invalid_response");
}

// The message is built first, so an unusable image fails the turn before any folder or process
// exists. Every event is then read before an outcome is chosen, and the single result line goes to
// `answer`.
Result<std::string> claude_turn(const AgentTurn &turn) {
    Json message = LX_TRY(input_message(turn));
    LX_TRY_VOID(require("claudeCode"));
    LX_TRY_VOID(turn.check());

    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    const fs::path input = folder->path() / "input.jsonl";
    // The line feed ends the one JSON line that the stream-json input format expects. The file
    // becomes the child's standard input, so it must be complete before the run starts.
    if (!project::atomic_write(input, support::dump(message) + "\n", false))
        return fail("chat_cli_failed");
    auto child = claude_command(turn.program, folder->path());
    if (turn.model) {
        child.args.emplace_back("--model");
        child.args.push_back(*turn.model);
    }
    child.in = platform::process::Stdio::file(input);
    auto collected =
        LX_TRY(collect_current(std::move(child), folder->path(), CLAUDE_OUTPUT_LIMIT, turn.check));

    // These findings are collected over the whole stream rather than returned at once, so the
    // outcome does not depend on the order of the events.
    bool sign_in = false, overflow = false;
    std::optional<std::string> kept;
    for (std::string_view line : output_lines(collected.output)) {
        if (support::trim_unicode(line).empty())
            continue;
        // Blank lines are skipped and JSON that is not an object is ignored, but one line that
        // does not parse fails the whole turn.
        auto event = support::parse_json(line);
        if (!event)
            return fail("chat_invalid_response");
        if (!event->is_object())
            continue;
        if (is_text(*event, "type", "assistant")) {
            if (is_text(*event, "error", "authentication_failed"))
                sign_in = true;
            auto inner = event->find("message");
            if (inner != event->end() && inner->is_object() &&
                (is_text(*inner, "stop_reason", "model_context_window_exceeded") ||
                 is_text(*inner, "stop_reason", "max_tokens")))
                overflow = true;
            if (auto error = event->find("error"); error != event->end() && chat::context_limit_error(*error))
                overflow = true;
        } else if (is_text(*event, "type", "result")) {
            // A second result event leaves no single answer to choose, so the turn fails instead
            // of taking the first or the last.
            if (kept)
                return fail("chat_invalid_response");
            kept = std::string(line);
            if (result_context_limit(*event))
                overflow = true;
        }
    }
    // The order ranks the causes: sign-in, then context limit, then exit status, then a missing
    // result. With the exit status tested first, a failed login that also ends the program with an
    // error would show up as a plain "chat_cli_failed".
    if (sign_in)
        return fail("chat_claude_code_sign_in_required");
    if (overflow)
        return fail("chat_context_limit");
    // A run that ended badly gives no answer, even when a complete result line was kept.
    if (!collected.success)
        return fail("chat_cli_failed");
    if (!kept)
        return fail("chat_invalid_response");
    return answer("claudeCode", *kept);
}

} // namespace chat::cli
