#pragma once
// Agent jobs that find and fix issues on screenshots, and the Codex program they run.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}
namespace project {
class Workspace;
}

namespace agent {

// The running agent jobs by id, each with its cancel flag; none at start-up. At most two run.
class Jobs {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;
    // Registers a job: "Agent tasks are unavailable" when the table is unusable, "An agent task is
    // already in progress" when two jobs run or one runs under this id.
    Result<Flag> add(const std::string &id);
    // Forgets the job (a table left unusable keeps it).
    void remove(const std::string &id);
    // Sets the job's cancel flag; an unknown id or an unusable table changes nothing.
    void cancel(std::string_view id);
    // Sets every job's cancel flag, so that each running agent is stopped at its next pass.
    void cancel_all();
    // Whether no job is registered (an unusable table counts as idle: nothing can be waited for).
    bool idle();

private:
    support::Guarded<std::map<std::string, Flag, std::less<>>> table_;
};

// The screenshot run a cached screenshot belongs to: the run's project root, the account's
// connection context and the run's test id.
struct Binding {
    std::string root;
    std::string context;
    std::string testId;
};

// One `agent_run`: find rendering issues on a screenshot ("find") or propose a fix ("fix").
struct RunRequest {
    std::optional<Binding> cache;
    std::string id;
    std::string kind;
    std::string screenshot;
    support::Json context;
};

// The answer schema of a job kind, or "Unsupported agent action".
Result<support::Json> schema(std::string_view kind);
// The job's instructions followed by its context as compact JSON with sorted keys.
std::string prompt(std::string_view kind, const support::Json &context);

// Runs Codex once on the screenshot in a private job folder until it writes its answer, fails, is
// cancelled through `cancel` or outlives its deadline (then its whole group is killed): the
// answer JSON, or an English error text. Blocking.
Result<support::Json> run_process(const std::filesystem::path &program, std::string_view kind,
                                  std::string_view prompt, std::string_view mime_type, std::string_view image,
                                  const std::atomic<bool> &cancel);

// The whole job: checks, registration, the screenshot fetch and the run. Blocking.
Result<support::Json> agent_run(shell::App &app, std::string_view window, project::Workspace &workspace,
                                Jobs &jobs, const RunRequest &request);

// One reviewed replacement of a whole source file.
struct SourceEdit {
    std::string path;
    std::string before;
    std::string after;
};

// Writes every reviewed edit to the window's project, or none: all files must still hold their
// `before` text; a failed write puts the files already written back.
Status agent_apply(std::string_view window, project::Workspace &workspace, std::string_view root,
                   const std::vector<SourceEdit> &edits);

// The Codex program: the absolute path saved in "codex-path" in the application data folder when
// it names a regular file, else the first well-known install location that exists. "Agent
// settings are unavailable" without a data folder; "Choose an installed Codex executable" when
// none is found.
Result<std::string> executable();

// Probes the chosen program (`path`), or the one `executable` finds, with "--version" and answers
// its version line ("codex-cli 1.2.3"). With `path` the choice is saved in "codex-path" and
// "lanternix:chat-connections-changed" goes to every window. Blocks on the probe: call it from
// the blocking pool.
Result<std::string> agent_path(shell::App &app, const std::optional<std::string> &path);

// The Codex CLI run once in exec mode, read-only and without tools, working in `folder`: the
// program and its fixed arguments; the environment is ours and the streams are left to the
// caller. Callers append their own arguments.
platform::process::Options codex_command(const std::filesystem::path &program,
                                         const std::filesystem::path &folder);

namespace testing {
// Replaces the well-known install locations (none: the built-in ones again).
void set_known_locations(std::optional<std::vector<std::filesystem::path>> locations);
// Replaces the version probe's time bound (none: 10 seconds).
void set_probe_deadline(std::optional<std::chrono::milliseconds> deadline);
// Replaces an agent job's deadline (none: 120 seconds).
void set_job_deadline(std::optional<std::chrono::milliseconds> deadline);
} // namespace testing

} // namespace agent
