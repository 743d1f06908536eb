// The driver as a black box: JSON lines in, JSON lines out.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/json.h"
#include "support/random.h"

namespace {

std::vector<support::Json> run_driver(const std::string& input) {
    auto file = std::filesystem::temp_directory_path() / ("ipc-driver-" + support::random_text(8));
    std::ofstream(file) << input;
    std::vector<support::Json> lines;
    // The core restores sessions from the data folder: keep the driver away from the user's own.
    auto home = std::filesystem::temp_directory_path() / ("ipc-driver-home-" + support::random_text(8));
    std::filesystem::create_directories(home);
    std::string command = "HOME=" + home.string() + " XDG_DATA_HOME=" + (home / "data").string() +
                          " XDG_CONFIG_HOME=" + (home / "config").string() + " XDG_CACHE_HOME=" +
                          (home / "cache").string() + " " + std::string(LX_IPC_DRIVER) + " < " + file.string();
    FILE* out = popen(command.c_str(), "r");
    EXPECT_NE(out, nullptr);
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        auto value = support::parse_json(line);
        EXPECT_TRUE(value) << line;
        if (value)
            lines.push_back(*value);
        line.clear();
    }
    EXPECT_EQ(pclose(out), 0);
    std::filesystem::remove(file);
    std::filesystem::remove_all(home);
    return lines;
}

TEST(IpcDriver, AnswersEachLineInOrder) {
    auto lines = run_driver(R"({"window": "main", "open": true, "id": 1}
{"window": "tools-window-1", "cmd": "save_source", "args": {"path": "a"}, "id": 2}
{"window": "main", "cmd": "git_read_index", "id": "three"}
not json

{"window": "main", "cmd": "trash_project_item"}
{"window": "main", "open": true, "id": 5}
{"window": "main", "cmd": "build_feature_signature", "args": null, "id": 6}
)");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(support::dump(lines[0]), R"({"id":1,"ok":null})");
    EXPECT_EQ(support::dump(lines[1]), R"({"id":2,"err":"Command save_source not allowed by ACL"})");
    EXPECT_EQ(support::dump(lines[2]), R"({"id":"three","err":"Command git_read_index not allowed by ACL"})");
    EXPECT_TRUE(lines[3]["err"].get<std::string>().starts_with("invalid JSON line: ")) << lines[3];
    EXPECT_FALSE(lines[4].contains("id"));
    EXPECT_TRUE(lines[4].contains("err"));
    EXPECT_EQ(support::dump(lines[5]), R"({"id":5,"ok":null})"); // already open: nothing to do
    EXPECT_EQ(lines[6]["id"], 6);
    EXPECT_EQ(lines[6]["ok"].get<std::string>().size(), 64u);
}

TEST(IpcDriver, EmptyInputEndsCleanly) { EXPECT_TRUE(run_driver("").empty()); }

} // namespace

namespace {

// The driver runs the whole core: a project opened in `main` is listed, read and saved.
TEST(IpcDriver, RunsProjectCommandsOnTheRealCore) {
    auto root = std::filesystem::temp_directory_path() / ("ipc-driver-project-" + support::random_text(8));
    std::filesystem::create_directories(root / "emails");
    std::ofstream(root / "emails" / "a.html") << "<p>hi</p>\n";
    root = std::filesystem::canonical(root);
    support::Json open = {{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root.string()}}}, {"id", 1}};
    support::Json list = {{"window", "main"}, {"cmd", "project_files"}, {"id", 2}};
    support::Json read = {{"window", "main"}, {"cmd", "read_source"}, {"args", {{"path", "emails/a.html"}}}, {"id", 3}};
    auto lines = run_driver(support::dump(open) + "\n" + support::dump(list) + "\n" + support::dump(read) + "\n");
    std::map<int, support::Json> replies;
    for (auto& line : lines)
        if (line.contains("id"))
            replies[line["id"].get<int>()] = line;
    ASSERT_EQ(replies.size(), 3u) << support::dump(support::Json(lines));
    EXPECT_TRUE(replies[1].contains("ok")) << replies[1];
    EXPECT_EQ(replies[2]["ok"]["files"], support::Json::array({"emails/a.html"})) << replies[2];
    EXPECT_EQ(replies[3]["ok"]["content"], "<p>hi</p>\n") << replies[3];
    std::filesystem::remove_all(root);
}

} // namespace
