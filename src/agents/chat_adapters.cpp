/*
 * Parses the built-in service registry, answers capability questions from it, and runs one turn on
 * a local agent program. A turn enters at `local_response`, which builds a check of profile scope,
 * window and project, runs it before any program starts, settles the Codex model or the Cursor
 * key, and packs the result into an AgentTurn for the adapter that fits the backend's kind. The
 * parsed table is shared by all callers: it is filled under a once flag and handed out const, so
 * the row pointers from `capabilities` stay valid until static destruction.
 */
#include "agents/chat_adapters.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "agents/agent.h"
#include "agents/chat_cli.h"
#include "agents/codex_models.h"
#include "chat/backend.h"
#include "chat/messages.h"
#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "platform/shell.h"
#include "support/json.h"

namespace chat::adapters {

// `read_table` takes images, imageFlag and modelFlag from each row and ignores the other keys. One
// malformed row rejects the whole text, which ends the program at the first lookup.
const std::string_view REGISTRY_TEXT = R"json({
  "openai": {"name":"OpenAI","connectionName":"OpenAI API","transport":"api","images":true},
  "claude": {"name":"Claude","connectionName":"Claude API","transport":"api","images":true},
  "claudeCode": {"name":"Claude Code","connectionName":"Claude Code","transport":"cli","images":true,"imageFlag":"integrations.chat.claudeCodeImages","modelFlag":"integrations.chat.claudeCodeModelPicker","signIn":"claude auth login"},
  "codex": {"name":"Codex CLI","connectionName":"Codex CLI","transport":"cli","images":true,"modelFlag":"integrations.chat.codexModelPicker","signIn":"codex login"},
  "gemini": {"name":"Antigravity CLI","connectionName":"Antigravity CLI","transport":"cli","images":true,"imageFlag":"integrations.chat.antigravityImages","modelFlag":"integrations.chat.antigravityModelPicker","signIn":"agy"},
  "cursor": {"name":"Cursor","connectionName":"Cursor","transport":"cli","images":true,"imageFlag":"integrations.chat.cursorImages","modelFlag":"integrations.chat.cursorModelPicker","signIn":"agent login"}
}
)json";

namespace {

using Table = std::map<std::string, Capabilities, std::less<>>;

std::optional<Table> read_table() {
    auto parsed = support::parse_json(REGISTRY_TEXT);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    Table table;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const auto &row = *it;
        if (!row.is_object() || !row.contains("images") || !row["images"].is_boolean())
            return std::nullopt;
        // An absent flag key leaves its field empty, which `supports_images` reads as no extra
        // gate. A flag that is present but not a string fails the whole table.
        Capabilities caps{row["images"].get<bool>()};
        for (auto [key, field] :
             {std::pair{"imageFlag", &caps.imageFlag}, std::pair{"modelFlag", &caps.modelFlag}}) {
            if (!row.contains(key))
                continue;
            if (!row[key].is_string())
                return std::nullopt;
            *field = row[key].get<std::string>();
        }
        table.emplace(it.key(), std::move(caps));
    }
    return table;
}

// The text is compiled in, so a parse that fails once would fail on every run: the process stops
// instead of answering from an empty table. call_once also makes concurrent first callers wait for
// the finished table.
const Table &table() {
    static std::once_flag once;
    static Table parsed;
    std::call_once(once, [] {
        auto read = read_table();
        if (!read) {
            std::fputs("valid built-in adapter registry\n", stderr);
            std::abort();
        }
        parsed = std::move(*read);
    });
    return parsed;
}

} // namespace

// The table's transparent comparison lets `find` take the string_view without building a string.
// The pointer belongs to the table; an unknown id gives null.
const Capabilities *capabilities(std::string_view id) {
    auto it = table().find(id);
    return it == table().end() ? nullptr : &it->second;
}

// Three build keys come first, then the row, then its own flag. For "gemini" that is four keys in
// all, the last being integrations.chat.antigravityImages; "codex" has no imageFlag and needs just
// the three. An id without a row gives false.
bool supports_images(std::string_view id) {
    if (!build_info::enabled("integrations.enabled") || !build_info::enabled("integrations.chat.enabled") ||
        !build_info::enabled("integrations.chat." + std::string(id)))
        return false;
    const Capabilities *caps = capabilities(id);
    return caps && caps->images && (!caps->imageFlag || build_info::enabled(*caps->imageFlag));
}

