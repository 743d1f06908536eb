// How every agent child runs: a cleared environment with an allow-list, a private work folder, its
// output in files polled against size limits, a deadline, and a kill of its whole process group.
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "agents/chat_cli.h"
#include "platform/program_lookup.h"
#include "project/project.h"
#include "support/utf8.h"

namespace chat::cli {
namespace {

namespace fs = std::filesystem;
using platform::process::Child;
using platform::process::Options;
using platform::process::Stdio;

// Standard error is never read; it is only kept from growing without bound.
constexpr std::uintmax_t DIAGNOSTICS_LIMIT = 64'000;

std::mutex timing_mutex;
std::optional<testing::Timing> timing_override;

testing::Timing timing() {
    std::lock_guard lock(timing_mutex);
    return timing_override.value_or(testing::Timing{});
}

// A size that cannot be read is not a reason to stop.
bool larger_than(const fs::path &file, std::uintmax_t limit) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    return !error && size > limit;
}

Result<Collected> run_polled(Options child, const fs::path &folder, std::chrono::milliseconds timeout,
                             std::uint64_t limit, const TurnCheck *check) {
    const testing::Timing t = timing();
    auto now = [&] { return t.now ? t.now() : std::chrono::steady_clock::now(); };
    child.out = Stdio::file(folder / "output.json");
    child.err = Stdio::file(folder / "diagnostics.txt");
    auto started = Child::spawn(child);
    if (!started)
        return fail("chat_cli_failed");
    // From here every early return kills the group and reaps the child (its destructor).
    const auto deadline = now() + timeout;
    while (true) {
        if (check)
            LX_TRY_VOID((*check)());
        if (larger_than(folder / "output.json", limit) ||
            larger_than(folder / "diagnostics.txt", DIAGNOSTICS_LIMIT))
            return fail("chat_invalid_response");
        // The deadline comes before the child's end: an end noticed only after it is still late.
        if (now() >= deadline)
            return fail("chat_timeout");
        if (auto ended = started->poll()) {
            auto text = project::bounded_read(folder / "output.json", limit);
            if (!text || !support::is_utf8(*text))
                return fail("chat_invalid_response");
            return Collected{ended->success(), std::move(*text)};
        }
        std::this_thread::sleep_for(t.slice);
    }
}

} // namespace

Options command(const fs::path &program, const fs::path &folder) {
    Options options{.program = program, .args = {program.string()}, .directory = folder};
    for (const char *name : {"HOME", "USER", "LOGNAME", "TMPDIR", "PATH", "XDG_CONFIG_HOME",
                             "CLAUDE_CONFIG_DIR", "CURSOR_CONFIG_DIR", "GOOGLE_CLOUD_PROJECT",
                             "GOOGLE_CLOUD_LOCATION", "GOOGLE_CLOUD_QUOTA_PROJECT"}) {
        if (std::string_view(name) == "PATH")
            continue; // set below, extended
        if (const char *value = std::getenv(name))
            options.environment.push_back(std::string(name) + "=" + value);
    }
    std::string path = platform::path_value({"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"});
    if (!support::is_utf8(path))
        path = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
    options.environment.push_back("PATH=" + path);
    options.environment.push_back("NO_COLOR=1");
    options.environment.push_back("CI=1");
    return options;
}

Options antigravity_command(const fs::path &program, const fs::path &folder) {
    Options options = command(program, folder);
    options.environment.push_back("ANTIGRAVITY_GEMINI_DIR=" + (folder / "gemini").string());
    options.environment.push_back("ANTIGRAVITY_APP_DATA_DIR=" + (folder / "antigravity-cli").string());
    options.environment.push_back("AGY_CLI_DISABLE_AUTO_UPDATE=1");
    return options;
}

bool link_private_login(const fs::path &saved, const fs::path &link) {
    if (!saved.is_absolute())
        return false;
    // The file's own metadata, not a link's target: a login file must be ours alone.
    struct stat info {};
    if (::lstat(saved.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 ||
        info.st_uid != ::geteuid())
        return false;
    return ::symlink(saved.c_str(), link.c_str()) == 0;
}

Result<Collected> collect(Options child, const fs::path &folder, std::chrono::milliseconds timeout,
                          std::uint64_t limit) {
    return run_polled(std::move(child), folder, timeout, limit, nullptr);
}

Result<Collected> collect_checked(Options child, const fs::path &folder, std::chrono::milliseconds timeout,
                                  std::uint64_t limit, const TurnCheck &check) {
    return run_polled(std::move(child), folder, timeout, limit, &check);
}

Result<Collected> collect_current(Options child, const fs::path &folder, std::uint64_t limit,
                                  const TurnCheck &check) {
    return run_polled(std::move(child), folder, timing().current_timeout, limit, &check);
}

std::vector<std::string_view> output_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

namespace testing {
void set_timing(std::optional<Timing> replacement) {
    std::lock_guard lock(timing_mutex);
    timing_override = std::move(replacement);
}
} // namespace testing

} // namespace chat::cli
