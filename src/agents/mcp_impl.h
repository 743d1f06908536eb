#pragma once
// Internals of the local MCP server shared between its source files.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mcp {

// The body of `get_git_diff`: the patch from HEAD's tree to the working copy (through the index)
// for one checked project-relative path.
Result<std::string> git_diff(const std::filesystem::path& root, std::string_view path);

} // namespace mcp
