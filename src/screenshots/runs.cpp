// The API's gates, the run table, cloud_api_status and the operations clients, create and assets.
#include "screenshots/runs.h"

#include <algorithm>
#include <mutex>

#include "screenshots/gallery.h"
#include "screenshots/lanternix_api.h"
#include "cloud/tokens.h"
#include "context/build_info.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "project/project.h"

namespace lanternix_api {

namespace {
namespace lx_screenshots_runs {

constexpr std::string_view INVALID_REQUEST = "lanternix_invalid_request";
constexpr std::string_view INVALID_RESPONSE = "lanternix_invalid_response";
constexpr std::string_view DISABLED = "lanternix_api_disabled";
constexpr std::string_view UNAVAILABLE = "lanternix_unavailable";
constexpr std::string_view SELECT = "lanternix_select_clients";
// Both limits count bytes of UTF-8, not characters, and are inclusive.
constexpr std::size_t SUBJECT_LIMIT = 1024;
constexpr std::size_t HTML_LIMIT = 5'000'000;

std::unexpected<std::string> failure(std::string_view code) {
    return fail(std::string(code));
}

// Guards origin_override. api_origin returns a copy, so the lock is not held while a request runs.
std::mutex origin_mutex;
std::optional<std::string> origin_override;

std::string api_origin() {
    std::lock_guard lock(origin_mutex);
    return origin_override.value_or(std::string(API_ORIGIN));
}

// Whether the UTF-8 text holds a character that is not Unicode white space.
bool has_content(std::string_view text) {
    // Decodes just enough UTF-8 to recognise white space. The bytes E3 80 80 give U+3000, a space,
    // so the scan goes on. A sequence cut short at the end is taken as one byte, which keeps the
    // reads inside the text. Empty text has no content.
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        std::size_t length = 1;
        if (c >= 0xF0 && i + 3 < text.size()) {
            cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
                 (text[i + 3] & 0x3Fu);
            length = 4;
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            length = 3;
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            length = 2;
        }
        // U+200B, the zero-width space, lies just past the range up to U+200A and counts as
        // content.
        const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
                           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202F || cp == 0x205F || cp == 0x3000;
        if (!space)
            return true;
        i += length;
    }
    return false;
}

// Requires a string within the limit that is more than white space. The cheap length test comes
// before the scan.
Status text_argument(const Json &arguments, std::string_view name, std::size_t limit) {
    const Json *value = member(arguments, name);
    if (!value || !value->is_string() || value->get_ref<const std::string &>().size() > limit ||
        !has_content(value->get_ref<const std::string &>()))
        return failure(INVALID_REQUEST);
    return {};
}

Result<Json> clients_operation(std::string_view token, std::string_view context) {
    auto reply = LX_TRY(api_call("GET", "/apps", token));
    auto clients = LX_TRY(catalog(reply));
    const Json *meta = member(reply, "meta");
    const Json *credits = meta ? member(*meta, "credits") : nullptr;
    Json out = Json::object();
    out["clients"] = std::move(clients);
    out["context"] = context;
    out["credits"] = credits ? *credits : Json();
    return out;
}

// Asks for the hosted URLs of the fingerprints. Workspace and connection are checked again after
// the reply, so an answer that arrives after a switch is dropped.
Result<Json> assets_operation(std::string_view label, project::Workspace &workspace, std::string_view root,
                              std::string_view context, std::string_view token,
                              const std::vector<std::string> &fingerprints) {
    std::string path = "/screenshot-assets?";
    // Two fingerprints a and b give "fingerprints[]=a&fingerprints[]=b". They are inserted without
    // escaping, which holds only because fingerprint_list has admitted nothing but hex digits.
    for (std::size_t i = 0; i < fingerprints.size(); ++i)
        path += (i ? "&fingerprints[]=" : "fingerprints[]=") + fingerprints[i];
    auto reply = LX_TRY(api_call("GET", path, token));
    LX_TRY_VOID(verify_workspace(label, workspace, root));
    (void)LX_TRY(credential(label, context));
    return hosted_assets(reply, fingerprints);
}

// Starts a run and records it for the window. Whatever can be refused locally is settled before
// the POST: the arguments, the choice of clients, the cache scope, the workspace and the
// connection. After it the record is built from the reply, so that the results operation can find
// the run by its id.
Result<Json> create_operation(shell::App &app, std::string_view label, project::Workspace &workspace,
                              std::string_view root, std::string_view context, const Json &arguments,
                              const cloud::ApiSession &session, std::string_view token) {
    // The catalogue is loaded anew for each run, so the clients are checked against what the
    // service offers now.
    auto catalogue = LX_TRY(api_call("GET", "/apps", token));
    LX_TRY_VOID(text_argument(arguments, "subject", SUBJECT_LIMIT));
    LX_TRY_VOID(text_argument(arguments, "html", HTML_LIMIT));
    const Json *clients = member(arguments, "clients");
    auto selection = LX_TRY(selected_apps(clients ? *clients : Json(), catalogue));
    // Captured before the POST, so a failure here stops the operation while no run has been
    // started.
    std::optional<screenshot_cache::Scope> scope;
    if (build_info::enabled("integrations.cloud.screenshotCache.enabled"))
        scope = LX_TRY(screenshot_cache::Scope::capture(label, context));

    // The same two checks stand on both sides of session.access(), so a workspace or connection
    // that changes during that call is noticed before the POST.
    LX_TRY_VOID(verify_workspace(label, workspace, root));
    (void)LX_TRY(credential(label, context));
    // The POST uses a token requested just before it, not the one that loaded the catalogue.
    auto fresh = LX_TRY(session.access());
    LX_TRY_VOID(verify_workspace(label, workspace, root));
    (void)LX_TRY(credential(label, context));

    // Members in ascending order of their names.
    Json body = Json::object();
    // Copied, not moved: selection is read again below for the run's record.
    body["apps"] = selection;
    if (const Json *references = member(arguments, "asset_references"))
        body["asset_references"] = *references;
    // Both members are known to be present strings, as text_argument has returned an error
    // otherwise.
    body["html"] = arguments["html"];
    body["subject"] = arguments["subject"];
    auto reply = LX_TRY(api_call("POST", "/screenshots", fresh, body));

    // From here on the run may exist on the service: every failure says so, and nothing retries.
    const Json *meta = member(reply, "meta");
    const Json *uuid = meta ? member(*meta, "uuid") : nullptr;
    // The form is checked here because the results operation later puts this id into a request
    // path.
    if (!uuid || !uuid->is_string() || !uuid_text(uuid->get_ref<const std::string &>()))
        return fail("lanternix_start_uncertain");
    const std::string test_id = uuid->get<std::string>();
    const Json *credits = meta ? member(*meta, "credits") : nullptr;
    const Json *consumed = credits ? member(*credits, "consumed") : nullptr;

    // Turns the object keyed by id into the array snapshot reads: {"app1": {"modes": ["dark"]}}
    // becomes [{"id": "app1", "modes": ["dark"]}].
    Json chosen = Json::array();
    for (const auto &[id, value] : selection.items())
        chosen.push_back(Json{{"id", id}, {"modes", value["modes"]}});
    Binding binding{consumed && consumed->is_number_unsigned() ? std::optional(consumed->get<std::uint64_t>())
                                                               : std::nullopt,
                    std::string(root),
                    std::string(context),
                    session,
                    std::move(chosen),
                    run_clock(),
                    std::move(scope),
                    {}};
    // A made-up reply without screenshots lets snapshot build the first answer, in which each
    // chosen client and mode is "pending". The real meta is passed on for the credits.
    Json first = Json::object();
    first["data"] = Json{{"screenshots", Json::array()}};
    first["meta"] = meta ? *meta : Json();
    auto results = LX_TRY(snapshot(first, test_id, binding));

    auto table = runs().lock();
    if (!table)
        return failure(UNAVAILABLE);
    // A window may have closed during the requests, and its clean-up may already be over. It gets
    // no record then, as nothing could use one.
    if (app.has_window(label))
        (*table)->insert(std::string(label), test_id, std::move(binding));
    return results;
}

} // namespace lx_screenshots_runs
} // namespace

