#pragma once
// Open Recent's files, opened as the open dialog opens files.
#include <optional>
#include <string>
#include <string_view>

#include "windows/open_items.h"

namespace open_items {

// Only a file of the recent-file history: "open_read_failed" for any other path. Reads files:
// not for the main thread.
Result<OpenSelection> open_recent_file(shell::App &app, std::string_view window,
                                       const std::optional<std::string> &root, const std::string &path);

} // namespace open_items
