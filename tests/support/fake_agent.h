#pragma once
// Fake agent programs: small shell scripts with an absolute interpreter line, written into a test's
// own folder under the tool's name, and a way to count what they left running. Child processes
// start with a cleared or chosen environment, so a script names its interpreter by full path.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// Writes `folder/name` as "#!/bin/sh" followed by `body`, executable by its owner only.
std::filesystem::path write_fake_agent(const std::filesystem::path &folder, std::string_view name,
                                       std::string_view body);

// Makes this process the reaper of orphans of its descendants (a process left behind by a child
// whose group was killed comes back to us), so a test can tell whether it was killed.
void become_subreaper();

// Waits for `pid` (a child, or an orphan reparented to this subreaper) to end and reaps it: true
// when it ended by SIGKILL, or was already reaped by a parent that died with it. Gives up,
// killing it, after a bound far longer than any test needs.
bool reaped_killed(pid_t pid);

// Reaps every descendant that came back to this subreaper, waiting (within the bound) for those
// still ending: true once none is left, false when one is still running at the bound.
bool no_descendant_left();

// Whether a fake has finished writing a pid into `file` (a check that stops a run as soon as the
// file merely exists would kill the fake before it wrote the pid).
bool pid_written(const std::filesystem::path &file);

// The pid a fake wrote into `file` (waits for the file within the same bound); -1 when none.
pid_t read_pid(const std::filesystem::path &file);

// The NUL-terminated strings of a recorded file (arguments, environment).
std::vector<std::string> split_nul(const std::string &text);

// A recording fake agent at `bin/<name>`. Before it plays its scenario (shell code in
// `bin/<name>.scenario`), it records into `bin/<name>.rec/`: its arguments (NUL-separated), the
// environment it was started with, its standard input (unless `reads_input` is false, for agents
// that converse over it), its working folder and that folder's mode.
class FakeAgent {
public:
    FakeAgent(std::filesystem::path bin, std::string name, bool reads_input = true);

    const std::filesystem::path &program() const { return program_; }
    // The shell code run after recording.
    void scenario(std::string_view code) const;
    // A scenario that prints `out` on standard output and exits with `status`.
    void prints(std::string_view out, int status = 0) const;
    // The file a scenario writes a background child's pid into: "$0.pid".
    std::filesystem::path pid_file() const { return program_.string() + ".pid"; }

    std::vector<std::string> argv() const;
    std::vector<std::string> environment() const; // "NAME=value", in the order given
    std::string input() const;
    std::string folder() const;
    std::string folder_mode() const; // octal, as stat prints it ("700")
    bool ran() const;
    // A file the scenario wrote into `bin/<name>.rec/`.
    std::string recorded(std::string_view file) const;

private:
    std::filesystem::path program_;
};

// Shell code for a FakeAgent (made with reads_input false) that speaks the agent client protocol:
// it appends every line it receives to "$0.rec/lines" and, for a request with id N (1 to 5), runs
// `replies[N]`. Within a reply, `say '<line>'` prints one line and `ask '<line>'` prints one and
// records the next line it receives (the answer to an agent request).
std::string acp_scenario(const std::vector<std::string> &replies);

} // namespace testing_support
