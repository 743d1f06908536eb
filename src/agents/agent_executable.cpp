/*
 * Finds the Codex program to run and returns its path: first the one saved in the app data folder,
 * then a few fixed install locations, and the first that passes the check wins.
 */
#include <filesystem>
#include <system_error>

#include "agents/agent.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "project/project.h"

namespace agent {

Result<std::string> executable() {
    namespace fs = std::filesystem;
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail("Agent settings are unavailable");
    // With an error_code, a missing or unreadable path counts as false instead of throwing.
    auto regular = [](const fs::path &path) {
        std::error_code error;
        return path.is_absolute() && fs::is_regular_file(path, error);
    };
    // The whole file is the path, untrimmed: a saved path with a line break names no file.
    if (auto saved = project::bounded_read(*data / "codex-path", 4096); saved && regular(fs::path(*saved)))
        return std::move(*saved);
    // A saved path that fails the check falls through to here.
    for (const char *known :
         {"/opt/homebrew/bin/codex", "/usr/local/bin/codex",
          "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"})
        if (regular(known))
            return std::string(known);
    return fail("Choose an installed Codex executable");
}

} // namespace agent
