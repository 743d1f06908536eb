#pragma once
// E-mail frameworks of a project (React Email, Maizzle, Astro), found in its package.json.
#include <filesystem>
#include <string_view>
#include <vector>

namespace frameworks {

enum class Framework { react_email, maizzle, astro };

// "react_email", "maizzle" or "astro".
std::string_view name(Framework framework);

// The frameworks whose feature is on and whose packages the root's package.json lists in any of
// its dependency maps, each once, in the order above. A missing, unreadable or invalid
// package.json lists none. Never fails.
std::vector<Framework> detect_with(const std::filesystem::path &root);

} // namespace frameworks
