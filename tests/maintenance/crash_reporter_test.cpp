// Native crashes and panics of a forked child reach the ingest through the reporter process (a test
// build of the executable) or the child's own client.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "context/build_info_testing.h"
#include "maintenance/minidump.h"
#include "reporting_fixture.h"

extern char **environ;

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

// The reporter started by hand, as any process could start it: a socket as descriptor 3 carrying
// settings that name `crash_folder`, then a crash record. Answers once the reporter has ended.
void serve_by_hand(const fs::path &preference, const fs::path &crash_folder) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, 3);
    std::vector<std::string> variables;
    for (char **at = environ; *at; ++at)
        variables.emplace_back(*at);
    variables.push_back(std::string(reporting::REPORTER_VARIABLE) + "=1");
    std::vector<char *> envp;
    for (auto &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = LX_TEST_REPORTER;
    char *argv[] = {program.data(), nullptr};
    pid_t reporter = 0;
    ASSERT_EQ(posix_spawn(&reporter, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(theirs);

    const std::string settings = support::dump(Json{{"dsn", ""},
                                                    {"preference", preference.string()},
                                                    {"crash_folder", crash_folder.string()},
                                                    {"ca", ""}});
    const auto size = std::uint32_t(settings.size());
    struct {
        std::uint32_t magic = 0x4c58'4352, signal = SIGSEGV;
        std::int32_t code = 0;
        std::uint32_t frame_count = 0;
        std::uint64_t pid = std::uint64_t(::getpid()), thread = std::uint64_t(::getpid()), address = 0;
        std::uint64_t registers[reporting::minidump::REGISTER_COUNT] = {};
        std::uint64_t frames[64] = {};
    } record;
    std::string message(reinterpret_cast<const char *>(&size), sizeof size);
    message += settings;
    message.append(reinterpret_cast<const char *>(&record), sizeof record);
    (void)::send(ends[0], message.data(), message.size(), MSG_NOSIGNAL);
    char ack;
    while (::read(ends[0], &ack, 1) > 0) {
    }
    ::close(ends[0]);
    ::waitpid(reporter, nullptr, 0);
}

// The crash folder is the application's own, and a real folder: a parent naming another folder is
// not served, and a link in the crash folder's place is not followed, so no folder of someone
// else's choosing has its mode changed or a dump written into it.
TEST_F(CrashReporter, OnlyTheApplicationsOwnCrashFolderIsUsed) {
    ScopedDisable panics("integrations.sentry.corePanics");
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "shared";
    struct Case {
        const char *name;
        bool named_by_parent;
    } cases[] = {{"a folder the parent names", true}, {"a link in the crash folder's place", false}};
    for (const auto &c : cases) {
        fs::create_directories(target);
        fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
        fs::create_directories(crash_folder().parent_path());
        if (!c.named_by_parent)
            fs::create_directory_symlink(target, crash_folder());
        serve_by_hand(preference_path(), c.named_by_parent ? target : crash_folder());
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755)) << c.name;
        EXPECT_TRUE(fs::is_empty(target)) << c.name;
        fs::remove(crash_folder());
    }
    // The reporter still serves its own folder.
    serve_by_hand(preference_path(), crash_folder());
    EXPECT_TRUE(fs::is_directory(crash_folder()) && !fs::is_symlink(crash_folder()));
    EXPECT_EQ(fs::status(crash_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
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
