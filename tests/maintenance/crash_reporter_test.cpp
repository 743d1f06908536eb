// Native crashes and panics of a forked child reach the ingest through the reporter process (a test
// build of the executable) or the child's own client.
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "context/build_info_testing.h"
#include "reporting_fixture.h"

namespace {

using namespace reporting_fixture;
using build_info::testing::ScopedDisable;
using testing_support::FakeHttpServer;
using testing_support::RecordedRequest;
using testing_support::Reply;

std::uint32_t u32(const std::string &bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The streams of a minidump by type: offset and size.
std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> streams_of(const std::string &dump) {
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> out;
    if (dump.size() < 32)
        return out;
    const std::uint32_t count = u32(dump, 8), directory = u32(dump, 12);
    for (std::uint32_t i = 0; i < count && directory + 12 * (i + 1) <= dump.size(); ++i)
        out[u32(dump, directory + 12 * i)] = {u32(dump, directory + 12 * i + 8),
                                              u32(dump, directory + 12 * i + 4)};
    return out;
}

std::string utf16_at(const std::string &dump, std::uint32_t at) {
    std::string out;
    const std::uint32_t bytes = u32(dump, at);
    for (std::uint32_t i = 0; i < bytes; i += 2)
        out += dump[at + 4 + i];
    return out;
}

class CrashReporter : public ReportingHome {
protected:
    FakeHttpServer server;
    reporting::testing::ScopedDsn dsn{address_of(server)};

    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        // The child runs on after a fork of this threaded process, and this compiler's address
        // sanitizer does not hold its allocator across fork: the child can wait forever on a lock
        // another thread held. The sanitizers also own the crash signals these tests raise.
        GTEST_SKIP() << "crash handling is not tested under the address sanitizer";
#endif
        server.on("POST", ingest_path(), [](const RecordedRequest &) { return Reply{200, "{}"}; });
        // The reporter a crashed child started outlives it; this process collects it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        reporting::testing::set_reporter_executable(LX_TEST_REPORTER);
        reporting::testing::forward_ca(testing_support::test_authority_pem());
        // The reporter reads the crashed process's mappings while it waits; a loaded machine may
        // take longer than the 5 seconds a real crash waits to start the reporter.
        reporting::testing::set_crash_ack_wait(std::chrono::seconds(60));
    }
    void TearDown() override {
        reporting::testing::set_reporter_executable("");
        reporting::testing::forward_ca("");
        reporting::testing::set_crash_ack_wait(std::chrono::seconds(5));
    }
    fs::path crash_folder() const { return preference_path().parent_path() / "Crash Reports"; }

    // Runs `crash` in a child that initialised reporting; answers the signal it died of, once every
    // process it left behind (the reporter) has ended too.
    int run_child(const std::function<void()> &crash) {
        const pid_t child = fork();
        if (child == 0) {
            reporting::Reporting state(IDENTIFIER);
            auto guard = state.initialize();
            if (!guard)
                _exit(3);
            crash();
            _exit(4);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // The reporter ends after its flush (at most a few seconds); a hang fails the test by its
        // own time-out rather than here.
        while (wait(nullptr) > 0 || errno == EINTR) {
        }
        return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    }
};

TEST_F(CrashReporter, ANullDereferenceIsSentWithAMinidumpThatHoldsNoMemory) {
    ScopedDisable panics("integrations.sentry.corePanics");
    ASSERT_EQ(run_child([] { *static_cast<volatile int *>(nullptr) = 1; }), SIGSEGV);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto items = items_of(requests[0].body);
    ASSERT_EQ(items.size(), 3u);
    const Json event = support::parse_json(items[1].payload).value();
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGSEGV");
    EXPECT_FALSE(event["exception"]["values"][0]["stacktrace"]["frames"].empty());
    EXPECT_EQ(items[2].header["attachment_type"], "event.minidump");

    const std::string &dump = items[2].payload;
    ASSERT_EQ(dump.substr(0, 4), "MDMP");
    const auto streams = streams_of(dump);
    ASSERT_TRUE(streams.contains(6) && streams.contains(3) && streams.contains(4) && streams.contains(7));
    EXPECT_FALSE(streams.contains(5)) << "a memory list";
    EXPECT_FALSE(streams.contains(9)) << "a 64-bit memory list";
    EXPECT_EQ(u32(dump, streams.at(6).first + 8), std::uint32_t(SIGSEGV));
    const std::uint32_t threads = streams.at(3).first;
    ASSERT_EQ(u32(dump, threads), 1u);
    EXPECT_EQ(u32(dump, threads + 4 + 32), 0u) << "stack memory was written";
    const std::uint32_t modules = streams.at(4).first;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < u32(dump, modules); ++i)
        names.push_back(utf16_at(dump, u32(dump, modules + 4 + 108 * i + 20)));
    const auto self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(std::find(names.begin(), names.end(), self), names.end()) << self;

    EXPECT_TRUE(fs::is_empty(crash_folder()));
    EXPECT_EQ(fs::status(crash_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(CrashReporter, WithReportingOffNothingLeavesAndNoDumpStays) {
    ScopedDisable panics("integrations.sentry.corePanics");
    store(R"({"enabled":false,"revision":"off"})");
    ASSERT_EQ(run_child([] { *static_cast<volatile int *>(nullptr) = 1; }), SIGSEGV);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(!fs::exists(crash_folder()) || fs::is_empty(crash_folder()));
}

TEST_F(CrashReporter, TheShippedReporterRefusesTheAddressAndAuthorityItsParentHandsOver) {
    // The shipped executable as reporter: the parent hands it the test's service and authority, as
    // any process that starts it could; it keeps its own compiled-in address (none in this build).
    if (!std::string_view(LX_COMPILED_DSN).empty())
        GTEST_SKIP() << "this build's reporter would send the crash to its real service";
    ScopedDisable panics("integrations.sentry.corePanics");
    reporting::testing::set_reporter_executable(LX_EXECUTABLE);
    ASSERT_EQ(run_child([] { *static_cast<volatile int *>(nullptr) = 1; }), SIGSEGV);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_TRUE(!fs::exists(crash_folder()) || fs::is_empty(crash_folder()));
}

TEST_F(CrashReporter, TerminateSendsItsEventBeforeTheProcessEnds) {
    ScopedDisable crashes("integrations.sentry.nativeCrashes");
    // The close time-out in force is 200 ms; a loaded test machine gets longer.
    reporting::testing::set_panic_flush(std::chrono::seconds(60));
    ASSERT_EQ(run_child([] { std::terminate(); }), SIGABRT);
    reporting::testing::set_panic_flush(std::chrono::milliseconds(200));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json event = support::parse_json(items_of(requests[0].body).at(1).payload).value();
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "Unhandled application error");
}

} // namespace
