// The image import commands through the whole command road, on the driver.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "context/configuration.h"
#include "images/image_fixtures.h"
#include "images/import.h"
#include "ipc/driver_process.h"
#include "support/base64.h"
#include "support/random.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

// A home folder for a driver that runs as a process of its own. Tests put files here before the
// run and look at them afterwards, since the folder outlives the process.
struct DriverHome {
    TempDir home;
    fs::path drafts() const { return home.path() / "data" / context::IDENTIFIER / "image-drafts" / "main"; }
    fs::path recovery() const {
        return home.path() / "data" / context::IDENTIFIER / "recovery" / "untitled-main.json";
    }
    // Writes the file directly, so to the driver it is a draft from an earlier run. The type and
    // content of `data` are not checked, which lets a test place a wrong one.
    std::string place(const std::string &data, const std::string &name = "a.png") {
        const std::string id = support::uuid_v4();
        fs::create_directories(drafts());
        std::ofstream(drafts() / (id + ".json"))
            << support::dump(Json{{"id", id}, {"name", name}, {"data", data}});
        return id;
    }
    // Sends one JSON value per line and returns what the driver wrote. The process starts and ends
    // within this call, so each call is a separate run on the same home.
    std::vector<Json> run(const std::vector<Json> &lines, const std::string &driver = LX_IPC_DRIVER) {
        std::string input;
        for (const auto &line : lines)
            input += support::dump(line) + "\n";
        return run_driver_in(home.path(), input, "", driver);
    }
};

// `id` comes back in the answer and is the only link between the two, so it has to be unique
// within a script.
Json call(const std::string &window, const std::string &command, Json args, int id) {
    return Json{{"window", window}, {"cmd", command}, {"args", std::move(args)}, {"id", id}};
}

// Searches by id because events and other lines may stand between the answers. The pointer leads
// into `lines` and is valid only as long as that vector is; without an answer it is null.
const Json *reply(const std::vector<Json> &lines, int id) {
    for (const auto &line : lines)
        if (line.contains("id") && line["id"] == id)
            return &line;
    return nullptr;
}

} // namespace

TEST(ImageImport, DriverReadsTakesAndForgetsDrafts) {
    DriverHome h;
    const std::string png = "data:image/png;base64," + support::base64_encode(fixtures::png(1, 1));
    const std::string read = h.place(png);
    const std::string unread = h.place(png);
    const std::string forgotten = h.place(png);
    // JPEG bytes declared as PNG, which the driver must notice when it reads the draft.
    const std::string mislabelled =
        h.place("data:image/png;base64," + support::base64_encode(fixtures::encoded(2, 2, ".jpg")));
    std::ofstream(h.drafts() / "notes.txt") << "mine";
    std::string upper = read;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The reads come before the take, because taking prunes drafts that nothing refers to.
    // Forgetting the same draft twice shows that the second request is no error, and the last line
    // leaves out the required argument.
    auto lines = h.run({
        call("main", "read_image_draft", {{"id", read}}, 1),
        call("main", "read_image_draft", {{"id", upper}}, 2),
        call("main", "read_image_draft", {{"id", mislabelled}}, 3),
        call("main", "take_image_imports", Json::object(), 4),
        call("main", "forget_image_draft", {{"id", forgotten}}, 5),
        call("main", "forget_image_draft", {{"id", forgotten}}, 6),
        call("project-window-x", "take_image_imports", Json::object(), 7),
        {{"window", "main"}, {"cmd", "read_image_draft"}, {"args", Json::object()}, {"id", 8}},
    });
    // Checked first because the next line dereferences the pointer.
    ASSERT_TRUE(reply(lines, 1));
    // Compared as text, so the order of the fields counts as well.
    EXPECT_EQ(support::dump((*reply(lines, 1))["ok"]),
              support::dump(Json{{"id", read}, {"name", "a.png"}, {"data", png}}));
    EXPECT_EQ((*reply(lines, 2))["err"], "image_import_read");
    EXPECT_EQ((*reply(lines, 3))["err"], "image_import_invalid");
    EXPECT_EQ((*reply(lines, 4))["ok"], Json::array());
    EXPECT_TRUE((*reply(lines, 5))["ok"].is_null());
    EXPECT_TRUE((*reply(lines, 6))["ok"].is_null());
    EXPECT_EQ((*reply(lines, 7))["err"], "image_import_disabled");
    // Only the presence of an error is checked, not its wording.
    EXPECT_TRUE((*reply(lines, 8)).contains("err"));
    // After the run (the take pruned, the exit cleaned up), only the foreign file is left.
    EXPECT_FALSE(fs::exists(h.drafts() / (unread + ".json")));
    EXPECT_FALSE(fs::exists(h.drafts() / (read + ".json")));
    EXPECT_FALSE(fs::exists(h.drafts() / (forgotten + ".json")));
    EXPECT_TRUE(fs::exists(h.drafts() / "notes.txt"));
}

