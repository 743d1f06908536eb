#pragma once
// Error reporting: the preference file, the error-report client and the crash reporter that runs
// as a separate process of this executable.
#include <memory>
#include <string>

namespace reporting {

// The environment variable whose presence (any value, empty included) makes the process the
// crash reporter of a crashed parent.
inline constexpr const char *REPORTER_VARIABLE = "_LANTERNIX_SENTRY_REPORTER";

// Keeps the error-report client alive while it exists.
class Guard {
public:
    virtual ~Guard() = default;
};

// The error-reporting state, one per process, named after the application identifier (its
// preference file lives in the configuration folder of that name).
class Reporting {
public:
    explicit Reporting(std::string identifier);

    const std::string &identifier() const { return identifier_; }

    // Starts the error-report client when the feature keys and the user's preference allow, and
    // answers the guard that keeps it alive (null when no client was started). In the
    // crash-reporter role it serves the crashed parent within this call.
    std::unique_ptr<Guard> initialize();

private:
    std::string identifier_;
};

// Whether the environment makes this process the crash reporter.
bool is_reporter_process();

} // namespace reporting
