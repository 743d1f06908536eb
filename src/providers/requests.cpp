/*
 * Captures the account scope, data directory and project root of a window, checks later that they
 * still hold, and sends template API calls. A context is made first, and its checks compare the
 * captured values with freshly read ones. The path and request functions do not use the context,
 * so a caller has to run the checks around them.
 */
#include "requests.h"

#include "project/project.h"
#include "providers/adapters.h"
#include "providers/http.h"
#include "providers/registry.h"
#include "providers/wire.h"

namespace providers::requests {

namespace {

namespace fs = std::filesystem;

// Paths compare component by component, so "/a/b" and "/a//b" name the same project.
bool same_root(const std::optional<fs::path> &a, const std::optional<fs::path> &b) {
    // Two windows without a project match; a project opened or closed since the capture counts as
    // a change.
    if (!a || !b)
        return !a && !b;
    return std::equal(a->begin(), a->end(), b->begin(), b->end());
}

Result<std::optional<fs::path>> window_root(project::Workspace &workspace, std::string_view window) {
    // The root is copied out, so the workspace entry is held only for this function.
    auto entry = LX_TRY(workspace.lock(window));
    return *entry;
}

} // namespace

Result<RequestContext> RequestContext::make(std::string_view window, project::Workspace &workspace) {
    RequestContext out;
    out.scope_ = LX_TRY(connection_profiles::Scope::current(window));
    out.directory_ = LX_TRY(out.scope_.app_directory());
    out.root_ = LX_TRY(window_root(workspace, window));
    out.window_ = std::string(window);
    // Kept as a bare pointer: the workspace must outlive the context.
    out.workspace_ = &workspace;
    return out;
}

Status RequestContext::workspace_current() const {
    // The account is checked before the project, so when both changed the caller gets the
    // account's error.
    LX_TRY_VOID(scope_.ensure_current(window_));
    auto now = LX_TRY(window_root(*workspace_, window_));
    if (!same_root(now, root_))
        return fail("wrong_workspace");
    return {};
}

Status RequestContext::current(const Connection &connection, std::string_view operation) const {
    LX_TRY_VOID(workspace_current());
    LX_TRY_VOID(provider_registry::require_with(connection.provider, operation));
    // The connections are loaded again on each call, so one deleted meanwhile is noticed. A saved
    // entry with the same id but another region does not match.
    for (const auto &saved : LX_TRY(load(directory_)))
        if (saved.id == connection.id && saved.provider == connection.provider &&
            saved.region == connection.region)
            return {};
    return fail("account_missing");
}

} // namespace providers::requests

namespace providers {

Result<std::string> detail_path(std::string_view provider, std::string_view resource) {
    // The allowed characters leave out "/", "?", "%" and ".", so the id stays a single path
    // segment: "a/b" is refused.
    if (resource.empty() || resource.size() > 128 ||
        resource.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
            std::string_view::npos)
        return fail("Invalid provider resource ID");
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    return std::string(record->list_path) + "/" + std::string(resource);
}

Result<support::Json> request(const Connection &connection, std::string_view key, std::string_view method,
                              std::string_view path,
                              const std::vector<std::pair<std::string, std::string>> &query,
                              const std::optional<support::Json> &body) {
    // The provider gate comes first, so a refused provider gets no client and no request is built.
    LX_TRY_VOID(allow_provider(connection.provider));
    auto client = LX_TRY(provider_http::client());
    const auto *adapter = LX_TRY(provider_adapters::get(connection.provider));
    auto built = LX_TRY(adapter->request(client, connection.region, key, method, path, body));
    built.add_query(query);
    auto reply = LX_TRY(provider_http::send_json(std::move(built), false));
    return std::move(reply.body);
}

} // namespace providers
