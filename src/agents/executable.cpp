#include <filesystem>
#include <mutex>
#include <system_error>

#include "agents/agent.h"
#include "chat/connections.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CHOOSE = "Choose an installed Codex executable";
constexpr std::string_view NO_VERSION = "The selected executable did not report a Codex CLI version";
// The saved choice is one path: anything longer is not ours and is passed over like a missing file.
constexpr std::uint64_t SAVED_PATH_LIMIT = 4096;
// A genuine version line is short; a program that keeps writing is not the Codex CLI.
constexpr std::size_t PROBE_OUTPUT_LIMIT = 64 * 1024;

std::mutex overrides_mutex;
std::optional<std::vector<fs::path>> locations_override;
std::optional<std::chrono::milliseconds> deadline_override;

std::vector<fs::path> known_locations() {
    std::lock_guard lock(overrides_mutex);
    if (locations_override)
        return *locations_override;
    return {"/opt/homebrew/bin/codex", "/usr/local/bin/codex",
            "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"};
}

std::chrono::milliseconds probe_deadline() {
    std::lock_guard lock(overrides_mutex);
    return deadline_override.value_or(std::chrono::seconds(10));
}

bool regular(const fs::path &path) {
    std::error_code error;
    return path.is_absolute() && fs::is_regular_file(path, error);
}

bool version_line(std::string_view text) {
    return text.size() >= 10 && text.size() <= 120 && text.starts_with("codex-cli ");
}

// Runs `program --version` in a group of its own, with standard error discarded, under the time
// and output bounds; whatever it started is killed with it.
Result<std::string> probe(const std::string &program) {
    platform::process::Options options{
        .program = program,
        .args = {program, "--version"},
        .environment = platform::process::current_environment(),
        .out = platform::process::Stdio::pipe(),
    };
    auto run =
        platform::process::run(options, {.deadline = probe_deadline(), .output_cap = PROBE_OUTPUT_LIMIT});
    if (!run)
        return fail("Could not start Codex");
    if (run->end != platform::process::Captured::End::exited || !run->exit.success())
        return fail(std::string(NO_VERSION));
    std::string text(support::trim_unicode(support::lossy_utf8(run->out)));
    if (!version_line(text))
        return fail(std::string(NO_VERSION));
    return text;
}

} // namespace

Result<std::string> executable() {
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail("Agent settings are unavailable");
    // The whole file is the path, untrimmed: a saved path with a line break names no file.
    if (auto saved = project::bounded_read(*data / "codex-path", SAVED_PATH_LIMIT);
        saved && regular(fs::path(*saved)))
        return std::move(*saved);
    for (const auto &known : known_locations())
        if (regular(known))
            return known.string();
    return fail(std::string(CHOOSE));
}

Result<std::string> agent_path(shell::App &app, const std::optional<std::string> &path) {
    std::string candidate;
    if (path) {
        fs::path chosen(*path);
        if (!regular(chosen) || chosen.filename() != "codex")
            return fail(std::string(CHOOSE));
        candidate = *path;
    } else {
        candidate = LX_TRY(executable());
    }
    std::string version;
    try {
        version = LX_TRY(probe(candidate));
    } catch (const std::exception &) {
        return fail("Could not check the agent");
    }
    if (path) {
        auto data = platform::app_data_dir(context::IDENTIFIER);
        if (!data)
            return fail("Agent settings are unavailable");
        LX_TRY_VOID(project::atomic_write(*data / "codex-path", support::lossy_utf8(*path), true));
        (void)app.emit_all(chat::CONNECTIONS_CHANGED, nullptr);
    }
    return version;
}

namespace testing {
void set_known_locations(std::optional<std::vector<fs::path>> locations) {
    std::lock_guard lock(overrides_mutex);
    locations_override = std::move(locations);
}
void set_probe_deadline(std::optional<std::chrono::milliseconds> deadline) {
    std::lock_guard lock(overrides_mutex);
    deadline_override = deadline;
}
} // namespace testing

} // namespace agent
