#pragma once
// Capture of the program's own fatal errors: panics (std::terminate) become events of the
// process-wide client; native crashes are handed, from an async-signal-safe handler, to a reporter
// process (this executable again) that writes a minimal minidump and sends the crash event.
#include <filesystem>
#include <string>

namespace reporting::crash {

// What the reporter needs, handed over the inherited socket: nothing comes from its environment,
// arguments or files. The shipped reporter keeps its own compiled-in address and the system's trust
// whatever `dsn` and `ca_pem` say; only a test executable takes them.
struct Settings {
    std::string dsn;
    std::filesystem::path preference_path;
    std::filesystem::path crash_folder;
    std::string ca_pem; // a test's authority; empty in production
};

// std::terminate captures an event, flushes for 200 ms and goes on terminating. Once per process.
void capture_panics();
// Starts the reporter process and installs the crash handlers. Once per process.
void start_reporter(Settings settings);
// The reporter's work: wait for the parent's crash (or its normal end) and report it. `own` holds
// this application's preference file and crash folder, found by the reporter itself: a parent that
// names any other is not served, so whoever starts the reporter cannot have it write into, or
// change the mode of, a folder of their choosing.
void serve_parent(const Settings &own);

// Gives the calling thread an alternate signal stack, so a stack overflow can still be reported.
void protect_thread();

} // namespace reporting::crash
