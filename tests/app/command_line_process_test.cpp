// The `lanternix` command against the real executable running headless, as a person in a terminal
// uses it: open a folder, open a file and wait, and the application ending under a waiting client.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/digest.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using EnvChange = ChildProcess::EnvChange;

namespace {

// Bounds each wait on its own, not the test as a whole, so several slow steps can add up to more
// than 20 s.
constexpr auto LIMIT = 20s;

// A private copy of the executable: the socket follows the executable's path, so other tests
// running the build's executable at the same time never answer this one's clients.
fs::path private_executable(const TempDir &dir) {
    const fs::path copy = dir / "lanternix";
    std::error_code error;
    // A hard link cannot cross file systems, hence the copy as fallback. A symbolic link would not
    // do: canonical() below would resolve it back to the build's own path, and with it the shared
    // socket.
    fs::create_hard_link(testing_support::lanternix_executable(), copy, error);
    if (error)
        fs::copy_file(testing_support::lanternix_executable(), copy);
    // The test hashes this path to find the socket, so it has to be the resolved spelling even
    // when the temporary folder is reached through a link.
    return fs::canonical(copy);
}

std::vector<EnvChange> scratch(const TempDir &home) {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"_LANTERNIX_SENTRY_REPORTER", std::nullopt}};
}

// Joins the contents of the folder's files in no particular order, so callers can only search the
// result. A missing folder yields an empty string, because the error_code overload does not throw.
std::string records_text(const fs::path &folder) {
    std::string all;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        std::ifstream in(entry.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

} // namespace

TEST(CommandLineProcess, OpensInTheRunningApplicationAndWaits) {
    TempDir home, bin, files;
    const auto exe = private_executable(bin);
    const auto env = scratch(home);
    // The socket lives under /tmp, outside the scratch home: one folder per effective user, one
    // name per executable path, made of the first 20 hex digits of its hash.
    const fs::path socket = fs::path("/tmp/lanternix-cli-" + std::to_string(geteuid())) /
                            (support::sha256_hex(exe.native()).substr(0, 20) + ".sock");

    // Nothing listens yet, and this executable is not inside an application bundle.
    {
        // This has to run before the application starts, since a listener on the socket would give
        // the client something to connect to.
        ChildProcess client(exe, {exe.string(), "--cli"}, env);
        auto end = client.wait(LIMIT);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->code, 1);
        EXPECT_EQ(end->err, "lanternix: Run this command from an installed Lanternix.app / Usa una "
                            "Lanternix.app instalada\n");
    }

    ChildProcess app(exe, {exe.string()}, env);
    ASSERT_TRUE(testing_support::poll_until(LIMIT, [&] { return fs::exists(socket); })) << "no listener";
    // lstat looks at the entry itself and not at a link's target; the 0777 mask drops the file
    // type bits before the comparison.
    struct stat info {};
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(socket.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    fs::create_directories(files / "site");
    std::ofstream(files / "a.html") << "<p>a</p>";
    {
        ChildProcess client(exe, {exe.string(), "--cli", (files / "site").string()}, env);
        auto end = client.wait(LIMIT);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->code, 0) << end->err;
        EXPECT_EQ(end->err, "");
        EXPECT_EQ(end->out, "");
    }
    const auto records = home / "data" / "app.lanternix.desktop" / "project-windows";
    // Read without polling: the window's record must already be on disk when the client exits.
    EXPECT_NE(records_text(records).find((files / "site").string()), std::string::npos);

    ChildProcess waiting(exe, {exe.string(), "--cli", "--wait", (files / "a.html").string()}, env);
    // A missing folder counts as 0, as the failed iterator equals the end iterator.
    auto count = [&] {
        std::error_code error;
        return std::distance(fs::directory_iterator(records, error), fs::directory_iterator());
    };
    // One record from the `site` folder above plus one for `a.html` makes 2.
    ASSERT_TRUE(testing_support::poll_until(LIMIT, [&] { return count() == 2; }))
        << "the file's window did not open";
    EXPECT_TRUE(waiting.still_running_after(500ms)) << "the client returned while its window is open";

    app.signal(SIGTERM);
    auto ended = app.wait(LIMIT);
    ASSERT_TRUE(ended);
    // Exit code 0 without a signal shows that the application handled SIGTERM and was not killed
    // by it.
    EXPECT_FALSE(ended->signalled);
    EXPECT_EQ(ended->code, 0) << ended->err;
    auto client_end = waiting.wait(LIMIT);
    ASSERT_TRUE(client_end);
    EXPECT_EQ(client_end->code, 1);
    EXPECT_EQ(client_end->err, "lanternix: Lanternix closed the command-line connection before completion\n");
    EXPECT_FALSE(fs::exists(socket));
    // The folder outlasts the socket because the user's other copies keep their sockets there too.
    EXPECT_TRUE(fs::is_directory(socket.parent_path()));
}
