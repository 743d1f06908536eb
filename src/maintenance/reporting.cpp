/*
 * Decides whether error reporting may run, stores the user's choice, and connects events to the
 * client. Build switches, the address and the preference file must all agree before anything is
 * captured; the file is read again for each decision, so a changed choice takes effect without a
 * restart. Reporting::initialize() either serves as the reporter process or binds the process-wide
 * client and starts the enabled captures. Front-end errors are scrubbed before reaching that
 * client, and its before_send hook scrubs and checks each event again.
 */
#include "maintenance/reporting.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sys/stat.h>

#include "context/build_info.h"
#include "maintenance/crash_reporter.h"
#include "maintenance/reporting_client.h"
#include "maintenance/reporting_testing.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/random.h"

#ifndef LX_REPORTING_DSN
#define LX_REPORTING_DSN ""
#endif

namespace reporting {

namespace fs = std::filesystem;

namespace {

// Guards test_address. Readers get a copy made under the lock, so a ScopedDsn ending meanwhile
// cannot change a string in use.
std::mutex address_mutex;
std::optional<std::string> test_address; // set only by tests, in-process

bool sentry_keys_on() {
    return build_info::enabled("integrations.enabled") && build_info::enabled("integrations.sentry.enabled");
}

// One enabled capture is enough here; each capture's own switch is tested where it is started or
// used.
bool any_capture_on() {
    return build_info::enabled("integrations.sentry.frontend") ||
           build_info::enabled("integrations.sentry.corePanics") ||
           build_info::enabled("integrations.sentry.nativeCrashes");
}

} // namespace

std::string configured_address() {
    std::lock_guard lock(address_mutex);
    return test_address ? *test_address : std::string(LX_REPORTING_DSN);
}

Preference preference(const fs::path &path) {
    // bounded_read reads a regular file only, never waiting on what it opens: a FIFO or a device in
    // its place answers at once, where a blocking open or a read of it would never end. It says "File
    // does not exist" for those and for a missing file alike; only a missing file keeps reporting on.
    struct stat info;
    // Other stat failures, such as a folder that may not be searched, are left to the read below,
    // whose failure turns reporting off.
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return Preference{};
    // The whole file, without a size cap: the choice must be readable whatever its size.
    auto text = project::bounded_read(path, std::numeric_limits<std::uint64_t>::max());
    if (!text)
        return Preference{false, "unavailable"};
    const Preference invalid{false, "invalid"};
    // Collected during the parse, because the finished object no longer shows that a key appeared
    // twice.
    support::RepeatedKeys repeats;
    auto parsed = support::parse_json(*text, {.repeated_keys = &repeats});
    if (!parsed || !parsed->is_object() || support::repeated_in(repeats, ""))
        return invalid;
    // A missing key keeps its default, but a wrong type rejects the whole file: {"enabled":
    // "false"} reads as disabled with the revision "invalid".
    Preference stored;
    if (auto it = parsed->find("enabled"); it != parsed->end()) {
        if (!it->is_boolean())
            return invalid;
        stored.enabled = it->get<bool>();
    }
    if (auto it = parsed->find("revision"); it != parsed->end()) {
        if (!it->is_string())
            return invalid;
        stored.revision = it->get<std::string>();
    }
    return stored;
}

// Answers an address only if it parses and uses https.
std::optional<std::string> dsn() {
    auto address = configured_address();
    auto parsed = parse_dsn(address);
    if (!parsed || parsed->scheme != "https")
        return std::nullopt;
    return address;
}

Json to_json(const Status &status) {
    return Json{{"enabled", status.enabled}, {"configured", status.configured}, {"active", status.active}};
}

// configured_ is settled here once, so a test address must be in place before construction.
// Without a configuration folder the path falls back to the temporary folder, and configured_
// stays false, which keeps reporting inactive whatever a file there says.
Reporting::Reporting(std::string identifier) : identifier_(std::move(identifier)) {
    fs::path base;
    if (auto config = platform::app_config_dir(identifier_)) {
        base = *config;
        configured_ = dsn().has_value();
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec) / identifier_;
        configured_ = false;
    }
    path_ = base / PREFERENCE_FILE;
}

bool Reporting::active() const {
    return configured_ && sentry_keys_on() && any_capture_on() && preference(path_).enabled;
}

// `enabled` is the stored choice alone, while `active` also needs the address and the switches: a
// user who agreed in a build without an address gets true, false, false.
Status Reporting::status() const {
    const bool enabled = preference(path_).enabled;
    return Status{enabled, configured_, active()};
}

Result<Status> reporting_status(const Reporting &reporting) {
    if (!sentry_keys_on())
        return fail("reporting_disabled");
    return reporting.status();
}