TEST(ImageImport, DriverKeepsDraftsWhileTheRecoveryFileCannotBeRead) {
    DriverHome h;
    const std::string png = "data:image/png;base64," + support::base64_encode(fixtures::png(1, 1));
    const std::string read = h.place(png);
    const std::string unread = h.place(png);
    fs::create_directories(h.recovery().parent_path());
    // 64 MiB and one byte, more than is read of a recovery file. The driver cannot know which
    // drafts it names and has to keep them all.
    std::ofstream(h.recovery()) << std::string(64 * 1024 * 1024 + 1, ' ');
    auto lines = h.run({
        call("main", "read_image_draft", {{"id", read}}, 1),
        call("main", "take_image_imports", Json::object(), 2),
    });
    // The unreadable file does not disturb the take itself; it only stops the deletion, both at
    // the take and at the exit.
    EXPECT_EQ((*reply(lines, 2))["ok"], Json::array());
    EXPECT_TRUE(fs::exists(h.drafts() / (read + ".json")));
    EXPECT_TRUE(fs::exists(h.drafts() / (unread + ".json")));
}

TEST(ImageMetadata, DriverChecksLocalImageSizes) {
    DriverHome h;
    TempDir project;
    // A folder with the name of an image, so the extension alone would let it through.
    fs::create_directories(project.path() / "img" / "d.svg");
    // The content is no PNG at all. The answer of 1,234 bytes shows that the command goes by name
    // and size and does not look inside, and that the extension may be in upper case.
    std::ofstream(project.path() / "img" / "A.PNG") << std::string(1234, 'p');
    std::ofstream(project.path() / "img" / "x.bmp") << "bm";
    TempDir other;
    const std::string root = project.path().string();
    auto check = [&](const std::string &path, int id, const std::string &with_root) {
        return call("main", "check_image_metadata", {{"root", with_root}, {"path", path}}, id);
    };
    // The first request comes before any project is open and the last names a root other than the
    // open one, so each end of the script has its own error.
    auto lines = h.run({
        check("img/A.PNG", 1, root),
        call("main", "open_project", {{"root", root}}, 2),
        check("img/A.PNG", 3, root),
        check("img/x.bmp", 4, root),
        check("img/m.png", 5, root),
        check("img/d.svg", 6, root),
        check("../x.png", 7, root),
        check("img/A.PNG", 8, other.path().string()),
    });
    EXPECT_EQ((*reply(lines, 1))["err"], "Open a project first");
    EXPECT_EQ((*reply(lines, 3))["ok"], (Json{{"bytes", 1234}}));
    // An extension that is not accepted, a missing file and a folder all give null, which means
    // "no size to report" and not a failure.
    for (int id : {4, 5, 6})
        EXPECT_TRUE((*reply(lines, id))["ok"].is_null()) << id;
    // Leaving the project is an error, even though a file that is merely missing is not.
    EXPECT_EQ((*reply(lines, 7))["err"], "Path must stay inside the project");
    EXPECT_EQ((*reply(lines, 8))["err"], "The active project changed");
}

TEST(SaveImageDraft, DriverSavesThroughTheDialog) {
    DriverHome h;
    TempDir project;
    fs::create_directories(project.path() / "sub");
    // The request below sends an empty list of protected paths, so the refusal of this folder
    // comes from the program itself, and it holds in this mixed spelling.
    fs::create_directories(project.path() / ".LaNtErNiX");
    const std::string png = fixtures::png(2, 2);
    const std::string data = "data:image/png;base64," + support::base64_encode(png);
    const std::string id = h.place(data);
    const std::string root = project.path().string();
    auto save = [&](int n, Json with_root) {
        return call("main", "save_image_draft",
                    {{"id", id},
                     {"filename", "a.png"},
                     {"root", with_root},
                     {"protected", Json::array()},
                     {"locale", "en"}},
                    n);
    };
    // Sets the answer for the save dialog that follows, so it has to stand in front of its
    // request. Null means that the user cancelled.
    auto dialog = [](const Json &path) { return Json{{"dialog", "save"}, {"answer", path}}; };
    // The same draft is saved each time and only the answer or the root changes. Request 6 has no
    // answer in front of it and no root, and the final read shows that saving does not use the
    // draft up.
    auto lines = h.run({
        call("main", "open_project", {{"root", root}}, 1),
        dialog(root + "/sub/x.PNG"),
        save(2, root),
        dialog(root + "/.LaNtErNiX/a.png"),
        save(3, root),
        dialog(root + "/y.jpg"),
        save(4, root),
        dialog(nullptr),
        save(5, root),
        save(6, nullptr),
        call("main", "read_image_draft", {{"id", id}}, 7),
    });
    ASSERT_TRUE(reply(lines, 2));
    EXPECT_EQ(support::dump((*reply(lines, 2))["ok"]),
              support::dump(Json{{"path", root + "/sub/x.PNG"}, {"relative", "sub/x.PNG"}, {"data", data}}));
    // Read in binary and compared with the original bytes: the image is written as it was, not
    // encoded again.
    std::ifstream in(project.path() / "sub" / "x.PNG", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), png);
    EXPECT_EQ((*reply(lines, 3))["err"], "image_import_protected");
    EXPECT_FALSE(fs::exists(project.path() / ".LaNtErNiX" / "a.png"));
    // The draft is a PNG, so a name ending in .jpg is refused instead of being converted.
    EXPECT_EQ((*reply(lines, 4))["err"], "image_import_format");
    // Cancelling is a normal outcome and gives null, not an error.
    EXPECT_TRUE((*reply(lines, 5))["ok"].is_null());
    EXPECT_EQ((*reply(lines, 6))["err"], "image_import_save");
    EXPECT_TRUE((*reply(lines, 7)).contains("ok"));
}

