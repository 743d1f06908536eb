// The project and file commands as the interface calls them: through the headless shell's access
// check and the command handler, with the state objects registered as at start-up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ipc/command_handler.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/json.h"
#include "support/data_home.h"
#include "support/temp_project.h"

namespace project_commands_test {

namespace fs = std::filesystem;
using support::Json;
using namespace std::chrono_literals;

namespace {

const std::string PROJECT_WINDOW = "project-window-0f8fad5b-d9cb-469f-a165-70867728950e";

// Each test gets its own shell, project folder and data home, so recovery data from one test can't
// show up in another.
class ProjectCommands : public ::testing::Test {
protected:
    ProjectCommands() : data_home(data.path()) {}
    void SetUp() override {
        app.manage(std::make_shared<project::Workspace>());
        app.manage(std::make_shared<project::StandaloneFiles>());
        ipc::install(app);
    }
    // There are two results in one another: the outer says whether a reply came within ten
    // seconds, the inner is the command's own answer. A missing reply gets its own prefix so that
    // it can't pass for a command error.
    Result<Json> invoke(const std::string &window, const std::string &command, Json args = Json::object()) {
        auto reply = app.invoke(window, command, std::move(args)).wait_for(10s);
        if (!reply)
            return fail("no reply: " + reply.error());
        return *reply;
    }
    // Builds the shared start of an argument error, so that a test spells out just the reason that
    // follows the command name.
    static std::string prefix(std::string_view key, std::string_view command) {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    }