Result<Json> api_call(std::string_view method, std::string_view path, std::string_view token,
                      const std::optional<Json> &body) {
    using lx_screenshots_runs::api_origin;
    return request_at(api_origin(), method, path, token, body);
}

// ---- Run references and the run table

Result<Binding> Runs::get(std::string_view label, std::string_view root, std::string_view context,
                          std::string_view test_id) const {
    // A run of another root or context gives the same error as an unknown one. The record is
    // returned as a copy, so the caller can let go of the table.
    auto it = records_.find({std::string(label), std::string(test_id)});
    if (it == records_.end() || it->second.root != root || it->second.context != context)
        return fail("lanternix_run_unavailable");
    return it->second;
}

// Makes room first: once the window holds RUNS_PER_WINDOW runs, its earliest-started one is
// dropped. Runs of other windows are neither counted nor removed.
void Runs::insert(std::string label, std::string test_id, Binding binding) {
    auto oldest = records_.end();
    std::size_t count = 0;
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->first.first != label)
            continue;
        ++count;
        if (oldest == records_.end() || it->second.started < oldest->second.started)
            oldest = it;
    }
    if (count >= RUNS_PER_WINDOW && oldest != records_.end())
        records_.erase(oldest);
    records_.insert_or_assign({std::move(label), std::move(test_id)}, std::move(binding));
}

// Replaces the whole map of links, so the caller passes old and new ones merged. Nothing happens
// if the record has meanwhile gone or belongs to another root or context.
void Runs::remember(std::string_view label, std::string_view test_id, const Binding &from,
                    std::map<std::string, std::string> urls) {
    auto it = records_.find({std::string(label), std::string(test_id)});
    if (it != records_.end() && it->second.root == from.root && it->second.context == from.context)
        it->second.urls = std::move(urls);
}

void Runs::close_window(std::string_view label) {
    std::erase_if(records_, [&](const auto &entry) { return entry.first.first == label; });
}

// One table for all windows, built on first use; the label in each key keeps their runs apart.
support::Guarded<Runs> &runs() {
    static support::Guarded<Runs> table;
    return table;
}