// Codex must branch off here, because the search in chat::cli goes through `require`, which
// refuses any service but claudeCode, gemini and cursor.
Result<std::filesystem::path> CliAdapter::executable() const {
    if (service.kind == chat::Service::codex) {
        auto program = agent::executable();
        if (!program)
            return fail("chat_codex_missing");
        return std::filesystem::path(*program);
    }
    return chat::cli::executable(service.id());
}

Result<std::string> CliAdapter::deliver(const chat::cli::AgentTurn &turn) const {
    switch (service.kind) {
    case chat::Service::claudeCode:
        return chat::cli::claude_turn(turn);
    case chat::Service::cursor:
        return chat::cli::cursor_turn(turn);
    // Codex takes the turn's fields one by one. The key is left out, as `local_response` fills it
    // for Cursor alone.
    case chat::Service::codex:
        return chat::codex_request(turn.program, turn.prompt, turn.images, turn.model, turn.check);
    default:
        return fail("chat_disabled");
    }
}

namespace {

// The whole turn as one text for an agent: the instructions, the conversation, and the turn's
// context after the last message, as the hosted services get it.
std::string agent_prompt(const TurnInput &input) {
    std::string prompt(input.instructions);
    for (const auto &message : input.messages) {
        prompt += message.role == chat::Role::user ? "\n\nUser:\n" : "\n\nAssistant:\n";
        prompt += message.content;
    }
    // The model input follows without a role label. Instructions "I", one user message "hi" and
    // model input "M" give I, a blank line, "User:", hi, a blank line, M.
    prompt += "\n\n";
    prompt += input.model_input;
    return prompt;
}

} // namespace

Result<std::string> local_response(const Backend &backend, const TurnInput &input,
                                   const std::filesystem::path &program) {
    if (!input.app || !input.workspace)
        return fail("chat_cli_failed");
    // The check outlives this block inside the turn, so window and root are copied into strings it
    // owns. The scope is tested first, so its error wins over a closed window or a changed
    // project.
    chat::cli::TurnCheck check = [app = input.app, workspace = input.workspace,
                                  window = std::string(input.window), scope = input.scope,
                                  root = std::string(input.root)]() -> Status {
        if (scope)
            LX_TRY_VOID(scope->ensure_current(window));
        if (!app->has_window(window))
            return fail("chat_stale_patch");
        return chat::verify_workspace(*workspace, window, root);
    };
    // Run once up front so that a stale turn ends before the model listing or the sign-in probe
    // starts a program.
    LX_TRY_VOID(check());
    try {
        // A Codex model is checked against what the installed Codex lists before the turn runs.
        if (backend.service.kind == chat::Service::codex)
            LX_TRY_VOID(codex_models::ensure_available(input.scope ? input.scope->id : std::nullopt, program,
                                                       input.model, check));
        // Cursor runs on its own sign-in, or on the profile's stored key when it has none.
        std::optional<std::string> key;
        if (backend.service.kind == chat::Service::cursor)
            key = LX_TRY(cursor_key(program, input.scope ? &*input.scope : nullptr, check));
        // The check is moved away here, after the Codex listing and the key lookup have used it;
        // code below must go through turn.check. The fields are set by position and must follow
        // AgentTurn's order.
        chat::cli::AgentTurn turn{backend.service,
                                  program,
                                  std::move(key),
                                  agent_prompt(input),
                                  input.context.turn_images(),
                                  input.model,
                                  std::move(check)};
        // Antigravity is picked off by kind first, since `CliAdapter::deliver` has no case for it.
        if (backend.kind == Backend::Kind::antigravity)
            return AntigravityAdapter{}.deliver(turn);
        return CliAdapter{backend.service}.deliver(turn);
    } catch (const std::exception &) {
        // A turn that cannot finish is reported as a failed agent run, never as an answer.
        return fail("chat_cli_failed");
    }
}

// A hosted backend has no local program, so Kind::api leaves the switch and ends in the same error
// as a missing one. Antigravity is looked up under the service id "gemini".
Result<std::filesystem::path> Backend::executable() const {
    switch (kind) {
    case Kind::api:
        break;
    case Kind::cli:
        return CliAdapter{service}.executable();
    case Kind::antigravity:
        return chat::cli::executable("gemini");
    }
    return fail("chat_cli_missing");
}

} // namespace chat::adapters
