#pragma once
// The shared call path of the template backend: the context a provider command captures at its
// start, the checks that the world it captured still holds, the wrapper that runs them around a
// remote call, the API path of a remote template, and the one function every template-provider
// call goes through. No lock of this module is held across a remote call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/connection_profiles.h"
#include "providers/connections.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace providers::requests {

// Made once per command call for the calling window.
class RequestContext {
public:
    // "lanternix_profile_required", "storage_unavailable", "Workspace is unavailable".
    static Result<RequestContext> make(std::string_view window, project::Workspace &workspace);

    // Same account ("lanternix_profile_changed") and the same project in the window
    // ("wrong_workspace") as when the context was made.
    Status workspace_current() const;
    // workspace_current, the operation's registry gate, and the connection still saved with the
    // same id, provider and region ("account_missing"; a rename does not matter).
    Status current(const Connection &connection, std::string_view operation) const;

    const std::string &window() const { return window_; }
    const std::filesystem::path &directory() const { return directory_; }
    const connection_profiles::Scope &scope() const { return scope_; }
    const std::optional<std::filesystem::path> &root() const { return root_; }

private:
    std::string window_;
    project::Workspace *workspace_ = nullptr;
    std::filesystem::path directory_;
    connection_profiles::Scope scope_;
    std::optional<std::filesystem::path> root_;
};

// Runs `before`, then the call, then `after` whatever the call gave: a guard's error wins, so a
// reply is never delivered for an account, project or connection that changed meanwhile.
template <class Call, class Guard>
auto checked(Call &&call, Guard &&before, Guard &&after) -> decltype(call()) {
    if (auto ok = before(); !ok)
        return std::unexpected(std::move(ok).error());
    auto outcome = call();
    if (auto ok = after(); !ok)
        return std::unexpected(std::move(ok).error());
    return outcome;
}

} // namespace providers::requests

namespace providers {

// The list path of the provider's template adapter, "/" and the id. The id must be 1 to 128 ASCII
// letters, digits, "_" or "-" ("Invalid provider resource ID", checked first); "unknown_provider";
// "operation_disabled" for a draft provider.
Result<std::string> detail_path(std::string_view provider, std::string_view resource);

// One template-provider API call: the connection's adapter builds it (region, key header, JSON
// body), the query pairs are appended in order, and provider_http sends it; the reply's JSON or
// that layer's code. Blocks: call it from the blocking pool.
Result<support::Json> request(const Connection &connection, std::string_view key, std::string_view method,
                              std::string_view path,
                              const std::vector<std::pair<std::string, std::string>> &query,
                              const std::optional<support::Json> &body);

} // namespace providers
