// Finding programs: only absolute PATH entries count, so a program in the folder the core was
// started from (a project) is never run in place of the real one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/desktop.h"
#include "platform/program_lookup.h"
#include "support/fake_agent.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;

// Runs in `folder` for the life of the object.
class ScopedFolder {
public:
    explicit ScopedFolder(const fs::path &folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~ScopedFolder() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST(ProgramLookup, SkipsEmptyAndRelativeEntries) {
    TempDir dir;
    for (auto folder : {"here", "abs", "late"})
        testing_support::write_fake_agent(dir / folder, "tool", "exit 0");
    testing_support::write_fake_agent(dir.path(), "tool", "exit 0");
    dir.mkdir("dirs/tool"); // a folder of that name is passed over
    ScopedFolder inside(dir.path());
    const std::string abs = (dir / "abs").string(), dirs = (dir / "dirs").string();
    struct Case {
        std::optional<std::string> path;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {":" + abs, dir / "abs/tool"},  {"::.:here:" + dirs + ":" + abs, dir / "abs/tool"},
        {"here:.:", dir / "late/tool"}, {std::nullopt, dir / "late/tool"},
        {"", dir / "late/tool"},
    };
    for (const auto &c : cases) {
        ScopedEnv path("PATH", c.path ? c.path->c_str() : nullptr);
        EXPECT_EQ(platform::find_program({"tool"}, {"relative", dir / "late"}), c.found)
            << c.path.value_or("unset");
        EXPECT_EQ(platform::find_program({"tool"}), c.found == dir / "abs/tool" ? c.found : std::nullopt);
    }
    // Folder by folder, and within one folder name by name; a name with a slash is no name.
    testing_support::write_fake_agent(dir / "late", "other", "exit 0");
    ScopedEnv path("PATH", abs.c_str());
    EXPECT_EQ(platform::find_program({"other", "tool"}, {dir / "late"}), dir / "abs/tool");
    EXPECT_EQ(platform::find_program({"../abs/tool"}, {dir / "late"}), std::nullopt);
}

// The opener of reveal and open (view_in_finder, a website) is never the project's own.
TEST(ProgramLookup, DesktopOpenerIsNeverTakenFromTheWorkingFolder) {
    TempDir dir;
    testing_support::write_fake_agent(dir / "project", "xdg-open", "echo \"$1\" > \"$0.ran\"");
    testing_support::write_fake_agent(dir / "bin", "xdg-open", "echo \"$1\" > \"$0.ran\"");
    ScopedFolder inside(dir / "project");
    const std::string path = ":" + (dir / "bin").string();
    ScopedEnv env("PATH", path.c_str());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ASSERT_TRUE(platform::desktop::system().reveal(dir / "project/index.html", dir / "project"));
    for (int i = 0; i < 1000 && !fs::exists(dir / "bin/xdg-open.ran"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dir.read("bin/xdg-open.ran"), (dir / "project").string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "project/xdg-open.ran"));

    ScopedEnv only_relative("PATH", ":.");
    EXPECT_EQ(platform::desktop::system().open("https://example.com").error(),
              "xdg-open: No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "project/xdg-open.ran"));
}

} // namespace