// Drops, opened files and the clipboard as the platform would deliver them, through the driver.
TEST(ImageDropsDriver, TakesDropsOpenedFilesAndPastes) {
    DriverHome h;
    TempDir project;
    TempDir files;
    const std::string png = fixtures::png(2, 2);
    auto place = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(files.path() / name, std::ios::binary) << bytes;
        return (files.path() / name).string();
    };
    const std::string a = place("a.png", png), b = place("b.txt", "text"), c = place("c.png", png);
    const std::string tif = place("t.TIF", fixtures::encoded(2, 2, ".tif"));
    // A folder with an image's name: it passes as an image by its extension but cannot be read,
    // which provides the failing half of a mixed drop.
    fs::create_directories(files.path() / "x.png");
    // A drop is answered before its images are ready, so a take without this wait could find the
    // queue still empty. The 10 seconds are only an upper bound.
    auto wait = Json{{"wait", image_import::EVENT}, {"ms", 10000}};
    auto take = [](int id) { return call("main", "take_image_imports", Json::object(), id); };
    // Each action is followed by a wait and a take, so every take holds the records of one action
    // only. The paste of plain text has no wait because it raises no event.
    auto lines = h.run({
        call("main", "open_project", {{"root", project.path().string()}}, 1),
        {{"window", "main"}, {"drop", {a, b}}, {"id", 2}},
        wait,
        take(3),
        {{"window", "main"}, {"drop", {tif}}, {"id", 4}},
        wait,
        take(5),
        {{"window", "main"}, {"drop", {(files.path() / "x.png").string(), c}}, {"id", 6}},
        {{"wait", image_import::EVENT}, {"ms", 10000}, {"count", 2}}, // one event per record
        take(7),
        {{"clipboard", {{"mime", "image/png"}, {"base64", support::base64_encode(png)}}}, {"id", 8}},
        call("main", "paste_clipboard_image", Json::object(), 9),
        wait,
        take(10),
        {{"clipboard", {{"text", "hello"}}}, {"id", 11}},
        call("main", "paste_clipboard_image", Json::object(), 12),
        {{"window", "main"}, {"focus", true}, {"id", 13}},
        {{"opened", {"file://" + a}}, {"id", 14}},
        wait,
        take(15),
        {{"window", "main"},
         {"drop", Json::array()},
         {"data", {{"mime", "image/png"}, {"base64", support::base64_encode(png)}}},
         {"id", 16}},
        wait,
        take(17),
    });
    const std::string png_url = "data:image/png;base64," + support::base64_encode(png);
    // These lines are only acknowledged; what they deliver shows in the takes.
    for (int id : {2, 4, 6, 8, 11, 13, 14, 16})
        EXPECT_TRUE((*reply(lines, id))["ok"].is_null()) << id;
    auto records = [&](int id) { return (*reply(lines, id))["ok"]; };
    // Two files were dropped but only one record came: the text file is passed over without an
    // error.
    ASSERT_EQ(records(3).size(), 1u);
    EXPECT_EQ(records(3)[0]["kind"], "image");
    EXPECT_EQ(records(3)[0]["name"], "a.png");
    EXPECT_EQ(records(3)[0]["data"], png_url);
    EXPECT_EQ(records(3)[0]["source"], "windowDrop");
    ASSERT_EQ(records(5).size(), 1u);
    // The TIFF arrives as a PNG, in its name as well as in its data.
    EXPECT_EQ(records(5)[0]["name"], "t.png");
    EXPECT_TRUE(records(5)[0]["data"].get<std::string>().starts_with("data:image/png;base64,"));
    ASSERT_EQ(records(7).size(), 2u);
    // A set, because the two files of one drop may finish in either order.
    std::set<std::string> kinds{records(7)[0]["kind"], records(7)[1]["kind"]};
    EXPECT_EQ(kinds, (std::set<std::string>{"image", "error"}));
    for (const auto &record : records(7))
        if (record["kind"] == "error")
            EXPECT_EQ(record["reason"], "image_import_read");
        else
            EXPECT_EQ(record["name"], "c.png");
    EXPECT_TRUE((*reply(lines, 9))["ok"].is_null());
    ASSERT_EQ(records(10).size(), 1u);
    // Clipboard data has no file name, so a fixed one is used.
    EXPECT_EQ(records(10)[0]["name"], "Image.png");
    EXPECT_EQ(records(10)[0]["source"], "clipboard");
    EXPECT_TRUE((*reply(lines, 12))["ok"].is_null());
    // The text paste queued nothing: the next take holds only the opened file.
    ASSERT_EQ(records(15).size(), 1u);
    EXPECT_EQ(records(15)[0]["name"], "a.png");
    // The line with the opened file names no window. The record turned up in "main", which had
    // been given the focus just before.
    EXPECT_EQ(records(15)[0]["source"], "dock");
    // The last drop has an empty list of paths and carries the image itself. It is named like a
    // paste but keeps the source of a drop.
    ASSERT_EQ(records(17).size(), 1u);
    EXPECT_EQ(records(17)[0]["name"], "Image.png");
    EXPECT_EQ(records(17)[0]["source"], "windowDrop");
}

