// The operation "results": the run's state on the service as a results object, and the copies of
// its finished screenshots into the screenshot cache.
#include "screenshots/lanternix_api.h"
#include "screenshots/runs.h"
#include "context/build_info.h"
#include "platform/shell.h"

namespace lanternix_api {

namespace {

// Adds this reply's links to those remembered for the run, copies the finished screenshots into
// the cache and replaces the entries by what the copy returned.
Result<Json> copy_results(shell::App &app, Json results, const Binding &binding,
                          const screenshot_cache::Store &store, std::uint64_t epoch, std::string_view label,
                          std::string_view test_id) {
    // Starts from the remembered links, so one that an earlier reply gave is still there when this
    // reply has none. A newer link for the same key replaces the old one.
    auto urls = binding.urls;
    for (const auto &entry : results["screenshots"])
        if (const Json *url = member(entry, "url"); url && url->is_string())
            urls[screenshot_key(entry)] = url->get<std::string>();
    // Done before the copy, so the links are kept even if copying fails. The lock ends with this
    // statement and is not held during the downloads.
    if (auto table = runs().lock())
        (*table)->remember(label, test_id, binding, urls);

    auto copies = LX_TRY(screenshot_cache::copy(store, *binding.scope, epoch, results["screenshots"], urls,
                                                [](std::string_view url) { return cloud::image(url); }));
    // Computed again from the copied entries. If they are not all finished, the status from
    // snapshot stays.
    if (auto status = finished_status(copies.entries))
        results["status"] = *status;
    results["screenshots"] = std::move(copies.entries);
    results["cache_error"] = copies.failed;
    if (copies.stored)
        screenshot_cache::Store::notify(app);
    return results;
}

} // namespace

Result<Json> results_operation(shell::App &app, std::string_view label, project::Workspace &workspace,
                               std::string_view root, std::string_view context, const Json &arguments) {
    const Json *id = member(arguments, "test_id");
    if (!id || !id->is_string() || !uuid_text(id->get_ref<const std::string &>()))
        return fail("lanternix_invalid_request");
    const std::string test_id = id->get<std::string>();
    // The lambda returns a copy of the record and releases the table before any request is made.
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
        // Read before the request and handed to the copy afterwards.
        epoch = LX_TRY(store->epoch());
    }
    auto token = LX_TRY(binding->session.access());
    // The id reaches the path only as the run table holds it: the text the service issued.
    auto reply = LX_TRY(api_call("GET", "/screenshots/" + test_id, token));
    auto results = LX_TRY(snapshot(reply, test_id, *binding));
    // Without a store or a scope the service's links are returned as they are, and none are
    // remembered.
    if (store && binding->scope)
        results = LX_TRY(copy_results(app, std::move(results), *binding, *store, epoch, label, test_id));
    // The request and downloads take time, so workspace and owner are checked again: results for a
    // folder no longer open are not returned.
    LX_TRY_VOID(verify_workspace(label, workspace, root));
    if (binding->scope)
        LX_TRY_VOID(binding->scope->ensure_owner(label));
    return results;
}

} // namespace lanternix_api
