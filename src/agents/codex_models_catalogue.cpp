// The model pickers: each agent's model list (discovered, then cached) and the saved choice.
#include <cstdlib>

#include "agents/chat_acp.h"
#include "agents/chat_adapters.h"
#include "agents/chat_cli.h"
#include "agents/codex_models.h"
#include "chat/backend.h"
#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "platform/shell.h"
#include "platform/temp_folder.h"
#include "project/project.h"
#include "support/utf8.h"

namespace codex_models {
namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr std::uint64_t CHOICE_LIMIT = 4'096;
constexpr std::uint64_t CLAUDE_OUTPUT_LIMIT = 4'000'000;
constexpr auto CLAUDE_TIMEOUT = std::chrono::seconds(10);
constexpr auto SESSION_TIMEOUT = std::chrono::seconds(20);
constexpr std::size_t MAX_ENTRIES = 200;
constexpr std::string_view CHANGED_EVENT = "lanternix:codex-model-changed";

// A null pointer stands for both a non-object and an absent key, so nested lookups need one test
// per step. The result points into value and must not outlive it.
const Json *member(const Json &value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// Accepts the null pointer that member returns, so a missing field simply counts as a mismatch.
bool text_is(const Json *value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string &>() == text;
}

// The models of Claude Code's answer to the initialize control request: the first answer line
// that lists at least one usable model.
Result<std::vector<Model>> claude_models(std::string_view output) {
    for (std::string_view line : chat::cli::output_lines(output)) {
        auto event = support::parse_json(line);
        if (!event || !text_is(member(*event, "type"), "control_response"))
            continue;
        const Json *response = member(*event, "response");
        // The request id is the one discover_claude writes into its request; answers to anything
        // else are passed over.
        if (!response || !text_is(member(*response, "request_id"), "lanternix-models") ||
            !text_is(member(*response, "subtype"), "success"))
            continue;
        const Json *inner = member(*response, "response");
        const Json *models = inner ? member(*inner, "models") : nullptr;
        // A matching success answer without a models array ends the search with an error, while
        // one whose entries are all unusable lets it go on to the next line.
        if (!models || !models->is_array())
            return fail("codex_models_unavailable");
        std::vector<Model> list;
        std::size_t looked = 0;
        for (const auto &entry : *models) {
            // The limit counts entries looked at, not kept, so skipped ones use it up too: the
            // 201st entry ends the loop.
            if (looked++ == MAX_ENTRIES)
                break;
            const Json *value = member(entry, "value");
            if (!value || !value->is_string())
                continue;
            const auto &id = value->get_ref<const std::string &>();
            // Of two usable entries with the same id the first wins. One dropped for its label is
            // not in the list yet, so a later entry with that id can still be taken.
            if (!valid_agent_id("claudeCode", id) || id == "default" ||
                std::ranges::any_of(list, [&](const Model &m) { return m.id == id; }))
                continue;
            const Json *display = member(entry, "displayName");
            // The id replaces a missing or non-string displayName only. A string that is not a
            // valid label drops the entry instead of falling back to the id.
            std::string name = display && display->is_string() ? display->get<std::string>() : id;
            if (!valid_label(name))
                continue;
            list.push_back({id, std::move(name), false});
        }
        if (!list.empty())
            return list;
    }
    return fail("codex_models_unavailable");
}

// Probes the login first, then runs the CLI once with a single control request as its input and
// reads the models from the collected output.
Result<std::vector<Model>> discover_claude(const fs::path &program, const AbortCheck &check) {
    LX_TRY_VOID(check());
    auto probe = LX_TRY(chat::cli::probe_login("claudeCode", program));
    // A missing sign-in keeps its own code because models_for passes that code on to the picker;
    // every other reason becomes the general error.
    if (probe.reason)
        return fail(*probe.reason == "sign_in_required" ? "chat_claude_code_sign_in_required"
                                                        : "codex_models_unavailable");
    const std::string request =
        R"({"request":{"subtype":"initialize"},"request_id":"lanternix-models","type":"control_request"})"
        "\n";
    LX_TRY_VOID(chat::cli::require("claudeCode"));
    LX_TRY_VOID(check());
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    // With a file as standard input the CLI reads one request and then the end of input, so
    // nothing has to be written while its output is being collected.
    const fs::path input = folder->path() / "input.jsonl";
    if (!project::atomic_write(input, request, false))
        return fail("chat_cli_failed");
    auto child = chat::cli::claude_command(program, folder->path());
    child.in = platform::process::Stdio::file(input);
    auto collected = LX_TRY(chat::cli::collect_checked(std::move(child), folder->path(), CLAUDE_TIMEOUT,
                                                       CLAUDE_OUTPUT_LIMIT, check));
    // Output of an unsuccessful run is not parsed, even if it holds a model list.
    if (!collected.success)
        return fail("codex_models_unavailable");
    return claude_models(collected.output);
}

// Does no caching of its own: when catalogue_for leads here, it already holds the cache lock and
// stores the result itself.
Result<std::vector<Model>> discover_codex(const fs::path &program, const AbortCheck &check) {
    LX_TRY_VOID(check());
    auto folder = platform::TempFolder::create("lanternix-codex-models-");
    if (!folder)
        return fail("codex_models_unavailable");
    // The server is stopped (group killed, child reaped) before its folder goes.
    auto server = LX_TRY(Server::start(program, folder->path()));
    return list_models(*server, check);
}

Result<std::vector<Model>> discover_cursor(const fs::path &program, const std::optional<std::string> &key,
                                           const AbortCheck &check) {
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    LX_TRY_VOID(chat::cli::require("cursor"));
    LX_TRY_VOID(check());
    auto command = LX_TRY(chat::cli::cursor_protocol_command(program, folder->path(), key, std::nullopt));
    // The 20 seconds start once the command is ready. They are passed on as a point in time, not
    // as a fresh allowance for each step.
    const auto deadline = std::chrono::steady_clock::now() + SESSION_TIMEOUT;
    // Declared after the folder: the agent's group is killed before its folder is removed.
    auto session =
        LX_TRY(chat::acp::Session::connect(std::move(command), folder->path(), deadline, "cursor", check));
    // An empty list is an error for this agent, so catalogue_for does not cache it.
    if (session->models().empty())
        return fail("codex_models_unavailable");
    return session->models();
}

// The Antigravity CLI's models: the list an isolated session reports, an empty one included.
Result<std::vector<Model>> discover_antigravity(const fs::path &program, const AbortCheck &check) {
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    const auto deadline = std::chrono::steady_clock::now() + SESSION_TIMEOUT;
    auto session = LX_TRY(chat::acp::start_with_saved_login(check, program, folder->path(), deadline));
    // An empty list counts as success and is cached by catalogue_for like any other, so the picker
    // may show no models, and no error, until the entry expires or a refresh replaces it.
    return session->models();
}

} // namespace

// Absent values are written as JSON null, so the three keys are present in each answer.
support::Json to_json(const Models &models) {
    Json list = Json::array();
    for (const auto &model : models.models)
        list.push_back(to_json(model));
    return Json{{"selected", models.selected ? Json(*models.selected) : Json()},
                {"models", std::move(list)},
                {"error", models.error ? Json(*models.error) : Json()}};
}

// A file that cannot be read within the limit, is malformed, has another version or holds an id
// not valid for the service reads as no choice, so a damaged file does not stop the picker from
// opening.
std::optional<std::string> read_choice(const fs::path &file, std::string_view service) {
    auto text = project::bounded_read(file, CHOICE_LIMIT);
    if (!text)
        return std::nullopt;
    auto value = support::parse_json(*text);
    if (!value || !value->is_object())
        return std::nullopt;
    const Json *version = member(*value, "version");
    const Json *selected = member(*value, "selected");
    // The integer 1 only: 1.0 and "1" are another format.
    if (!version || !version->is_number_integer() || *version != Json(1) || !selected ||
        !selected->is_string() || !valid_agent_id(service, selected->get_ref<const std::string &>()))
        return std::nullopt;
    return selected->get<std::string>();
}

// Clearing the choice writes a null selection instead of deleting the file; read_choice accepts
// only a string there and so reports no choice.
Status save_choice(const fs::path &file, std::string_view, const std::optional<std::string> &model) {
    std::string text;
    // The text is complete before the file is touched, so a failed dump leaves the former choice
    // in place.
    try {
        text = support::dump(Json{{"selected", model ? Json(*model) : Json()}, {"version", 1}});
    } catch (const std::exception &) {
        return fail("codex_model_save_failed");
    }
    if (!project::atomic_write(file, text, true))
        return fail("codex_model_save_failed");
    return {};
}

// Answers from the cache or runs the agent's discovery with the cache locked. The list is copied
// out, so callers get it without holding the lock.
Result<std::vector<Model>> catalogue_for(std::string_view service, const std::optional<std::string> &profile,
                                         const fs::path &program,
                                         const std::optional<std::string> &cursor_key, bool refresh,
                                         const connection_profiles::Scope &scope, std::string_view window) {
    // The window label is copied because the check keeps its own text, but the scope is held by
    // reference and must outlive the check.
    AbortCheck check = [&scope, label = std::string(window)] { return scope.ensure_current(label); };
    LX_TRY_VOID(check());
    // Only the presence of a Cursor key enters the cache key, not its text, so cache keys carry no
    // credential.
    const std::string key =
        std::string(service) + ":" + (cursor_key ? "true" : "false") + ":" + cache_key(profile, program);
    std::vector<Model> models;
    LX_TRY_VOID(cache::with_lock([&](cache::Map &map) -> Status {
        // A refresh skips the lookup but still stores its result over the old entry. If it fails,
        // an entry that has not expired stays and serves later calls.
        if (!refresh)
            if (auto cached = cache::find(map, key)) {
                models = std::move(*cached);
                return {};
            }
        // CliAdapter::discover_models has no case for gemini and would answer
        // codex_model_disabled, so its session is started directly.
        if (service == "gemini") {
            models = LX_TRY(discover_antigravity(program, check));
        } else {
            auto parsed = chat::Service::from_json(Json(service));
            if (!parsed || chat::adapters::Backend::of(*parsed).kind != chat::adapters::Backend::Kind::cli)
                return fail("codex_model_disabled");
            models = LX_TRY(
                chat::adapters::CliAdapter{*parsed}.discover_models(program, cursor_key, scope, window));
        }
        // The profile may have changed during discovery; checking before the store keeps such a
        // list out of the cache.
        LX_TRY_VOID(check());
        cache::store(map, key, models);
        return {};
    }));
    return models;
}

namespace {

// A picker's discovery: the Cursor credentials first (a key only when the agent is not signed in
// itself), then the catalogue.
Result<std::vector<Model>> discover(const std::string &service, const connection_profiles::Scope &scope,
                                    std::string_view window, const fs::path &program, bool refresh) {
    std::optional<std::string> key;
    if (service == "cursor")
        key = LX_TRY(chat::adapters::cursor_key(
            program, &scope, [&scope, label = std::string(window)] { return scope.ensure_current(label); }));
    return catalogue_for(service, scope.id, program, key, refresh, scope, window);
}

} // namespace

// Serves both listing and selecting. Listing returns a discovery failure inside Models, next to
// the saved choice, so the picker can still show it; selecting returns the failure as an error and
// saves nothing.
Result<Models> models_for(shell::App &app, std::string_view window, const chat::Service &service,
                          const Action &action, const std::optional<std::string> &grant_context) {
    const std::string id(service.id());
    const auto *row = chat::adapters::capabilities(id);
    if (!row || !row->modelFlag || !build_info::enabled(*row->modelFlag))
        return fail("codex_model_disabled");
    const bool select = action.kind == Action::Kind::select;
    // Refuses a malformed id before any process is started; whether the agent offers the model is
    // tested further down.
    if (select && action.model)
        LX_TRY(validate_request(id, action.model));
    auto scope = LX_TRY(connection_profiles::Scope::current(window));
    // The caller's context must equal the current one, or the call ends before any choice is read
    // or written.
    if (grant_context != scope.context)
        return fail("lanternix_profile_changed");
    // Each service has its own file in the scope's folder, for example codex-model.json.
    const fs::path file = LX_TRY(scope.app_directory()) / (id + "-model.json");
    auto saved = read_choice(file, id);

    Result<std::vector<Model>> found = std::vector<Model>{};
    // Selecting without a model clears the choice and needs no list, so it works even when the
    // agent's program is not found. In that case found stays an empty success.
    if (!select || action.model) {
        auto program = chat::adapters::Backend::of(service).executable();
        if (!program) {
            found = fail("codex_models_unavailable");
        } else {
            try {
                // Refresh counts for listing only; a selection may be checked against a cached
                // list.
                found = discover(id, scope, window, *program, !select && action.refresh);
            } catch (const std::exception &) {
                found = fail("codex_models_unavailable");
            }
        }
    }
    // Discovery can last many seconds, so the scope is checked again before anything is returned
    // or saved.
    LX_TRY_VOID(scope.ensure_current(window));
    if (!select) {
        if (found)
            return Models{saved, std::move(*found), std::nullopt};
        const std::string &code = found.error();
        // Only the three sign-in codes reach the picker unchanged. Any other, such as
        // codex_model_disabled, is reported as codex_models_unavailable.
        bool sign_in = code == "chat_cursor_sign_in_required" ||
                       code == "chat_antigravity_sign_in_required" ||
                       code == "chat_claude_code_sign_in_required";
        return Models{saved, {}, sign_in ? code : std::string("codex_models_unavailable")};
    }
    if (action.model) {
        if (!found)
            return fail("codex_models_unavailable");
        // Ids are compared exactly, so only a model in the list just obtained can be saved.
        if (std::ranges::none_of(*found, [&](const Model &m) { return m.id == *action.model; }))
            return fail("codex_model_unavailable");
    }
    LX_TRY_VOID(save_choice(file, id, action.model));
    LX_TRY_VOID(scope.ensure_current(window));
    // The calling window learns the result from the return value and the others from the event. A
    // failed emit is ignored because the choice is already saved.
    for (const auto &label : app.window_labels())
        if (label != window)
            (void)app.emit_to(label, CHANGED_EVENT, nullptr);
    return Models{action.model, action.model ? std::move(*found) : std::vector<Model>{}, std::nullopt};
}

} // namespace codex_models

namespace chat::adapters {

// Picks the discovery by service kind. The Cursor key matters to one case only, and the result is
// not cached here: catalogue_for does that.
Result<std::vector<codex_models::Model>>
CliAdapter::discover_models(const std::filesystem::path &program,
                            const std::optional<std::string> &cursor_key,
                            const connection_profiles::Scope &scope, std::string_view window) const {
    codex_models::AbortCheck check = [&scope, label = std::string(window)] {
        return scope.ensure_current(label);
    };
    switch (service.kind) {
    case chat::Service::claudeCode:
        return codex_models::discover_claude(program, check);
    case chat::Service::cursor:
        return codex_models::discover_cursor(program, cursor_key, check);
    case chat::Service::codex:
        return codex_models::discover_codex(program, check);
    default:
        return fail("codex_model_disabled");
    }
}

} // namespace chat::adapters
