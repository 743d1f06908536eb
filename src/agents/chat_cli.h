#pragma once
// Finding the agent command-line programs the user installed (Claude Code, the Antigravity CLI, the
// Cursor agent, the Codex CLI) and what the chat shows of them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace chat::cli {

// Only claudeCode, gemini and cursor may run, with their feature keys on: "chat_disabled".
Status require(std::string_view service);

// The first regular file of the service's program names in the folders of PATH (absolute ones),
// then ~/.local/bin, ~/.npm-global/bin, ~/.bun/bin, /opt/homebrew/bin and /usr/local/bin:
// "chat_cli_missing" when none exists.
Result<std::filesystem::path> executable(std::string_view service);

// The connection status of an agent program. Only the program search is made here: a missing
// program is {"connected": false, "executable": false}; a found one cannot be asked about its
// sign-in in this build and answers "chat_cli_failed".
Result<support::Json> status(std::string_view service);

namespace testing {
// Replaces the two fixed folders searched last, /opt/homebrew/bin and /usr/local/bin (none: those
// again), so a search never depends on what the machine holds there.
void set_fixed_folders(std::optional<std::vector<std::filesystem::path>> folders);
} // namespace testing

} // namespace chat::cli

namespace chat {
// The Cursor agent program: "chat_cursor_missing" when it is not installed.
Result<std::filesystem::path> cursor_binary();
} // namespace chat
