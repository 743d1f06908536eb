#pragma once
// Test-only seams of the updater: the executable it believes it is, its time limits, the program
// the relaunch opens and the process it waits for. Production code never sets them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/types.h>

namespace updater::testing {

struct Limits {
    std::chrono::milliseconds check{20'000};       // the whole release check
    std::chrono::milliseconds request{300'000};    // one request, package download included
    std::chrono::milliseconds preparation{30'000}; // every window's answer
};

Limits limits();
void set_limits(Limits limits);

// The running executable's path (from /proc/self/exe unless set).
std::optional<std::filesystem::path> executable();
void set_executable(std::optional<std::filesystem::path> path);

// The process the relaunch waits for (this one unless set) and the opener it runs.
std::optional<pid_t> relaunch_waits_for();
std::optional<std::filesystem::path> opener();
void set_relaunch(std::optional<pid_t> pid, std::optional<std::filesystem::path> opener);

// The tar program the installer unpacks with.
std::filesystem::path tar_program();

// The largest package a download takes: plugin::MAX_PACKAGE unless set.
std::uint64_t package_limit();
void set_package_limit(std::optional<std::uint64_t> limit);

// Everything back to the production values.
void reset();

} // namespace updater::testing
