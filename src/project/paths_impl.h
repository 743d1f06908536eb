#pragma once
// Path helpers shared by the files of the project module; not part of its interface.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace project {

// A path's components as compared for equality: repeated and trailing separators and "." after
// the first component are not components.
std::vector<std::string> components(const std::filesystem::path &path);

// The last component, if it is a name: none for a root or a path ending in "." or "..".
std::optional<std::string> file_name(const std::filesystem::path &path);

} // namespace project
