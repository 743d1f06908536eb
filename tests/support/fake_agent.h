#pragma once
// Fake agent programs: small shell scripts with an absolute interpreter line, written into a test's
// own folder under the tool's name, and a way to count what they left running. Child processes
// start with a cleared or chosen environment, so a script names its interpreter by full path.
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace testing_support {

// Writes `folder/name` as "#!/bin/sh" followed by `body`, executable by its owner only.
std::filesystem::path write_fake_agent(const std::filesystem::path &folder, std::string_view name,
                                       std::string_view body);

// Makes this process the reaper of orphans of its descendants (a process left behind by a child
// whose group was killed comes back to us), so a test can tell whether it was killed.
void become_subreaper();

// Waits for `pid` (a child, or an orphan reparented to this subreaper) to end and reaps it: true
// when it ended by SIGKILL. Gives up, killing it, after a bound far longer than any test needs.
bool reaped_killed(pid_t pid);

// The pid a fake wrote into `file` (waits for the file within the same bound); -1 when none.
pid_t read_pid(const std::filesystem::path &file);

} // namespace testing_support
