#pragma once
// Finding the outside programs the core starts (xdg-open, node, the agent programs, a shell named
// without a path). Only absolute PATH entries count: an empty or relative entry would name a
// folder relative to wherever the core happens to run, which may be a project folder holding
// anything under any name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folders of PATH in order, split at colons, without the empty and relative entries; none
// when PATH is unset.
std::vector<std::filesystem::path> path_folders();

// PATH's absolute folders, then those of `after`, joined with colons: the PATH a child is given, so
// that what it starts by name is never found relative to the folder it runs in.
std::string path_value(const std::vector<std::filesystem::path> &after = {});

// The first of `names` that is a regular file (symbolic links followed) in the folders of PATH,
// then in `after` (absolute folders only): folder by folder, and within a folder name by name.
std::optional<std::filesystem::path> find_program(const std::vector<std::string_view> &names,
                                                  const std::vector<std::filesystem::path> &after = {});

} // namespace platform
