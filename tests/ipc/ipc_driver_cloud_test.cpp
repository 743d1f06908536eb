// The cloud screenshot commands through the whole command road, on the driver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "ipc/driver_process.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

// Builds batches of requests for the driver, runs each batch in one process and looks replies up
// by the id that was written by hand into each request. The gallery test puts its own xdg-open
// first on the PATH; that script records its arguments in files, which are read back to see what
// really reached the opener. The asset test fills a temporary project with image files and checks
// the data URL or error for each. Ids must be unique within a batch, because the lookup takes the
// first match.
Json call(const std::string &command, Json args, int id) {
    return Json{{"window", "main"}, {"cmd", command}, {"args", std::move(args)}, {"id", id}};
}

// Ends every request with a newline, the last one too, since the driver takes one request per
// line.
std::string input(const std::vector<Json> &lines) {
    std::string text;
    for (const auto &line : lines)
        text += support::dump(line) + "\n";
    return text;
}

// The result refers into `lines`, so the vector must outlive it. Lines without an id are passed
// over.
const Json &reply(const std::vector<Json> &lines, int id) {
    for (const auto &line : lines)
        if (line.contains("id") && line["id"] == id)
            return line;
    // Static, because the function returns a reference and the fallback value must still exist
    // after the return.
    static const Json none;
    ADD_FAILURE() << "no reply " << id;
    return none;
}

