#pragma once
// The local MCP server: `lanternix --mcp <project folder>` serves one project folder to an outside
// AI client over standard input and output, newline-delimited JSON-RPC 2.0, with three read-only
// tools (the editable e-mail sources, the text of one, the git diff of one). Every request is
// answered from the root and the request alone; nothing is cached and nothing is written to disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace mcp {

// One input line may hold at most this many bytes, its line feed included.
inline constexpr std::size_t LINE_LIMIT = 131'072;
// A tool's text may hold at most this many bytes.
inline constexpr std::size_t OUTPUT_LIMIT = 262'144;

// The process role, with the command-line arguments after "--mcp": serves the project folder
// named first until standard input ends (success), or answers the start or input/output failure
// that ends it; the caller prints that text and exits with status 1. From the start, standard
// output carries reply lines only: anything else the process prints there goes to standard error.
Status launch(const std::vector<std::string>& args);

// The same over the given descriptors: success at the end of input, else the error text.
Status serve(const std::vector<std::string>& args, int input, int output);

// The reply to one input line (its line feed may be included), compact JSON without the line
// feed; none for a notification or a value that is not a request.
std::optional<std::string> reply_line(const std::filesystem::path& root, std::string_view line);

// The reply to one parsed request; none for a notification or a value that is not a request.
// Objects list their members in ascending byte order of their keys.
std::optional<nlohmann::json> reply(const std::filesystem::path& root, const nlohmann::json& request);

// The input schema shared by the two path tools.
nlohmann::json tools();

// Runs one tool by name on a path already checked (empty for `list_project_files`): its text or
// its failure text.
Result<std::string> tool(const std::filesystem::path& root, std::string_view name, std::string_view path);

// The path rule for tool arguments and listed files: "/"-separated non-empty pieces, none
// beginning with ".", ending in .html, .htm, .mjml or .css in any ASCII letter case.
bool allowed(std::string_view path);

} // namespace mcp
