// Untitled recovery, detached-tab restore, project items and new sources, driven black-box
// through the ipc-driver with HOME and the XDG folders in a scratch folder kept across runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "driver_process.h"
#include "support/json.h"
#include "support/random.h"

namespace fs = std::filesystem;

namespace {

// Owns one home folder for the length of a test. Every run starts a new driver process on that
// same folder, so what a second run can see of the first is what the driver left on disk. The
// folder is removed with the object, so paths taken from it must not be used after that.
class Scratch {
public:
    Scratch() : home_(fs::temp_directory_path() / ("ipc-sessions-" + support::random_text(8))) {
        fs::create_directories(home_);
        // The folder has to exist before canonical can resolve it. Resolving matters where the
        // temporary folder is reached through a symlink: the trash test compares a full path built
        // from home() with text written by the driver.
        home_ = fs::canonical(home_);
    }
    ~Scratch() { fs::remove_all(home_); }
    const fs::path &home() const { return home_; }
    fs::path data() const { return home_ / "data" / "app.lanternix.desktop"; }

    // One driver process: the replies by id.
    std::map<int, support::Json> run(const std::vector<support::Json> &requests) const {
        // Requests go in as one JSON object per line, in the order given, so a later request may
        // depend on an earlier one. Output lines without an id are dropped, and a window opened
        // through open_window has no id to look up. Indexing the result with an id that got no
        // reply yields a default Json, which then fails the comparison.
        std::string input;
        for (const auto &request : requests)
            input += support::dump(request) + "\n";
        std::map<int, support::Json> replies;
        for (auto &line : run_driver_in(home_, input))
            if (line.contains("id"))
                replies[line["id"].get<int>()] = line;
        return replies;
    }

private:
    fs::path home_;
};

support::Json call(std::string window, std::string command, support::Json args, int id) {
    return {
        {"window", std::move(window)}, {"cmd", std::move(command)}, {"args", std::move(args)}, {"id", id}};
}

support::Json open_window(std::string window) {
    return {{"window", std::move(window)}, {"open", true}};
}

std::string read(const fs::path &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(SessionsDriver, UntitledWorkOutlivesTheProcess) {
    Scratch scratch;
    support::Json session = {{"drafts", {{"untitled://2", "b"}, {"untitled://1", "a"}}},
                             {"layout", {{"order", {2, 1}}}}};
    // The second request is refused because 7a is not a plain number, and the stored file still
    // holds the first session, so a refused call does not overwrite saved work. The drafts were
    // passed as 2 then 1 and are stored as 1 then 2, while the order array keeps [2,1]: object
    // members are sorted and arrays are not.
    auto first = scratch.run(
        {call("main", "retain_untitled_session", {{"session", session}}, 1),
         call("main", "retain_untitled_session", {{"session", {{"drafts", {{"untitled://7a", "x"}}}}}}, 2)});
    EXPECT_EQ(support::dump(first[1]), R"({"id":1,"ok":null})");
    EXPECT_EQ(first[2]["err"], "Invalid untitled tab name");
    const std::string stored =
        R"({"drafts":{"untitled://1":"a","untitled://2":"b"},"layout":{"order":[2,1]}})";
    EXPECT_EQ(read(scratch.data() / "recovery" / "untitled-main.json"), stored);

    auto second = scratch.run({call("main", "recover_untitled_session", {}, 1)});
    EXPECT_EQ(support::dump(second[1]["ok"]), stored);
}

TEST(SessionsDriver, DetachedRecordsComeBackAtTheNextStart) {
    Scratch scratch;
    const std::string settings = "detached-tab-3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
    const std::string empty = "detached-tab-0c1b2a3f-4e5d-4c6b-8a7f-9e8d7c6b5a4f";
    fs::create_directories(scratch.data() / "detached-tabs");
    std::ofstream(scratch.data() / "detached-tabs" / (settings + ".json")) << R"({"kind":"settings"})";
    std::ofstream(scratch.data() / "detached-tabs" / (empty + ".json")) << R"({"kind":"empty"})";

    // Both record files exist before the process starts. The settings window answers without being
    // opened by a request, whereas the record of kind empty gives an error even after its window
    // is opened. Its file must still be there afterwards: failing to load a record does not delete
    // it.
    auto replies = scratch.run({call(settings, "load_detached_tab", {}, 1), open_window(empty),
                                call(empty, "load_detached_tab", {}, 2)});
    EXPECT_EQ(support::dump(replies[1]["ok"]), R"({"tab":{"kind":"settings"},"raster":null})");
    EXPECT_EQ(replies[2]["err"], "The detached tab is unavailable");
    EXPECT_TRUE(fs::exists(scratch.data() / "detached-tabs" / (empty + ".json")));
}

TEST(SessionsDriver, RenameNeverReplacesAndTrashKeepsTheFileInTheTrash) {
    Scratch scratch;
    fs::path root = scratch.home() / "site";
    fs::create_directories(root);
    std::ofstream(root / "a.html") << "a";
    std::ofstream(root / "b.html") << "b";
    auto item = [&](std::string path, std::string name) {
        return support::Json{{"root", root.string()}, {"path", path}, {"name", name}, {"kind", "file"}};
    };
    // The order carries the test: request 2 is refused and leaves a.html in place, so request 3
    // can still rename it to c.html, the name request 4 then trashes. The content "a" found in the
    // trash, and "b" still in b.html, show that neither file was overwritten on the way.
    auto replies = scratch.run({call("main", "open_project", {{"root", root.string()}}, 1),
                                call("main", "rename_project_item", item("a.html", "b.html"), 2),
                                call("main", "rename_project_item", item("a.html", "c.html"), 3),
                                call("main", "trash_project_item",
                                     {{"root", root.string()}, {"path", "c.html"}, {"kind", "file"}}, 4)});
    ASSERT_TRUE(replies[1].contains("ok")) << replies[1];
    EXPECT_EQ(replies[2]["err"], "rename_exists");
    EXPECT_EQ(replies[3]["ok"], "c.html");
    EXPECT_EQ(support::dump(replies[4]), R"({"id":4,"ok":null})");
    EXPECT_EQ(read(root / "b.html"), "b");
    EXPECT_FALSE(fs::exists(root / "c.html"));
    fs::path trash = scratch.home() / "data" / "Trash";
    EXPECT_EQ(read(trash / "files" / "c.html"), "a");
    // The newlines on both sides make this match a whole line of the info file, so a longer path
    // that merely starts with the same text would not pass.
    EXPECT_NE(read(trash / "info" / "c.html.trashinfo").find("\nPath=" + (root / "c.html").string() + "\n"),
              std::string::npos)
        << read(trash / "info" / "c.html.trashinfo");
}

TEST(SessionsDriver, NewSourcesNeedTheDialogAndTheProjectsOwner) {
    Scratch scratch;
    const std::string detached = "detached-tab-3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
    support::Json save = {
        {"filename", "new.html"}, {"content", "<p>"}, {"protected", support::Json::array()}};
    support::Json with_root = save;
    with_root["root"] = scratch.home().string();
    // The first save names no root and answers null without an error. The second comes from a
    // detached window and names a root which that window never opened as a project, so it is
    // refused on ownership.
    auto replies = scratch.run({call("main", "save_new_source", save, 1), open_window(detached),
                                call(detached, "save_new_source", with_root, 2)});
    EXPECT_EQ(support::dump(replies[1]), R"({"id":1,"ok":null})");
    EXPECT_EQ(replies[2]["err"], "This window does not own the project");
}