// The files a recording opener left in `folder`, each its argument count and arguments, one a line.
std::vector<std::string> recordings(const fs::path &folder) {
    std::vector<std::string> found;
    // Counts only names starting with "open."; a "tmp." file may still be half written.
    for (const auto &entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("open.")) {
            std::ifstream in(entry.path());
            found.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    // Directory order is unspecified and the names hold process ids, so sorting by content gives a
    // stable list to compare.
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

TEST(CloudDriver, GalleryReachesTheOpenerAsOneNormalisedArgument) {
    TempDir home, bin, record;
    {
        // The inner block closes the stream before the driver starts, so the script is fully
        // written when it is run.
        std::ofstream script(bin.path() / "xdg-open");
        // Writes the argument count and then each argument to a temporary name, and renames it
        // when complete, so a reader never sees part of a recording. `$$` is the shell's process
        // id, which keeps two runs apart.
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$RECORD/tmp.$$\" && mv \"$RECORD/tmp.$$\" "
                  "\"$RECORD/open.$$\"\n";
    }
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    auto open = [](const char *url, int id) { return call("cloud_open_gallery", {{"url", url}}, id); };
    // The shell expands $PATH, so the script's folder comes first and the usual tools such as mv
    // are still found. The trailing space separates these settings from the HOME= that follows.
    auto lines =
        run_driver_in(home.path(),
                      input({
                          open("https://share.lanternix.app/screenshots", 1),
                          open("https://share.lanternix.app/Screenshots/x", 2),
                          open("http://share.lanternix.app/screenshots/x", 3),
                          open("https://me:pw@share.lanternix.app/screenshots/x", 4),
                          open("https://share.lanternix.app:8443/screenshots/x", 5),
                          open("https://share.lanternix.app.example/screenshots/x", 6),
                          open("not a url", 7),
                          open("HTTPS://Share.Lanternix.APP:443/screenshots/abc?x=1", 8),
                          open("https://share.lanternix.app/screenshots/", 9),
                      }),
                      "RECORD=" + record.path().string() + " PATH=" + bin.path().string() + ":$PATH ");
    // These six parse as URLs but each breaks one rule: no slash after the folder, a capital S,
    // plain http, user data, another port, a longer host name. Text that is no URL at all gets its
    // own message.
    for (int id = 1; id <= 6; ++id)
        EXPECT_EQ(reply(lines, id)["err"], "Unrecognized gallery URL") << id;
    EXPECT_EQ(reply(lines, 7)["err"], "Invalid gallery URL");
    for (int id : {8, 9}) {
        EXPECT_TRUE(reply(lines, id).contains("ok")) << id;
        EXPECT_TRUE(reply(lines, id)["ok"].is_null()) << id;
    }
    // The opener runs detached: wait (without a time bound that matters) until both have written.
    for (int i = 0; i < 600 && recordings(record.path()).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The leading 1 is the argument count. Request 8 arrives with scheme and host in lower case,
    // the default port 443 dropped and the query kept. Request 9 sorts first because a newline
    // comes before "a".
    EXPECT_EQ(recordings(record.path()),
              (std::vector<std::string>{"1\nhttps://share.lanternix.app/screenshots/\n",
                                        "1\nhttps://share.lanternix.app/screenshots/abc?x=1\n"}));
}

TEST(CloudDriver, ScreenshotAssetsAnswerDataUrlsOfTheWindowsProject) {
    TempDir home, project, other;
    const std::string jpeg = "\xff\xd8\xff\xe0jfif";
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
    // JPEG bytes under a .png name, and PNG bytes under .svg below: the replies must name the type
    // found in the content, not the one in the extension.
    project.write("img/photo.png", jpeg);
    project.write("img/logo.svg", png);
    // Padded to exactly 4,000,000 bytes, which is still accepted; the next file is one byte longer
    // and is refused.
    project.write("img/big.png", png + std::string(4'000'000 - png.size(), '\0'));
    project.write("img/bigger.png", png + std::string(4'000'001 - png.size(), '\0'));
    // The explicit length 4 keeps the zero byte, which would otherwise end the string.
    project.write("img/scan.tif", std::string("II*\0", 4) + "tiff");
    // The target is a valid image inside the same project, so the refusal is due to the link
    // itself.
    fs::create_symlink(project / "img/photo.png", project / "img/link.png");
    const std::string root = project.path().string();
    auto asset = [](const std::string &root, const char *path, int id) {
        return call("screenshot_asset", {{"root", root}, {"path", path}}, id);
    };
    // Request 1 comes before open_project on purpose: the same request succeeds as number 3 once
    // the window has a project.
    auto lines = run_driver_in(home.path(), input({
                                                asset(root, "img/photo.png", 1),
                                                call("open_project", {{"root", root}}, 2),
                                                asset(root, "img/photo.png", 3),
                                                asset(root, "img/logo.svg", 4),
                                                asset(root, "img/big.png", 5),
                                                asset(root, "img/bigger.png", 6),
                                                asset(root, "img/scan.tif", 7),
                                                asset(root, "img/link.png", 8),
                                                asset(other.path().string(), "img/photo.png", 9),
                                                asset(root + "/", "img/photo.png", 10),
                                                asset(root, "../x.png", 11),
                                            }));
    EXPECT_EQ(reply(lines, 1)["err"], "lanternix_workspace_changed");
    EXPECT_EQ(support::dump(reply(lines, 3)["ok"]),
              support::dump(
                  Json{{"data", "data:image/jpeg;base64,/9j/4GpmaWY="},
                       {"fingerprint", "65ac70528fd87ce84c1fc4d45d435ff9914886379886bd57d30f601461e29203"}}));
    EXPECT_TRUE(reply(lines, 4)["ok"]["data"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_TRUE(reply(lines, 5)["ok"]["data"].get<std::string>().starts_with("data:image/png;base64,"));
    EXPECT_EQ(reply(lines, 6)["err"], "screenshot_image_limit");
    EXPECT_EQ(reply(lines, 7)["err"], "screenshot_image_unavailable");
    EXPECT_EQ(reply(lines, 8)["err"], "Symbolic links are outside the project file scope");
    EXPECT_EQ(reply(lines, 9)["err"], "lanternix_workspace_changed");
    // A trailing slash on the root still names the open project and gives the same answer.
    EXPECT_EQ(reply(lines, 10)["ok"], reply(lines, 3)["ok"]);
    EXPECT_EQ(reply(lines, 11)["err"], "Path must stay inside the project");
}