    // Order matters here: data must exist before data_home takes its path, and since members are
    // destroyed in reverse, the app goes first while the data home is still in place.
    TempDir data;
    ScopedDataHome data_home;
    TempProject files;
    shell::HeadlessApp app;
};

} // namespace

TEST_F(ProjectCommands, OpenProjectThenListIt) {
    files.write("index.html", "<p>");
    files.write("emails/welcome.mjml", "<mjml>");
    files.write("logo.svg", "<svg/>");
    files.write("hero.png", "png");
    files.write(".env", "A=1");
    files.write("archive.zip", "PK");
    // Names the build folder, so build/out.html must stay out of the listing. The .git, .lanternix
    // and node_modules folders are left out as well, without being named here.
    files.write(".gitignore", "build/\n");
    files.write("build/out.html", "<p>");
    files.write(".git/HEAD", "ref: refs/heads/main");
    files.write(".lanternix/project.json", "{}");
    files.write("node_modules/x/index.js", "");

    auto opened = invoke("main", "open_project", Json{{"root", files.root().string()}});
    ASSERT_TRUE(opened) << opened.error();
    auto listed = invoke("main", "project_files", Json{{"ignored", true}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*opened, *listed);
    // Compared as exact text, which also fixes the order of fields and entries. The files array
    // holds just the sources and the SVG, while entries adds folders, images and text candidates.
    // The root goes in unescaped, so the temporary path must hold no character that JSON would
    // escape.
    EXPECT_EQ(
        support::dump(*listed),
        R"({"root":")" + files.root().string() + R"(","name":")" + files.root().filename().string() +
            R"(","files":["emails/welcome.mjml","index.html","logo.svg"],"entries":[)"
            R"({"path":".env","kind":"textCandidate"},{"path":".gitignore","kind":"textCandidate"},)"
            R"({"path":"archive.zip","kind":"textCandidate"},{"path":"emails","kind":"folder"},)"
            R"({"path":"emails/welcome.mjml","kind":"source"},{"path":"hero.png","kind":"raster"},)"
            R"({"path":"index.html","kind":"source"},{"path":"logo.svg","kind":"svg"}],"frameworks":[]})");

    // The main window's open project doesn't count for another window.
    EXPECT_EQ(invoke(PROJECT_WINDOW, "project_files").error(), "Open a project first");
    EXPECT_EQ(invoke(PROJECT_WINDOW, "open_project", Json{{"root", files.root().string()}}).error(),
              "The active project changed");
    EXPECT_EQ(invoke("main", "open_project", Json::object()).error(),
              prefix("root", "open_project") + "command open_project missing required key root");
}

// Walks through the revision check: a save carries the digest of the text it was based on, and it
// goes through only while the file on disk still has that digest.
TEST_F(ProjectCommands, ReadAndSaveWithRevisions) {
    files.write("index.html", "one");
    ASSERT_TRUE(invoke("main", "open_project", Json{{"root", files.root().string()}}));
    auto read = invoke("main", "read_source", Json{{"path", "index.html"}, {"root", nullptr}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(support::dump(*read), R"({"content":"one","revision":")" + project::digest("one") + R"("})");

    // Changes the file behind the command's back, so the revision read above no longer matches.
    files.write("index.html", "edited elsewhere");
    // The revision is taken from the earlier reply, as the interface would do. A null plainText is
    // accepted like one that was left out.
    Json save{{"path", "index.html"},
              {"content", "mine"},
              {"revision", (*read)["revision"]},
              {"root", files.root().string()},
              {"plainText", nullptr}};
    EXPECT_EQ(invoke("main", "save_source", save).error(), "The file changed outside Desktop");
    // A refused save must leave the other program's text untouched.
    EXPECT_EQ(files.read("index.html"), "edited elsewhere");

    save["revision"] = project::digest("edited elsewhere");
    auto saved = invoke("main", "save_source", save);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["revision"], project::digest("mine"));
    EXPECT_EQ(files.read("index.html"), "mine");

    // The revision in this request is out of date by now as well, yet the argument error is what
    // comes back: arguments are checked before the file is compared.
    save["plainText"] = "yes";
    EXPECT_EQ(invoke("main", "save_source", save).error(),
              prefix("plainText", "save_source") + R"(invalid type: string "yes", expected a boolean)");
    EXPECT_EQ(
        invoke("main", "read_source", Json{{"path", "index.html"}, {"root", "/somewhere/else"}}).error(),
        "The active project changed");

    // The pages folder doesn't exist yet, so creating the source has to create its parent too.
    auto created = invoke("main", "create_source", Json{{"path", "pages/new.html"}, {"content", "<p>"}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(files.read("pages/new.html"), "<p>");
}

TEST_F(ProjectCommands, RecoveryOutlivesTheProcess) {
    ASSERT_TRUE(invoke("main", "open_project", Json{{"root", files.root().string()}}));
    std::string controls;
    // Fills the content to exactly the size limit with bytes 0 to 31 in turn. JSON must escape
    // each of them: 27 take six characters and five have a two-character form, so 32 bytes grow to
    // 172. A limit applied to the encoded text would wrongly refuse this document.
    for (std::size_t i = 0; controls.size() < project::SOURCE_LIMIT; ++i)
        controls.push_back(static_cast<char>(i % 32));
    // The revision is the digest of an arbitrary text. No index.html is written in this test, so
    // retaining a document doesn't depend on the file being there.
    Json document{{"content", controls}, {"revision", project::digest("on disk")}};
    ASSERT_EQ(invoke("main", "retain_source", Json{{"path", "index.html"}, {"document", document}}).value(),
              Json());
    EXPECT_EQ(data.names("app.lanternix.desktop/recovery").size(), 1u);

    // A restart: a new shell with a fresh workspace that opens the same folder again.
    shell::HeadlessApp restarted;
    // The new shell shares no state objects with the first one. What links them is the data home,
    // still in force, so a document recovered here must have come from disk.
    restarted.manage(std::make_shared<project::Workspace>());
    restarted.manage(std::make_shared<project::StandaloneFiles>());
    ipc::install(restarted);
    // Unwraps just the wait and hands back the command's own result, so errors can still be
    // compared.
    auto again = [&](const std::string &command, Json args) {
        return restarted.invoke("main", command, std::move(args)).wait_for(10s).value();
    };
    ASSERT_TRUE(again("open_project", Json{{"root", files.root().string()}}));
    auto recovered = again("recover_source", Json{{"path", "index.html"}, {"root", files.root().string()}});
    ASSERT_TRUE(recovered) << recovered.error();
    // Comparing the whole document shows that the control characters survived being stored and
    // read back.
    EXPECT_EQ(*recovered, document);

    EXPECT_EQ(
        again("retain_source", Json{{"path", "index.html"}, {"document", Json{{"content", "x"}}}}).error(),
        prefix("document", "retain_source") + "missing field `revision`");
    // Retaining null drops the stored document, after which recovering answers null rather than an
    // error.
    ASSERT_EQ(again("retain_source", Json{{"path", "index.html"}, {"document", nullptr}}).value(), Json());
    EXPECT_EQ(again("recover_source", Json{{"path", "index.html"}}).value(), Json());
}

TEST_F(ProjectCommands, StandaloneFilesArePerWindow) {
    TempDir outside;
    auto file = outside.write("letter.html", "old");
    // Grants the file straight on the shared state object, standing in for the user's choice in a
    // dialog. No project is open in this test, so the grant is all that allows the save.
    ASSERT_TRUE(app.state<project::StandaloneFiles>().authorize("main", std::vector<fs::path>{file}));
    Json save{{"path", file.string()}, {"content", "new"}, {"revision", project::digest("old")}};
    // The request is the same one that succeeds below, so the window is the sole difference. That
    // second save also shows the refused one left the old bytes in place, since its revision still
    // matches.
    EXPECT_EQ(invoke(PROJECT_WINDOW, "save_standalone_source", save).error(),
              "Choose a location in the save dialog first");
    auto saved = invoke("main", "save_standalone_source", save);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(outside.read("letter.html"), "new");
}

TEST_F(ProjectCommands, ImagesAndPlainText) {
    files.write("hero.png", "png");
    files.write("favicon.ico", "ico");
    // The explicit length keeps the NUL as the third byte, which makes a file with an acceptable
    // name unsuitable by content.
    files.write(".env", std::string("A=\0", 3));
    files.write("Makefile", "all:\n");
    ASSERT_TRUE(invoke("main", "open_project", Json{{"root", files.root().string()}}));
    EXPECT_EQ(invoke("main", "preview_asset", Json{{"path", "hero.png"}}).value(),
              "data:image/png;base64,cG5n");
    EXPECT_EQ(invoke("main", "preview_asset", Json{{"path", "favicon.ico"}}).error(),
              "Unsupported preview image");
    // Unlike preview_asset, this command insists on a root, and leaving it out is an argument
    // error.
    EXPECT_EQ(invoke("main", "project_image", Json{{"path", "favicon.ico"}}).error(),
              prefix("root", "project_image") + "command project_image missing required key root");
    EXPECT_EQ(invoke("main", "project_image", Json{{"path", "favicon.ico"}, {"root", files.root().string()}})
                  .value(),
              "data:image/x-icon;base64,aWNv");
    // A file that isn't plain text is answered with null, not an error: .env because of its NUL,
    // hero.png because of its name.
    EXPECT_EQ(invoke("main", "read_plain_text", Json{{"path", ".env"}}).value(), Json());
    EXPECT_EQ(invoke("main", "read_plain_text", Json{{"path", "hero.png"}}).value(), Json());
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(invoke("main", "read_plain_text", Json{{"path", "Makefile"}}).value(),
              (Json{{"content", "all:\n"}, {"revision", project::digest("all:\n")}}));
}

} // namespace project_commands_test
