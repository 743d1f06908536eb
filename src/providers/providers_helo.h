#pragma once
// The Helo workspace: Helo templates mirrored as project files.
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace providers::helo {

// One link per Helo template of the connection mirrored in the project (import records and
// upload states). Only reads.
Result<std::vector<support::Json>> sync_links(const std::filesystem::path &root, std::string_view connection);

} // namespace providers::helo
