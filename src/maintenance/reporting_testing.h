#pragma once
// Test-only: the settings a test points error reporting at, in-process. Nothing outside the process
// (environment, files, arguments) can change where reports go.
#include <chrono>
#include <optional>
#include <string>

namespace reporting::testing {

// Replaces the compiled-in service address for the life of the object (Reporting objects made
// meanwhile see it).
class ScopedDsn {
public:
    explicit ScopedDsn(std::string dsn);
    ~ScopedDsn();
    ScopedDsn(const ScopedDsn &) = delete;
    ScopedDsn &operator=(const ScopedDsn &) = delete;

private:
    std::optional<std::string> old_;
};

// The executable started as the crash reporter (default /proc/self/exe); empty restores it.
void set_reporter_executable(std::string path);
// A PEM authority the crash reporter trusts besides the system's, handed over with its settings
// (the test's HTTPS fixture); empty clears it.
void forward_ca(std::string pem);
// Makes this process, when it runs as crash reporter, take the service address and the authority
// its parent hands over instead of its own compiled-in address and the system's trust. Called only
// by the main of a test executable; the shipped executable's reporter refuses both.
void accept_parent_overrides();
// How long a crashing process waits for the reporter to take its crash (5 s outside tests).
void set_crash_ack_wait(std::chrono::milliseconds timeout);
// How long a panic waits for its event to leave (200 ms outside tests, which may run loaded).
void set_panic_flush(std::chrono::milliseconds timeout);

} // namespace reporting::testing