void close_window(std::string_view label) {
    if (auto table = runs().lock())
        (*table)->close_window(label);
}

// ---- Gates and checks

Status require_operation(std::string_view operation) {
    using lx_screenshots_runs::DISABLED, lx_screenshots_runs::failure;
    // Only listed names pass, as the name becomes part of a switch key below. An unknown name
    // gives the same error as one switched off.
    static constexpr std::string_view OPERATIONS[] = {"status", "create", "assets", "clients", "results"};
    if (std::ranges::find(OPERATIONS, operation) == std::end(OPERATIONS) ||
        (operation == "assets" && !build_info::enabled("integrations.cloud.screenshotAssetReuse")))
        return failure(DISABLED);
    for (auto key :
         {"integrations.cloud.screenshots", "integrations.cloud.api.enabled", "integrations.cloud.api.oauth"})
        if (!build_info::enabled(key))
            return failure(DISABLED);
    // "create" needs "integrations.cloud.api.create" on top of the three general switches.
    // "status" has no switch of its own here.
    if (operation != "status" && !build_info::enabled("integrations.cloud.api." + std::string(operation)))
        return failure(DISABLED);
    return {};
}

// Fails when the window has no folder open or a different one. The lock is released on return, so
// the answer holds only for that moment; operations therefore ask again after slow steps.
Status verify_workspace(std::string_view label, project::Workspace &workspace, std::string_view root) {
    auto window = LX_TRY(workspace.lock(label));
    if (!*window || !project::same_path(**window, std::filesystem::path(root)))
        return fail("lanternix_workspace_changed");
    return {};
}

// Splits the context made by cloud_api_status: "oauth:abc" passes "abc" on with the window's
// label. Some callers discard the session and use the call only to confirm that the connection is
// unchanged.
Result<cloud::ApiSession> credential(std::string_view label, std::string_view context) {
    constexpr std::string_view OAUTH = "oauth:";
    if (!context.starts_with(OAUTH))
        return fail("lanternix_connection_changed");
    return cloud::capture_api_session(label, context.substr(OAUTH.size()));
}

Result<Json> cloud_api_status(std::string_view label, project::Workspace &workspace, std::string_view root) {
    LX_TRY_VOID(require_operation("status"));
    LX_TRY_VOID(verify_workspace(label, workspace, root));
    auto context = LX_TRY(cloud::api_context(label));
    Json out = Json::object();
    // Having no connection is a normal answer, not an error: connected is false and context null.
    out["connected"] = context.has_value();
    out["context"] = context ? Json("oauth:" + *context) : Json();
    return out;
}

// ---- The command

Result<Json> cloud_api_request(shell::App &app, std::string_view label, project::Workspace &workspace,
                               std::string_view root, std::string_view operation, std::string_view context,
                               const Json &arguments) {
    using lx_screenshots_runs::DISABLED, lx_screenshots_runs::INVALID_REQUEST,
        lx_screenshots_runs::assets_operation, lx_screenshots_runs::clients_operation,
        lx_screenshots_runs::create_operation, lx_screenshots_runs::failure;
    // "status" is refused here although require_operation knows it: cloud_api_status answers it.
    if (operation != "clients" && operation != "create" && operation != "assets" && operation != "results")
        return failure(INVALID_REQUEST);
    // Switches, workspace and arguments are checked in this order, before a token is requested.
    LX_TRY_VOID(require_operation(operation));
    LX_TRY_VOID(verify_workspace(label, workspace, root));
    if (!arguments.is_object())
        return failure(INVALID_REQUEST);
    std::vector<std::string> fingerprints;
    if (operation == "assets") {
        const Json *list = member(arguments, "fingerprints");
        // A missing list is passed as null, which fingerprint_list refuses like any other value
        // that is not an array.
        fingerprints = LX_TRY(fingerprint_list(list ? *list : Json()));
    }
    if (operation == "create") {
        // References are optional, but when present they need the same switch as the assets
        // operation. The checked list is discarded, since create_operation sends the original
        // member.
        if (const Json *references = member(arguments, "asset_references")) {
            if (!build_info::enabled("integrations.cloud.screenshotAssetReuse"))
                return failure(DISABLED);
            (void)LX_TRY(fingerprint_list(*references));
        }
    }
    // Branches off before the credential: results uses the session stored with the run, not one
    // captured now.
    if (operation == "results")
        return results_operation(app, label, workspace, root, context, arguments);
    // Shared by the three remaining operations; only create asks the session for a second token.
    auto session = LX_TRY(credential(label, context));
    auto token = LX_TRY(session.access());
    if (operation == "clients")
        return clients_operation(token, context);
    if (operation == "assets")
        return assets_operation(label, workspace, root, context, token, fingerprints);
    return create_operation(app, label, workspace, root, context, arguments, session, token);
}

namespace testing {

void set_api_origin(std::optional<std::string> origin) {
    using lx_screenshots_runs::origin_mutex, lx_screenshots_runs::origin_override;
    std::lock_guard lock(origin_mutex);
    origin_override = std::move(origin);
}

} // namespace testing

} // namespace lanternix_api
