#pragma once
// Remembered preview values: the personalisation values a user typed for a project's preview,
// kept per project (by the exact root text) and per connected account in one small JSON file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/connection_profiles.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace preview_data {

// The window's data scope; none when no account is connected.
Result<std::optional<connection_profiles::Scope>> current(std::string_view window);

// The file work under `folder` (the values folder): a read when `field` and `value` are both
// absent, a store when both are present; answers the whole object, keys ascending.
Result<support::Json> values(const std::filesystem::path &folder, std::string_view root,
                             const std::optional<std::vector<std::string>> &field,
                             const std::optional<support::Json> &value);

// The `preview_values` command: gates, project and profile checks, then `values` under the
// process-wide storage lock with the project checked again inside it.
Result<support::Json> preview_values(project::Workspace &workspace, std::string_view window,
                                     const std::string &root,
                                     const std::optional<std::vector<std::string>> &field,
                                     const std::optional<support::Json> &value,
                                     const std::optional<std::string> &context);

} // namespace preview_data
