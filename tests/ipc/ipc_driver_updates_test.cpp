// The update commands through the driver, as a page calls them, from a driver copied into an
// application bundle and from one that is not in a bundle.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver_process.h"
#include "support/json.h"
#include "support/random.h"

namespace ipc_driver_updates_test {

namespace {

namespace fs = std::filesystem;

// Ids 0 and 1 only open the windows. Ids 2 to 6 are the update commands under test, the last of
// them with an id that is no UUID.
const std::string SCRIPT = R"({"window": "main", "open": true, "id": 0}
{"window": "project-window-5b0e8f0c-0d3e-4a51-9f6a-2d8a3c1e7b10", "open": true, "id": 1}
{"window": "project-window-5b0e8f0c-0d3e-4a51-9f6a-2d8a3c1e7b10", "cmd": "desktop_update_check", "args": {"automatic": true}, "id": 2}
{"window": "main", "cmd": "desktop_update_download", "args": {"version": "99.0.0"}, "id": 3}
{"window": "main", "cmd": "desktop_update_install", "args": {"version": "99.0.0", "progress": "__CHANNEL__:4"}, "id": 4}
{"window": "main", "cmd": "desktop_update_prepared", "args": {"id": "0b0e8f0c-0d3e-4a51-9f6a-2d8a3c1e7b10", "ready": true}, "id": 5}
{"window": "main", "cmd": "desktop_update_prepared", "args": {"id": "not-a-uuid", "ready": true}, "id": 6}
)";

// Drops events and the replies to the two opening lines, so out[i] is the answer to id i + 2. Ids
// must be integers.
std::vector<support::Json> replies(const std::vector<support::Json> &lines) {
    std::vector<support::Json> out;
    for (const auto &line : lines)
        if (line.contains("id") && line["id"].get<int>() >= 2)
            out.push_back(line);
    return out;
}

TEST(IpcDriverUpdates, InsideAndOutsideABundle) {
    auto home = fs::temp_directory_path() / ("ipc-driver-updates-" + support::random_text(8));
    auto macos = home / "Lanternix.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    // The copy sits where a macOS bundle keeps its executable, so the same binary can run inside a
    // bundle and outside one.
    fs::copy_file(LX_IPC_DRIVER, macos / "lanternix");

    // Both runs must finish before the home is removed, because the copied driver lies below it.
    auto inside = replies(run_driver_in(home, SCRIPT, "", (macos / "lanternix").string()));
    auto outside = replies(run_driver_in(home, SCRIPT));
    fs::remove_all(home);

    ASSERT_EQ(outside.size(), 5u);
    // Stops at id 5: the malformed id of the last request is checked only inside the bundle.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(outside[i]["err"], "unavailable") << outside[i];
    ASSERT_EQ(inside.size(), 5u);
    EXPECT_EQ(support::dump(inside[0]), R"({"id":2,"ok":null})");
    // The check before these offered no update, so a request about version 99.0.0 is answered as
    // changed.
    EXPECT_EQ(inside[1]["err"], "changed");
    EXPECT_EQ(inside[2]["err"], "changed");
    EXPECT_EQ(inside[3]["err"], "changed");
    EXPECT_TRUE(inside[4]["err"].get<std::string>().starts_with("invalid args `id` for command `desktop_update_prepared`"))
        << inside[4];
}

} // namespace

} // namespace ipc_driver_updates_test
