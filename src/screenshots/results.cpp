// The operation "results": the run's state on the service as a results object, and the copies of
// its finished screenshots into the screenshot cache.
#include "screenshots/lanternix_api.h"
#include "screenshots/runs.h"
#include "context/build_info.h"
#include "platform/shell.h"

namespace lanternix_api {

namespace {

Result<Json> copy_results(shell::App &app, Json results, const Binding &binding,
                          const screenshot_cache::Store &store, std::uint64_t epoch, std::string_view label,
                          std::string_view test_id) {
    auto urls = binding.urls;
    for (const auto &entry : results["screenshots"])
        if (const Json *url = member(entry, "url"); url && url->is_string())
            urls[screenshot_key(entry)] = url->get<std::string>();
    if (auto table = runs().lock())
        (*table)->remember(label, test_id, binding, urls);

    auto copies = LX_TRY(screenshot_cache::copy(store, *binding.scope, epoch, results["screenshots"], urls,
                                                [](std::string_view url) { return cloud::image(url); }));
    if (auto status = finished_status(copies.entries))
        results["status"] = *status;
    results["screenshots"] = std::move(copies.entries);
    results["cache_error"] = copies.failed;
    if (copies.stored)
        screenshot_cache::Store::notify(app);
    return results;
}

} // namespace

std::string screenshot_key(const Json &entry) {
    const Json *client = member(entry, "client_id");
    const Json *mode = member(entry, "mode");
    return support::dump(client ? *client : Json()) + ":" + support::dump(mode ? *mode : Json());
}

std::optional<std::string> finished_status(const Json &screenshots) {
    std::size_t failed = 0;
    for (const auto &entry : screenshots) {
        const Json *status = member(entry, "status");
        if (!status || (*status != "complete" && *status != "failed"))
            return std::nullopt;
        failed += *status == "failed" ? 1 : 0;
    }
    if (failed == 0)
        return "completed";
    return failed == screenshots.size() ? "failed" : "partial_failure";
}

Result<Json> snapshot(const Json &reply, std::string_view test_id, const Binding &binding) {
    const Json *data = member(reply, "data");
    const Json *shots = data ? member(*data, "screenshots") : nullptr;
    if (!shots || !shots->is_array() || !binding.clients.is_array())
        return fail("lanternix_invalid_response");
    Json entries = Json::array();
    for (const auto &client : binding.clients) {
        const Json *id = member(client, "id");
        const Json *modes = member(client, "modes");
        if (!modes || !modes->is_array())
            return fail("lanternix_invalid_response");
        const Json client_id = id ? *id : Json();
        for (const auto &mode : *modes) {
            std::string status = "pending";
            Json url;
            for (const auto &shot : *shots) {
                const Json *app = member(shot, "app");
                const Json *shot_mode = member(shot, "mode");
                if (!app || !shot_mode || *app != client_id || *shot_mode != mode)
                    continue;
                if (const Json *given = member(shot, "status"); given && given->is_string()) {
                    status = given->get<std::string>();
                    if (status != "failed" && status != "pending" && status != "complete" &&
                        status != "processing")
                        return fail("lanternix_invalid_response");
                }
                const Json *shot_url = member(shot, "url");
                if (status == "complete" && shot_url && shot_url->is_string() &&
                    image_url(shot_url->get_ref<const std::string &>()))
                    url = *shot_url;
                break;
            }
            const bool linked = url.is_string();
            entries.push_back(Json{{"client_id", client_id},
                                   {"mode", mode},
                                   {"status", status},
                                   {"url", std::move(url)},
                                   {"link_status", linked ? "available" : "not_available"}});
        }
    }
    std::string status;
    if (auto finished = finished_status(entries))
        status = *finished;
    else
        status = run_clock() - binding.started > STALLED_AFTER ? "stalled" : "processing";
    const Json *meta = member(reply, "meta");
    const Json *credits = meta ? member(*meta, "credits") : nullptr;
    Json out = Json::object();
    out["test_id"] = test_id;
    out["context"] = binding.context;
    out["status"] = status;
    out["screenshots"] = std::move(entries);
    out["credits_consumed"] = binding.credits_consumed ? Json(*binding.credits_consumed) : Json();
    out["poll_after_seconds"] = 10;
    out["credits"] = credits ? *credits : Json();
    return out;
}

Result<Json> results_operation(shell::App &app, std::string_view label, project::Workspace &workspace,
                               std::string_view root, std::string_view context, const Json &arguments) {
    const Json *id = member(arguments, "test_id");
    if (!id || !id->is_string() || !uuid_text(id->get_ref<const std::string &>()))
        return fail("lanternix_invalid_request");
    const std::string test_id = id->get<std::string>();
    auto binding = [&]() -> Result<Binding> {
        auto table = runs().lock();
        if (!table)
            return fail("lanternix_unavailable");
        return (*table)->get(label, root, context, test_id);
    }();
    if (!binding)
        return fail(std::move(binding).error());
    if (binding->scope)
        LX_TRY_VOID(binding->scope->ensure_owner(label));
    std::optional<screenshot_cache::Store> store;
    std::uint64_t epoch = 0;
    if (build_info::enabled("integrations.cloud.screenshotCache.enabled")) {
        store = LX_TRY(screenshot_cache::Store::app(app));
        epoch = LX_TRY(store->epoch());
    }
    auto token = LX_TRY(binding->session.access());
    // The id reaches the path only as the run table holds it: the text the service issued.
    auto reply = LX_TRY(api_call("GET", "/screenshots/" + test_id, token));
    auto results = LX_TRY(snapshot(reply, test_id, *binding));
    if (store && binding->scope)
        results = LX_TRY(copy_results(app, std::move(results), *binding, *store, epoch, label, test_id));
    LX_TRY_VOID(verify_workspace(label, workspace, root));
    if (binding->scope)
        LX_TRY_VOID(binding->scope->ensure_owner(label));
    return results;
}

} // namespace lanternix_api
