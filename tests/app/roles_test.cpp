// The executable's roles, run as a person or a launcher would run it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "context/build_info_testing.h"
#include "support/child_process.h"
#include "support/temp_project.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::lanternix_executable;

namespace {

// Generous for a loaded machine; a passing run returns as soon as the child ends.
constexpr auto ROLE_LIMIT = 20s;

// An application is running once it catches both stop signals.
bool wait_until_ready(ChildProcess &child) {
    const auto deadline = std::chrono::steady_clock::now() + ROLE_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (child.catches(SIGINT) && child.catches(SIGTERM))
            return true;
        if (!child.still_running_after(10ms))
            return false;
    }
    return false;
}

void expect_application_runs_until(int signal, const std::vector<std::string> &args) {
    auto exe = lanternix_executable().string();
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(exe, argv, {{"_LANTERNIX_SENTRY_REPORTER", std::nullopt}});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wait_until_ready(child)) << "the application did not start";
    EXPECT_TRUE(child.still_running_after(300ms)) << "the application ended by itself";
    child.signal(signal);
    auto end = child.wait(ROLE_LIMIT);
    ASSERT_TRUE(end.has_value()) << "the application did not end after the signal";
    EXPECT_FALSE(end->signalled);
    EXPECT_EQ(end->code, 0) << end->err;
}

} // namespace

// The process entry and its --cli and --mcp roles map only the libraries they call: the network,
// keychain, MIME, spelling, font and desktop libraries come with their modules, on first use, and
// libgit2 (with its TLS and SSH libraries), libcrypto, libidn2, ICU, the XML readers, the brotli
// decoder and zlib with their first call. The C++ library is the system's, one for the executable,
// its modules and every C++ library they load: none of them carries a copy of its own.
TEST(Roles, ExecutableNeedsNoLibraryThatOnlyAModuleCalls) {
    ChildProcess ldd("/usr/bin/ldd", {"ldd", lanternix_executable().string()}, {});
    ASSERT_TRUE(ldd.started());
    auto ended = ldd.wait(ROLE_LIMIT);
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->code, 0) << ended->err;
    for (const char *library :
         {"libcurl", "libsecret", "libgmime", "libhunspell", "libfontconfig", "libgio", "libssl", "libgit2",
          "libssh2", "libmbed", "libcrypto", "libidn2", "libunistring", "libicu", "libpugixml",
          "libtomlplusplus", "libexpat", "libbrotli", "libz.so"})
        EXPECT_EQ(ended->out.find(library), std::string::npos) << library << " in\n" << ended->out;
    EXPECT_NE(ended->out.find("libstdc++.so.6 => "), std::string::npos) << ended->out;

    // A copy of the C++ library brings its call_once machinery along, whether exported or not.
    std::vector<std::filesystem::path> binaries{lanternix_executable()};
    for (const auto &entry : std::filesystem::directory_iterator(lanternix_executable().parent_path()))
        if (entry.path().extension() == ".so" && entry.path().filename().string().starts_with("lanternix-"))
            binaries.push_back(entry.path());
    ASSERT_GT(binaries.size(), 2u);
    for (const auto &binary : binaries) {
        ChildProcess nm("/usr/bin/nm", {"nm", "--defined-only", binary.string()}, {});
        auto listed = nm.wait(ROLE_LIMIT);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->code, 0) << binary << ": " << listed->err;
        for (const char *name : {" __once_proxy\n", " _ZSt15__once_callable\n"})
            EXPECT_EQ(listed->out.find(name), std::string::npos) << binary << " has a C++ library of its own";
    }
}

// A call of the --mcp role through the stubs of a library opened on first use: the executable
// opens libgit2 itself at the diff's first call, and the diff is right.
TEST(Roles, McpOpensLibgit2AtItsFirstCall) {
    TempDir t;
    const auto repo = t.mkdir("repo");
    t.write("repo/a.html", "<p>hi</p>\n");
    const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@example.com ";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add a.html && " + git + "commit -qm one").c_str()),
              0);
    t.write("repo/a.html", "<p>hi there</p>\n");
    t.write(
        "stdin",
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_git_diff","arguments":{"path":"a.html"}}})"
        "\n");
    // The loader says which libraries it opened and who asked for them.
    const std::string command = "LD_DEBUG=files LD_DEBUG_OUTPUT='" + (t / "loader").string() + "' '" +
                                lanternix_executable().string() + "' --mcp '" + repo.string() + "' < '" +
                                (t / "stdin").string() + "' > '" + (t / "stdout").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(t.read("stdout").find("+<p>hi there</p>"), std::string::npos) << t.read("stdout");
    std::string loader;
    for (const auto &name : t.names())
        if (name.starts_with("loader."))
            loader += t.read(name);
    const auto opened = loader.find("file=libgit2.so");
    ASSERT_NE(opened, std::string::npos) << loader;
    const std::string line = loader.substr(opened, loader.find('\n', opened) - opened);
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's runtime takes every dlopen call on the way: the loader names it.
    EXPECT_NE(line.find("dynamically loaded by "), std::string::npos) << line;
    EXPECT_NE(line.find("/libasan.so"), std::string::npos) << line;
#else
    EXPECT_NE(line.find("dynamically loaded by " + lanternix_executable().string()), std::string::npos)
        << line;
#endif
    // Nothing else of the stubbed libraries was needed for it.
    for (const char *library : {"file=libicuuc", "file=libpugixml", "file=libexpat", "file=libidn2"})
        EXPECT_EQ(loader.find(library), std::string::npos) << library;
}

TEST(Roles, CrashReporterRoleComesFirstAndEndsWithZero) {
    auto exe = lanternix_executable().string();
    // Set but empty, and with launcher arguments that the command-line client would refuse.
    ChildProcess child(exe, {exe, "--cli", "--wait"}, {{"_LANTERNIX_SENTRY_REPORTER", ""}});
    auto end = child.wait(ROLE_LIMIT);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->signalled);
    EXPECT_EQ(end->code, 0);
    EXPECT_EQ(end->err.find("lanternix: "), std::string::npos) << end->err;
    EXPECT_EQ(end->out, "");
}

TEST(Roles, CommandLineClientFailureIsStatusOneWithItsMessage) {
    auto exe = lanternix_executable().string();
    ChildProcess child(exe, {exe, "--cli", "index.html"}, {{"_LANTERNIX_SENTRY_REPORTER", std::nullopt}});
    auto end = child.wait(ROLE_LIMIT);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);
    EXPECT_TRUE(end->err.starts_with("lanternix: ")) << end->err;
    EXPECT_TRUE(end->err.ends_with("\n"));
}

TEST(Roles, McpWhileDisabledPrintsTheMessageAndEndsWithOne) {
    build_info::testing::ScopedDisable off("integrations.mcp.enabled");
    TempProject project;
    unsetenv("_LANTERNIX_SENTRY_REPORTER");
    testing::internal::CaptureStderr();
    const int status = entry::run({"lanternix", "--mcp", project.root().string()});
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "The local MCP server is disabled in this build\n");
}

TEST(Roles, McpOnlyAsTheFirstArgumentAndInLowerCase) {
    TempProject project;
    expect_application_runs_until(SIGTERM, {"foo", "--mcp"});
    expect_application_runs_until(SIGTERM, {"--MCP", project.root().string()});
}

TEST(Roles, ApplicationStaysUpWithoutADisplayAndEndsCleanlyOnSigint) {
    expect_application_runs_until(SIGINT, {});
}

TEST(Roles, ApplicationEndsCleanlyOnSigterm) {
    expect_application_runs_until(SIGTERM, {});
}
