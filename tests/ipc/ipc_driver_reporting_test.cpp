// The error-reporting commands through the driver, as a page calls them, from a fresh home (this
// build has no service address, so reporting is never configured here).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "context/configuration.h"
#include "driver_process.h"
#include "support/json.h"
#include "support/non_regular_files.h"
#include "support/random.h"

namespace {

namespace fs = std::filesystem;

// Feeds a fixed list of JSON requests, one per line, to a driver run in a new temporary home and
// compares the lines it answers with exact text. The home folder is what links the steps: a first
// run stores the reporting choice, then the stored file is replaced and a second run shows how the
// driver copes. The second test starts from homes where something other than a regular file
// already holds that place. Output is collected before the home is deleted, and the checks then
// work on the copies.
const std::string SCRIPT = R"({"window": "main", "open": true, "id": 0}
{"window": "main", "cmd": "reporting_status", "args": {}, "id": 1}
{"window": "main", "cmd": "set_reporting_enabled", "args": {"enabled": false}, "id": 2}
{"window": "main", "cmd": "set_reporting_enabled", "args": {"enabled": "yes"}, "id": 3}
{"window": "main", "cmd": "report_frontend_error", "args": {"event": {"message": "x"}}, "id": 4}
{"window": "main", "cmd": "reporting_status", "args": {}, "id": 5}
)";

// A path that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(IpcDriverReporting, FromAFreshHome) {
    auto home = fs::temp_directory_path() / ("ipc-driver-reporting-" + support::random_text(8));
    fs::create_directories(home);
    auto lines = run_driver_in(home, SCRIPT);
    // The first run decides where the file goes, so it is searched for by name. If none was
    // written, the path stays empty, `stored` is empty too, and the pattern check below fails.
    fs::path file;
    for (auto &entry : fs::recursive_directory_iterator(home / "config"))
        if (entry.path().filename() == "error-reporting.json")
            file = entry.path();
    const std::string stored = file.empty() ? "" : read_file(file);

    std::vector<std::string> shown;
    // Drops the reply to the opening request (id 0) and events of other kinds. Replies and
    // reporting events stay in one list, so their relative order is checked as well.
    for (const auto &line : lines)
        if ((line.contains("id") && line["id"] != 0) ||
            line.value("event", "") == "lanternix:reporting-changed")
            shown.push_back(support::dump(line));
    // The change event comes before the reply to request 2. The badly typed request 3 causes no
    // event and changes nothing, as request 5 still shows false.
    const std::vector<std::string> expected{
        R"({"id":1,"ok":{"enabled":true,"configured":false,"active":false}})",
        R"({"event":"lanternix:reporting-changed","target":null,"payload":{"enabled":false,"configured":false,"active":false}})",
        R"({"id":2,"ok":{"enabled":false,"configured":false,"active":false}})",
        R"({"id":3,"err":"invalid args `enabled` for command `set_reporting_enabled`: invalid type: string \"yes\", expected a boolean"})",
        R"({"id":4,"err":"reporting_disabled"})",
        R"({"id":5,"ok":{"enabled":false,"configured":false,"active":false}})",
    };
    EXPECT_EQ(shown, expected);
    // The revision differs between runs, so its shape is checked: 36 characters, hex digits or
    // dashes. The match covers the whole file, so even a trailing newline would fail.
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\{"enabled":false,"revision":"[0-9a-f-]{36}"\})")))
        << stored;

    // A folder in place of the file: reporting counts as off, and the choice cannot be stored.
    fs::remove(file);
    // The file has to be removed first, because a directory cannot be created under a name that a
    // file holds.
    fs::create_directory(file);
    auto again = run_driver_in(home, R"({"window": "main", "open": true, "id": 0}
{"window": "main", "cmd": "reporting_status", "args": {}, "id": 1}
{"window": "main", "cmd": "set_reporting_enabled", "args": {"enabled": true}, "id": 2}
)");
    fs::remove_all(home);
    // With fewer than two lines, `size() - 2` would wrap around and index far outside the vector.
    ASSERT_GE(again.size(), 2u);
    // Counting from the end skips whatever the opening request produced. It also means that the
    // failed choice may put no event between or after the two replies.
    EXPECT_EQ(support::dump(again[again.size() - 2]),
              R"({"id":1,"ok":{"enabled":false,"configured":false,"active":false}})");
    EXPECT_EQ(support::dump(again.back()), R"({"id":2,"err":"reporting_preference"})");
}

// A FIFO or a device in place of the file: the status answers at once with reporting off, the
// commands after it are answered, and choosing again replaces it with the stored choice.
TEST(IpcDriverReporting, AFifoOrADeviceInPlaceOfTheFile) {
    for (const auto &c : testing_support::NON_REGULAR_FILES) {
        auto home = fs::temp_directory_path() / ("ipc-driver-reporting-" + support::random_text(8));
        // Nothing has run in this home yet, so the path is spelled out here and its folders are
        // made by hand.
        const fs::path file = home / "config" / std::string(context::IDENTIFIER) / "error-reporting.json";
        fs::create_directories(file.parent_path());
        ASSERT_EQ(c.place(file.c_str()), 0) << c.name;
        auto lines = run_driver_in(home, R"({"window": "main", "cmd": "reporting_status", "args": {}, "id": 1}
{"window": "main", "cmd": "set_reporting_enabled", "args": {"enabled": true}, "id": 2}
{"window": "main", "cmd": "reporting_status", "args": {}, "id": 3}
)");
        // `symlink_status` does not follow links, so a link to a regular file would not pass. It
        // has to be read before the home is removed.
        const bool regular = fs::is_regular_file(fs::symlink_status(file));
        fs::remove_all(home);
        std::vector<std::string> shown;
        for (const auto &line : lines)
            if (line.contains("id"))
                shown.push_back(support::dump(line));
        // The first status is off, while a home with no file at all starts with reporting on.
        const std::vector<std::string> expected{
            R"({"id":1,"ok":{"enabled":false,"configured":false,"active":false}})",
            R"({"id":2,"ok":{"enabled":true,"configured":false,"active":false}})",
            R"({"id":3,"ok":{"enabled":true,"configured":false,"active":false}})",
        };
        EXPECT_EQ(shown, expected) << c.name;
        EXPECT_TRUE(regular) << c.name;
    }
}

} // namespace
