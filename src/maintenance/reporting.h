#pragma once
// Error reporting: the user's stored choice, the commands that read and change it, the scrubbing
// of reports, and the error-report client with its crash reporter (a separate process of this
// executable).
//
// The choice is read from disk afresh by every consumer and never cached, so a change takes effect
// for the next report in every thread and in the crash-reporter process at once. The writer's lock
// of `Reporting` is the only lock of this module; readers rely on the file being replaced whole.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace reporting {

using support::Json;

// The environment variable whose presence (any value, empty included) makes the process the
// crash reporter of a crashed parent.
inline constexpr const char *REPORTER_VARIABLE = "_LANTERNIX_SENTRY_REPORTER";
inline constexpr const char *PREFERENCE_FILE = "error-reporting.json";
inline constexpr const char *CRASH_FOLDER = "Crash Reports";
inline constexpr const char *CHANGED_EVENT = "lanternix:reporting-changed";
// Compact JSON bytes of the largest event the interface may hand in.
inline constexpr std::size_t FRONTEND_EVENT_LIMIT = 131'072;

// The user's stored choice. Reading never fails: a missing file is {true, "initial"}, a file that
// cannot be read or is no regular file (a folder, a FIFO, a device) {false, "unavailable"}, a
// damaged one {false, "invalid"}.
struct Preference {
    bool enabled = true;
    std::string revision = "initial";
};
Preference preference(const std::filesystem::path &path);

// The compiled-in service address when it parses as a DSN whose envelope endpoint is https.
std::optional<std::string> dsn();

// The answer of reporting_status and set_reporting_enabled, and the payload of CHANGED_EVENT.
struct Status {
    bool enabled = false;
    bool configured = false;
    bool active = false;
};
Json to_json(const Status &status);

// Keeps the error-report client alive while it exists; dropping it closes the client.
class Guard {
public:
    virtual ~Guard() = default;
};

// The error-reporting state, one per process, created before the process picks its role.
class Reporting {
public:
    // Nothing is read or created on disk here.
    explicit Reporting(std::string identifier);

    const std::string &identifier() const { return identifier_; }
    const std::filesystem::path &path() const { return path_; }
    bool configured() const { return configured_; }
    // Whether reports are collected and sent now (the stored choice is read last).
    bool active() const;
    Status status() const;

    // Starts the error-report client when configured and the feature keys allow (the user's choice
    // is not asked: reports are dropped later while it is off), and answers the guard; null when
    // nothing was started. In the crash-reporter role it serves the crashed parent within the call.
    std::unique_ptr<Guard> initialize();

    // Held by set_reporting_enabled from before the write until the change is announced.
    support::Guarded<bool> &writer() { return writer_; }

private:
    std::string identifier_;
    std::filesystem::path path_;
    bool configured_ = false;
    support::Guarded<bool> writer_;
};

Result<Status> reporting_status(const Reporting &reporting);
Result<Status> set_reporting_enabled(shell::App &app, Reporting &reporting, bool enabled);
::Status report_frontend_error(const Reporting &reporting, const Json &event);

// Scrubbing: what survives of an event on its way out. None when the value is not an object.
std::optional<Json> scrub_event(Json event);
// Cuts every "frames" array, at any depth, to its last 100 frames and their allowed keys.
void scrub_frames(Json &value);
// The last path component, without query or fragment, at most 512 code points.
std::string basename(std::string_view text);

// Whether the environment makes this process the crash reporter.
bool is_reporter_process();

} // namespace reporting