// A copy of the driver two folders away from the build's modules runs without the imaging and
// vision modules, as an installation missing them would: nothing blames the image.
TEST(ImageDecoder, DriverWithoutTheModulesSaysSoInsteadOfBlamingTheImage) {
    DriverHome h;
    const fs::path driver = h.home.path() / "bin" / "alone" / "ipc-driver";
    fs::create_directories(driver.parent_path());
    // With an error code the failed link does not throw. A hard link is quick but works only
    // within one file system, so the driver is copied when the temporary folder lies on another.
    std::error_code linked;
    fs::create_hard_link(LX_IPC_DRIVER, driver, linked);
    if (linked)
        fs::copy_file(LX_IPC_DRIVER, driver);
    TempDir project;
    const std::string png = fixtures::png(8, 8);
    fs::create_directories(project.path() / "img");
    std::ofstream(project.path() / "img" / "a.png", std::ios::binary) << png;
    const std::string root = project.path().string();
    // Three ways to the decoder on the same valid PNG. The first can only fail as a whole, while
    // the other two answer with a record that says "unassessed".
    auto lines = h.run(
        {
            call("main", "open_project", {{"root", root}}, 1),
            call("main", "chat_image_memory",
                 {{"name", "a"}, {"image", "data:image/png;base64," + support::base64_encode(png)}}, 2),
            call("main", "recognize_project_image",
                 {{"root", root}, {"path", "img/a.png"}, {"languages", Json::array()}}, 3),
            call("main", "inspect_project_qr", {{"root", root}, {"path", "img/a.png"}}, 4),
        },
        driver.string());
    // Each answer is dereferenced below, so a missing one has to end the test here.
    for (int id : {2, 3, 4})
        ASSERT_TRUE(reply(lines, id)) << id;
    EXPECT_EQ((*reply(lines, 2))["err"], "The image decoder is unavailable");
    // The reason differs between the two readers, but in both the status stays "unassessed" and is
    // not given as a result about the image.
    for (auto [id, reason] : {std::pair{3, "ocrRecognition"}, std::pair{4, "qrDecode"}}) {
        const Json &record = (*reply(lines, id))["ok"];
        EXPECT_EQ(record["status"], "unassessed") << record;
        EXPECT_EQ(record["reason"], reason) << record;
    }
    // No fact was kept that says the image could not be decoded.
    const fs::path facts = h.home.path() / "cache";
    // The folder may not exist when nothing was stored, and the iterator would throw on a missing
    // path.
    if (fs::exists(facts))
        for (const auto &entry : fs::recursive_directory_iterator(facts)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            // Facts are reused by fingerprint. A stored decoding failure would go on being
            // reported for this image after the modules are back, so no file in the cache may
            // mention one.
            EXPECT_EQ(text.find("Decode"), std::string::npos) << entry.path();
        }
}
