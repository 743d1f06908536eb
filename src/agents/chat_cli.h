#pragma once
// Finding the agent command-line programs the user installed (Claude Code, the Antigravity CLI, the
// Cursor agent, the Codex CLI) and what the chat shows of them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/context.h"
#include "chat/services.h"
#include "platform/process.h"
#include "support/json.h"
#include "support/result.h"

namespace chat::cli {

// Only claudeCode, gemini and cursor may run, with their feature keys on: "chat_disabled".
Status require(std::string_view service);

// The first regular file of the service's program names in the folders of PATH (absolute ones),
// then ~/.local/bin, ~/.npm-global/bin, ~/.bun/bin, /opt/homebrew/bin and /usr/local/bin:
// "chat_cli_missing" when none exists.
Result<std::filesystem::path> executable(std::string_view service);

// The connection status of an agent program: {"connected": false, "executable": false} when it is
// missing; otherwise {"connected", "executable": true, "authentication": "cli", "reason"}, the
// reason from the sign-in probe (Claude Code, Cursor, which needs its sign-in feature on) or, for
// the Antigravity CLI, "update_required" below version 1.5.20 and else whether an isolated session
// comes up ("sign_in_required", "unavailable").
Result<support::Json> status(std::string_view service);

// A sign-in probe's outcome: no reason when signed in, else "sign_in_required" or "unavailable".
struct Probe {
    std::optional<std::string> reason;
};
// Runs the agent's own status command (Claude Code or Cursor) in a private folder, within 5 seconds
// and 16,000 bytes; a run that fails to finish is "unavailable".
Result<Probe> probe_login(std::string_view service, const std::filesystem::path &program);

// Succeeds while the turn may go on (window open, project unchanged, profile current); otherwise
// the turn's error code. Run before a child starts and in every pass while it runs.
using TurnCheck = std::function<Status()>;

// A prepared child of `program` working in `folder`: an empty environment but for HOME, USER,
// LOGNAME, TMPDIR, XDG_CONFIG_HOME, CLAUDE_CONFIG_DIR, CURSOR_CONFIG_DIR and GOOGLE_CLOUD_PROJECT,
// _LOCATION and _QUOTA_PROJECT of ours when set, PATH extended by the usual program folders,
// NO_COLOR=1 and CI=1; standard streams on the null device.
platform::process::Options command(const std::filesystem::path &program, const std::filesystem::path &folder);
// `command` with Claude Code's fixed arguments and the answer schema.
platform::process::Options claude_command(const std::filesystem::path &program,
                                          const std::filesystem::path &folder);
// `command` with the Antigravity CLI's state folders inside `folder` and its updates off.
platform::process::Options antigravity_command(const std::filesystem::path &program,
                                               const std::filesystem::path &folder);

// Links `link` to a saved login file when that file is, by its own metadata, a regular file of
// the effective user with no group or other permission bits; false otherwise.
bool link_private_login(const std::filesystem::path &saved, const std::filesystem::path &link);

// How a collected child ended: exited with status 0, and what it printed.
struct Collected {
    bool success = false;
    std::string output;
};

// Runs a prepared child in `folder` with its standard output in "output.json" and standard error in
// "diagnostics.txt", polling both against their limits (`limit`, 64,000 bytes) and the deadline.
// "chat_cli_failed", "chat_timeout" or "chat_invalid_response"; on every error the child's whole
// process group is killed and the child reaped.
Result<Collected> collect(platform::process::Options child, const std::filesystem::path &folder,
                          std::chrono::milliseconds timeout, std::uint64_t limit);
// As collect, with `check` run in every pass (its error stops the run).
Result<Collected> collect_checked(platform::process::Options child, const std::filesystem::path &folder,
                                  std::chrono::milliseconds timeout, std::uint64_t limit,
                                  const TurnCheck &check);
// As collect, within 150 seconds and with `check` run in every pass (its error stops the run).
Result<Collected> collect_current(platform::process::Options child, const std::filesystem::path &folder,
                                  std::uint64_t limit, const TurnCheck &check);

// The lines of an agent's output, split at line feeds, each without a carriage return before its
// line feed; a final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> output_lines(std::string_view output);

// The answer text in one result of an agent (Claude Code's result event, Cursor's JSON output).
Result<std::string> answer(std::string_view service, std::string_view text);
// Whether a result reports that the model's context window was exceeded.
bool result_context_limit(const support::Json &value);

// The inputs of one turn on a local agent.
struct AgentTurn {
    chat::Service service;
    std::filesystem::path program;
    std::optional<std::string> key; // Cursor's API key, when one is used
    std::string prompt;
    std::vector<chat_context::AssistantImage> images;
    std::optional<std::string> model; // already checked against the service's picker
    TurnCheck check;
};

// One turn on Claude Code in a private work folder: the answer text or the turn's error code.
Result<std::string> claude_turn(const AgentTurn &turn);

// The Cursor agent prepared in `folder`: a private home ("home", its ".cursor" holding a
// configuration that denies every tool) and the work folder's own ".cursor/cli.json" with the same
// denials; `command`'s environment with HOME, CURSOR_CONFIG_DIR and XDG_CONFIG_HOME inside the
// private home, and "--disable-auto-update". With a key the agent gets it in its environment and
// keeps credentials in memory; without one the user's own login is linked when it is private.
Result<platform::process::Options> cursor_command(const std::filesystem::path &program,
                                                  const std::filesystem::path &folder,
                                                  const std::optional<std::string> &key);
// `cursor_command` for the agent client protocol: ask mode, the sandbox on, `folder` as the
// workspace, the model when one is chosen, then "acp".
Result<platform::process::Options> cursor_protocol_command(const std::filesystem::path &program,
                                                           const std::filesystem::path &folder,
                                                           const std::optional<std::string> &key,
                                                           const std::optional<std::string> &model);
// One turn on the Cursor agent: print mode without images and model, the agent client protocol
// otherwise.
Result<std::string> cursor_turn(const AgentTurn &turn);

namespace testing {
// The polling of collect: the pause between passes, collect_current's time-out and the clock.
struct Timing {
    std::chrono::milliseconds slice{40};
    std::chrono::milliseconds current_timeout{150'000};
    std::function<std::chrono::steady_clock::time_point()> now; // none: the steady clock
};
// Replaces the timing (none: the built-in one again).
void set_timing(std::optional<Timing> timing);

// Replaces the two fixed folders searched last, /opt/homebrew/bin and /usr/local/bin (none: those
// again), so a search never depends on what the machine holds there.
void set_fixed_folders(std::optional<std::vector<std::filesystem::path>> folders);
} // namespace testing

} // namespace chat::cli

namespace chat {
// One turn on the Codex CLI in exec mode, in a private work folder: the answer it wrote, or the
// turn's error code. As the other agents' turns, the run stops (its whole group killed) when the
// turn check fails: a closed window does not leave Codex working to its deadline.
Result<std::string> codex_request(const std::filesystem::path &program, std::string_view prompt,
                                  const std::vector<chat_context::AssistantImage> &images,
                                  const std::optional<std::string> &model, const cli::TurnCheck &check);

// The Cursor agent program: "chat_cursor_missing" when it is not installed.
Result<std::filesystem::path> cursor_binary();
} // namespace chat
