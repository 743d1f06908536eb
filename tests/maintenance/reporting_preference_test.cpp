// The user's choice: its file, the state's two questions and the three commands.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "context/build_info_testing.h"
#include "maintenance/reporting_client.h"
#include "platform/shell_headless.h"
#include "reporting_fixture.h"

namespace {

using namespace reporting_fixture;
using build_info::testing::ScopedDisable;

class ReportingPreference : public ReportingHome {};

// Folds both outcomes into one string, so a test can compare a success (its compact JSON) and a
// failure (its bare error code) with the same kind of line.
std::string shown(const Result<reporting::Status> &status) {
    return status ? support::dump(reporting::to_json(*status)) : status.error();
}

// Covers the rule that absence means yes and damage means no: a missing file or key falls back to
// enabled and "initial", while text that can't be read as a valid choice turns reporting off with
// the revision "invalid".
TEST_F(ReportingPreference, EveryFileOutcomeMapsToAChoice) {
    const reporting::Reporting state(IDENTIFIER);
    ASSERT_EQ(state.path(), preference_path());
    struct Case {
        std::optional<std::string> text; // none: no file
        bool enabled;
        std::string revision;
    };
    // The duplicate key inside "later" is accepted, because it lies in a member the preference
    // does not use. The same kind of duplicate on "enabled" makes the whole file invalid. An empty
    // file is also invalid, unlike a missing one.
    const Case cases[] = {
        {std::nullopt, true, "initial"},
        {"{}", true, "initial"},
        {R"({"enabled":false,"revision":"r-1","later":[1,{"a":1,"a":2}]})", false, "r-1"},
        {R"({"revision":"r-2"})", true, "r-2"},
        {R"({"enabled":"yes"})", false, "invalid"},
        {R"({"revision":7})", false, "invalid"},
        {R"({"enabled":true,"enabled":true})", false, "invalid"},
        {R"({"enabled":tr)", false, "invalid"},
        {"[true]", false, "invalid"},
        {"", false, "invalid"},
    };
    for (const auto &c : cases) {
        // Removing first matters for the case without text, which must find no file left by an
        // earlier round. Removing a path that does not exist is no error.
        fs::remove(preference_path());
        if (c.text)
            store(*c.text);
        const auto read = reporting::preference(preference_path());
        EXPECT_EQ(read.enabled, c.enabled) << c.text.value_or("(no file)");
        EXPECT_EQ(read.revision, c.revision) << c.text.value_or("(no file)");
    }
    // The last case left a regular file here, and a folder can't be made over it. A folder can't
    // be read at all, so its revision is "unavailable" rather than "invalid".
    fs::remove(preference_path());
    fs::create_directories(preference_path());
    const auto folder = reporting::preference(preference_path());
    EXPECT_FALSE(folder.enabled);
    EXPECT_EQ(folder.revision, "unavailable");
}

// A FIFO or a device in the file's place is never waited on: an open of a FIFO waits for a writer,
// and /dev/zero never ends. Both turn reporting off until the user chooses again, which replaces them.
TEST_F(ReportingPreference, AFifoOrADeviceInPlaceOfTheFileIsUnavailable) {
    // With an HTTPS address in force, "configured" is true throughout, so "active" in the statuses
    // below depends on the stored choice alone.
    reporting::testing::ScopedDsn dsn("https://0123456789abcdef0123456789abcdef@127.0.0.1/1234567890123456");
    shell::HeadlessApp app;
    reporting::Reporting state(IDENTIFIER);
    fs::create_directories(preference_path().parent_path());
    const fs::path elsewhere = home.path() / "elsewhere";
    ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
    const fs::path stored = home.path() / "stored.json";
    std::ofstream(stored) << R"({"enabled":false,"revision":"kept"})";
    // Each place function returns 0 on success, as mkfifo and symlink do. Reading /dev/null would
    // give empty text, which is "invalid" for a regular file, so "unavailable" there shows that
    // the kind of file decides before its content. A broken link counts as no file.
    const struct {
        const char *name;
        std::function<int(const char *)> place;
        bool enabled;
        std::string revision;
    } cases[] = {
        {"FIFO", [](const char *at) { return ::mkfifo(at, 0600); }, false, "unavailable"},
        {"link to /dev/zero", [](const char *at) { return ::symlink("/dev/zero", at); }, false,
         "unavailable"},
        {"link to /dev/null", [](const char *at) { return ::symlink("/dev/null", at); }, false,
         "unavailable"},
        {"link to a FIFO", [&](const char *at) { return ::symlink(elsewhere.c_str(), at); }, false,
         "unavailable"},
        {"link to a regular file", [&](const char *at) { return ::symlink(stored.c_str(), at); }, false,
         "kept"},
        {"broken link", [&](const char *at) { return ::symlink("nowhere", at); }, true, "initial"},
    };
    for (const auto &c : cases) {
        // Removes a link itself and not its target, so the FIFO and the stored file outside the
        // folder survive for the later cases.
        fs::remove(preference_path());
        ASSERT_EQ(c.place(preference_path().c_str()), 0) << c.name;
        const auto read = reporting::preference(preference_path());
        EXPECT_EQ(read.enabled, c.enabled) << c.name;
        EXPECT_EQ(read.revision, c.revision) << c.name;
        EXPECT_EQ(shown(reporting::reporting_status(state)),
                  c.enabled ? R"({"enabled":true,"configured":true,"active":true})"
                            : R"({"enabled":false,"configured":true,"active":false})")
            << c.name;
        // Choosing again must work from each of these states, including the ones that read as
        // unavailable.
        EXPECT_EQ(shown(reporting::set_reporting_enabled(app, state, true)),
                  R"({"enabled":true,"configured":true,"active":true})")
            << c.name;
        // symlink_status does not follow links, so this fails if the new choice was written
        // through the link instead of replacing it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(preference_path()))) << c.name;
    }
}

TEST_F(ReportingPreference, ConfiguredOnlyWithAnHttpsAddressAndAConfigurationFolder) {
    // No address is set yet: the choice still defaults to enabled, but without an address
    // reporting is neither configured nor active.
    EXPECT_EQ(shown(reporting::reporting_status(reporting::Reporting(IDENTIFIER))),
              R"({"enabled":true,"configured":false,"active":false})");
    {
        // The inner scope takes this address back before the HTTPS one is set.
        reporting::testing::ScopedDsn http(
            "http://0123456789abcdef0123456789abcdef@127.0.0.1/1234567890123456");
        EXPECT_FALSE(reporting::Reporting(IDENTIFIER).configured());
    }
    reporting::testing::ScopedDsn https(
        "https://0123456789abcdef0123456789abcdef@127.0.0.1/1234567890123456");
    EXPECT_EQ(shown(reporting::reporting_status(reporting::Reporting(IDENTIFIER))),
              R"({"enabled":true,"configured":true,"active":true})");
    {
        // With all three sources of reports switched off there is nothing to send, so the state is
        // inactive although it was configured and active just above.
        ScopedDisable frontend("integrations.sentry.frontend"), panics("integrations.sentry.corePanics"),
            crashes("integrations.sentry.nativeCrashes");
        EXPECT_FALSE(reporting::Reporting(IDENTIFIER).active());
    }
    // The HTTPS address is still in force, so the missing configuration folder alone makes the
    // state unconfigured. The path then falls back to the temporary folder.
    ScopedEnv no_config("XDG_CONFIG_HOME", nullptr), no_home("HOME", nullptr);
    const reporting::Reporting homeless(IDENTIFIER);
    EXPECT_FALSE(homeless.configured());
    EXPECT_EQ(homeless.path(), fs::temp_directory_path() / IDENTIFIER / "error-reporting.json");
}

TEST_F(ReportingPreference, SettingWritesACompactFileWithANewRevisionAndAnnouncesIt) {
    shell::HeadlessApp app;
    reporting::Reporting state(IDENTIFIER);
    // Pins the key order, the absence of spaces and a version 4 UUID (the 4 and the [89ab] are its
    // version and variant digits). regex_match needs the whole text to fit, so a trailing newline
    // would fail too.
    const std::regex stored(
        R"(\{"enabled":(true|false),"revision":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");

    // The choice can be stored without an address: "configured" stays false and the file is
    // written all the same.
    EXPECT_EQ(shown(reporting::set_reporting_enabled(app, state, false)),
              R"({"enabled":false,"configured":false,"active":false})");
    const auto first = read_file(preference_path());
    EXPECT_TRUE(std::regex_match(first, stored)) << first;
    EXPECT_TRUE(first.starts_with(R"({"enabled":false,)"));

    // Setting the same value again is not skipped: it writes a new revision and sends a second
    // event, which the count of two below relies on.
    ASSERT_TRUE(reporting::set_reporting_enabled(app, state, false));
    const auto second = read_file(preference_path());
    EXPECT_TRUE(std::regex_match(second, stored)) << second;
    EXPECT_NE(first, second);

    const auto events = app.events_named("lanternix:reporting-changed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].target.has_value());
    EXPECT_EQ(support::dump(events[0].payload), R"({"enabled":false,"configured":false,"active":false})");
}

TEST_F(ReportingPreference, AFolderInPlaceOfTheFileIsRefusedAndKept) {
    shell::HeadlessApp app;
    reporting::Reporting state(IDENTIFIER);
    fs::create_directories(preference_path());
    // The refusal leaves the folder in place and sends no event, so listeners are not told of a
    // change that did not happen. The status afterwards reads the folder as disabled.
    EXPECT_EQ(shown(reporting::set_reporting_enabled(app, state, true)), "reporting_preference");
    EXPECT_TRUE(fs::is_directory(preference_path()));
    EXPECT_TRUE(app.events_named("lanternix:reporting-changed").empty());
    EXPECT_EQ(shown(reporting::reporting_status(state)),
              R"({"enabled":false,"configured":false,"active":false})");
}

TEST_F(ReportingPreference, FeatureKeysGateEachCommand) {
    shell::HeadlessApp app;
    reporting::Reporting state(IDENTIFIER);
    {
        // This key gates only the setting command: the status still answers, and the refusal comes
        // before anything is written.
        ScopedDisable settings("integrations.sentry.settings");
        EXPECT_TRUE(reporting::reporting_status(state));
        EXPECT_EQ(shown(reporting::set_reporting_enabled(app, state, false)), "reporting_disabled");
        EXPECT_FALSE(fs::exists(preference_path()));
    }
    // The wider key also closes the status and the frontend report.
    ScopedDisable sentry("integrations.sentry.enabled");
    EXPECT_EQ(shown(reporting::reporting_status(state)), "reporting_disabled");
    EXPECT_EQ(reporting::report_frontend_error(state, Json::object()).error(), "reporting_disabled");
}

TEST_F(ReportingPreference, FrontendEventsAreMeasuredAndMustBeObjects) {
    reporting::testing::ScopedDsn dsn("https://0123456789abcdef0123456789abcdef@127.0.0.1/1234567890123456");
    reporting::Reporting state(IDENTIFIER);
    // {"extra":"xxx..."} of exactly `size` compact bytes.
    auto event_of = [](std::size_t size) { return Json{{"extra", std::string(size - 12, 'x')}}; };
    // The frame {"extra":""} takes 12 bytes, so 131,072 bytes need 131,060 letters. This checks
    // the helper before the limit is tested: exactly 128 KiB passes and one byte more is refused.
    ASSERT_EQ(support::dump(event_of(131'072)).size(), 131'072u);
    EXPECT_TRUE(reporting::report_frontend_error(state, event_of(131'072)));
    EXPECT_EQ(reporting::report_frontend_error(state, event_of(131'073)).error(), "reporting_event");
    for (const Json &value : {Json::array({1}), Json("text"), Json(nullptr)})
        EXPECT_EQ(reporting::report_frontend_error(state, value).error(), "reporting_event") << value;
    // An object is not enough: a level that is not known is refused with the same code as a value
    // of the wrong type.
    EXPECT_EQ(reporting::report_frontend_error(state, Json{{"level", "loud"}}).error(), "reporting_event");

    // The file changes behind a state that already exists, so the refusal shows that the choice is
    // looked up again at the report and not fixed when the state was made.
    store(R"({"enabled":false,"revision":"off"})");
    EXPECT_EQ(reporting::report_frontend_error(state, Json::object()).error(), "reporting_disabled");
}

TEST(ReportingAddress, TheEnvelopeEndpointFollowsTheDsn) {
    // The last path segment is the project, and what stands before it stays in front of "api":
    // /sub/42 becomes /sub/api/42/envelope/. The port is kept as well.
    const struct {
        std::string dsn;
        std::optional<std::string> endpoint;
    } cases[] = {
        {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/1234567890123456",
         "https://o1.ingest.example.com/api/1234567890123456/envelope/"},
        {"https://key@127.0.0.1:8443/sub/42", "https://127.0.0.1:8443/sub/api/42/envelope/"},
        {"https://127.0.0.1/42", std::nullopt},          // no public key
        {"https://key@127.0.0.1/", std::nullopt},        // no project
        {"https://key@127.0.0.1/project", std::nullopt}, // not a number
        {"not a url", std::nullopt},
    };
    for (const auto &c : cases) {
        auto parsed = reporting::parse_dsn(c.dsn);
        EXPECT_EQ(parsed ? std::optional(reporting::envelope_endpoint(*parsed)) : std::nullopt, c.endpoint)
            << c.dsn;
    }
    auto dsn = reporting::parse_dsn("https://0123456789abcdef0123456789abcdef@127.0.0.1/7");
    ASSERT_TRUE(dsn);
    // The timestamp is seconds with six decimals. One half is exact in binary, so 1700000000.5
    // prints as 1700000000.500000 without rounding noise.
    EXPECT_EQ(reporting::auth_header(*dsn, 1700000000.5),
              "Sentry sentry_key=0123456789abcdef0123456789abcdef, sentry_version=7, "
              "sentry_timestamp=1700000000.500000, sentry_client=lanternix-desktop");
    // The address in force is dropped when it is plain http, so callers see none at all.
    reporting::testing::ScopedDsn plain("http://0123456789abcdef0123456789abcdef@127.0.0.1/7");
    EXPECT_FALSE(reporting::dsn());
}

} // namespace