Result<Status> set_reporting_enabled(shell::App &app, Reporting &reporting, bool enabled) {
    if (!sentry_keys_on() || !build_info::enabled("integrations.sentry.settings"))
        return fail("reporting_disabled");
    // Stays in scope until the return, so the write, the status read back and the event belong to
    // one change.
    auto lock = reporting.writer().lock();
    if (!lock)
        return fail("reporting_preference");
    // Each write gets a new revision, even when the choice itself stays the same.
    const Json stored{{"enabled", enabled}, {"revision", support::uuid_v4()}};
    std::error_code ec;
    fs::create_directories(reporting.path().parent_path(), ec);
    if (ec)
        return fail("reporting_preference");
    if (!project::atomic_write(reporting.path(), support::dump(stored), true))
        return fail("reporting_preference");
    // Read back from the file, so the caller and the listeners learn what was stored, not what was
    // asked for.
    const Status status = reporting.status();
    (void)app.emit_all(CHANGED_EVENT, to_json(status));
    return status;
}

::Status report_frontend_error(const Reporting &reporting, const Json &event) {
    // The front-end switch is tested separately, since active() is also true when only panics or
    // native crashes are captured.
    if (!sentry_keys_on() || !build_info::enabled("integrations.sentry.frontend") || !reporting.active())
        return fail("reporting_disabled");
    std::string compact;
    try {
        // Serialised only to measure the size before scrubbing; strict handling throws on invalid
        // UTF-8, which rejects the event.
        compact = event.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception &) {
        return fail("reporting_event");
    }
    if (compact.size() > FRONTEND_EVENT_LIMIT)
        return fail("reporting_event");
    auto scrubbed = scrub_event(event);
    if (!scrubbed)
        return fail("reporting_event");
    (*scrubbed)["platform"] = "javascript";
    if (!check_event_model(*scrubbed))
        return fail("reporting_event");
    scrubbed->erase("sdk");
    // With no client bound the event is dropped and the call still succeeds.
    if (auto client = current_client())
        client->capture_event(std::move(*scrubbed));
    return {};
}

// Only the variable's presence counts; an empty value also marks the reporter.
bool is_reporter_process() {
    return std::getenv(REPORTER_VARIABLE) != nullptr;
}

namespace {

// Runs on the capturing thread for every event: the choice is asked again, the event scrubbed, and
// only the release, the environment and one tag put back.
std::optional<Json> before_send(const fs::path &path, Json event) {
    if (!preference(path).enabled)
        return std::nullopt;
    auto scrubbed = scrub_event(std::move(event));
    if (!scrubbed)
        return std::nullopt;
    (*scrubbed)["release"] = release_name();
    (*scrubbed)["environment"] = "production";
    (*scrubbed)["tags"] = Json{{"application", CLIENT_NAME}};
    // Checked after the fields are put back, so the check sees the event exactly as it is handed
    // on.
    if (!check_event_model(*scrubbed))
        return std::nullopt;
    return scrubbed;
}

class ClientGuard final : public Guard {
public:
    explicit ClientGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    // Unbinding comes first, so that current_client() no longer hands out a client that is being
    // closed.
    ~ClientGuard() override {
        bind_client(nullptr);
        client_->close(CLOSE_TIMEOUT);
    }

private:
    std::shared_ptr<Client> client_;
};

} // namespace

std::shared_ptr<Client> make_client(const fs::path &preference_path, const std::string &address) {
    ClientSettings settings;
    settings.dsn = address;
    settings.preference_path = preference_path;
    // The path is captured by value because the hook lives in the client and outlasts this call's
    // reference.
    settings.before_send = [preference_path](Json event) {
        return before_send(preference_path, std::move(event));
    };
    auto transport = DeliveryFactory{preference_path}.create(address);
    return std::make_shared<Client>(std::move(settings), std::move(transport));
}

std::unique_ptr<Guard> Reporting::initialize() {
    if (is_reporter_process()) {
        // The reporter's settings come from its parent over the inherited socket, never from its
        // environment or arguments; the parent's preference file and crash folder must be this
        // application's own. Without a parent it ends at once.
        if (sentry_keys_on() && build_info::enabled("integrations.sentry.nativeCrashes"))
            crash::serve_parent(crash::Settings{{}, path_, path_.parent_path() / CRASH_FOLDER, {}});
        return nullptr;
    }
    if (!configured_ || !sentry_keys_on())
        return nullptr;
    auto address = dsn();
    if (!address || !any_capture_on())
        return nullptr;
    auto client = make_client(path_, *address);
    // Bound before the captures start, because a panic becomes an event of the process-wide client
    // and needs one in place.
    bind_client(client);
    if (build_info::enabled("integrations.sentry.corePanics"))
        crash::capture_panics();
    if (build_info::enabled("integrations.sentry.nativeCrashes"))
        crash::start_reporter(crash::Settings{*address, path_, path_.parent_path() / CRASH_FOLDER, {}});
    // The caller must keep the guard for as long as it wants events captured: destroying it
    // unbinds and closes the client.
    return std::make_unique<ClientGuard>(std::move(client));
}

namespace testing {

// Keeps the previous address and restores it at the end, so scopes may nest if they end in reverse
// order.
ScopedDsn::ScopedDsn(std::string dsn) {
    std::lock_guard lock(address_mutex);
    old_ = test_address;
    test_address = std::move(dsn);
}

ScopedDsn::~ScopedDsn() {
    std::lock_guard lock(address_mutex);
    test_address = old_;
}

} // namespace testing

} // namespace reporting
