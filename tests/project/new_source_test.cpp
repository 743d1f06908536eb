// Saving a tab that has no file yet through the save dialog.
#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "platform/shell_headless.h"
#include "project/held_files.h"
#include "project/new_source.h"
#include "project/standalone_files.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using build_info::testing::ScopedDisable;

namespace {

// The labels here share one id and differ in their prefix, so where two of these windows are
// treated differently without holding a project, the prefix is what decides.
constexpr std::string_view PROJECT_WINDOW = "project-window-5d1e6a0e-8d5f-4a8e-9b0e-6f2b7e3c1a40";
constexpr std::string_view DETACHED = "detached-tab-5d1e6a0e-8d5f-4a8e-9b0e-6f2b7e3c1a40";
constexpr std::string_view EML = "eml-window-5d1e6a0e-8d5f-4a8e-9b0e-6f2b7e3c1a40";

struct NewSource : ::testing::Test {
    // Members are built before this body runs, so project.root() already names a real folder here.
    // Just the project window starts with a project; a test that wants one in another window has
    // to set it itself.
    NewSource() {
        app.manage(workspace);
        app.manage(standalone);
        workspace->lock(PROJECT_WINDOW)->set(project.root());
    }
    ~NewSource() override { build_info::testing::restore_all(); }

    // The result has two layers: an error when the save is refused, and inside a success an empty
    // optional when the dialog is cancelled. Passing nullopt as the choice plays that cancel.
    Result<std::optional<project::SavedSource>> save(std::string_view window, std::optional<fs::path> choice,
                                                     std::optional<std::string> root = std::nullopt,
                                                     std::string content = "<p>hi</p>",
                                                     std::vector<std::string> protected_paths = {}) {
        // The answer has to be queued before the call, because save_new_source asks the dialog
        // while it runs.
        app.headless_dialogs().queue_save_file(std::move(choice));
        return project::save_new_source(app, window, "page.html", content, root, protected_paths);
    }
    // A save refused before its dialog opens: no answer is queued for it.
    Result<std::optional<project::SavedSource>> refused(std::string_view window,
                                                        std::optional<std::string> root) {
        return project::save_new_source(app, window, "page.html", "x", root, {});
    }
    // Asks the same StandaloneFiles object the app was given, so it sees the grants a save has
    // just made for that window.
    bool granted(std::string_view window, const fs::path &path) {
        return *standalone->contains(window, path);
    }

    shell::HeadlessApp app;
    std::shared_ptr<project::Workspace> workspace = std::make_shared<project::Workspace>();
    std::shared_ptr<project::StandaloneFiles> standalone = std::make_shared<project::StandaloneFiles>();
    TempProject project;
    TempDir outside;
};

} // namespace

TEST_F(NewSource, AProjectSaveAnswersTheRelativePathAndGrantsNothing) {
    project.mkdir("emails");
    auto saved = save(PROJECT_WINDOW, project / "emails/new.html", project.root().string());
    // Both layers are checked before the double dereference below: the first test rules out an
    // error, the second a cancelled dialog.
    ASSERT_TRUE(saved && *saved) << (saved ? "" : saved.error());
    // The whole answer is compared as text, so an added or missing field fails the test as surely
    // as a wrong value. The revision is the digest of the content just written.
    EXPECT_EQ(
        support::dump(support::Json(**saved)),
        support::Json({{"path", (project / "emails/new.html").string()},
                       {"relative", "emails/new.html"},
                       {"document", {{"content", "<p>hi</p>"}, {"revision", project::digest("<p>hi</p>")}}},
                       {"plainText", false}})
            .dump());
    EXPECT_EQ(project.read("emails/new.html"), "<p>hi</p>");
    // A file saved as a project source is reached by its relative path, so the window gets no
    // separate grant for the absolute one.
    EXPECT_FALSE(granted(PROJECT_WINDOW, project / "emails/new.html"));
    // The dialog started in the project, parented to the calling window.
    auto shown = app.headless_dialogs().shown().back().file;
    EXPECT_EQ(shown.directory, project.root());
    EXPECT_EQ(shown.parent, std::string(PROJECT_WINDOW));
    // The dialog is offered the suggested name page.html, while the file written above is the
    // chosen new.html: the choice wins over the suggestion.
    EXPECT_EQ(shown.file_name, "page.html");
}

TEST_F(NewSource, DotfilesAndDataFolderOfTheProject) {
    auto root = project.root().string();
    auto env = save(PROJECT_WINDOW, project / ".env", root, "KEY=1\n");
    ASSERT_TRUE(env && *env);
    EXPECT_EQ((*env)->relative, ".env");
    EXPECT_TRUE((*env)->plain_text);

    // The folder is made first, so the refusal can't come from a missing parent. The second
    // spelling shows that letter case doesn't get a save into the data folder.
    for (auto name : {".lanternix/x.html", ".LANTERNIX/y.json"}) {
        project.mkdir(fs::path(name).parent_path().string());
        EXPECT_EQ(save(PROJECT_WINDOW, project / name, root).error(),
                  "Choose a source file outside .lanternix");
    }
    {
        // With the fallback off a dotfile in the project is still written, but it is no project
        // source any more: the answer has no relative path and the window is granted the file
        // instead, the reverse of .env above.
        ScopedDisable off("workspace.plainTextFallback");
        auto hidden = save(PROJECT_WINDOW, project / ".npmrc", root, "x=1\n");
        ASSERT_TRUE(hidden && *hidden);
        EXPECT_EQ((*hidden)->relative, std::nullopt);
        EXPECT_TRUE(granted(PROJECT_WINDOW, project / ".npmrc"));
    }
}

// The chosen path's text decides whether it is a project path: a link standing in the project
// never carries the save out of it, and a link outside the project that leads into it still saves a
// project source there.
TEST_F(NewSource, LinksOnTheChosenPath) {
    const auto root = project.root().string();
    project.mkdir("sub");
    outside.mkdir("mine");
    // The two links run in opposite directions: linked leads from the project to the outside
    // folder, into leads from outside to the project's sub folder.
    project.symlink("linked", outside / "mine");
    outside.symlink("into", project / "sub");
    struct Case {
        fs::path chosen;
        std::string answer; // the error, or the relative path answered
    };
    // The text of project/linked/x.html lies under the root, so the link on the way is refused.
    // The text of outside/into/y.html doesn't, so it is followed to its real place and answered as
    // sub/y.html.
    for (const auto &c : {Case{project / "linked/x.html", std::string(project::SYMBOLIC_LINK)},
                          Case{outside / "into/y.html", "sub/y.html"}}) {
        auto saved = save(PROJECT_WINDOW, c.chosen, root);
        EXPECT_EQ(saved ? (*saved)->relative.value_or("null") : saved.error(), c.answer) << c.chosen;
    }
    // A window with no project of its own, saving into the project another window holds, meets the
    // same refusal.
    EXPECT_EQ(save(EML, project / "linked/z.html").error(), project::SYMBOLIC_LINK);
    // An empty folder shows that neither refused save wrote through the link before answering its
    // error.
    EXPECT_EQ(outside.names("mine"), std::vector<std::string>{});
    EXPECT_EQ(project.read("sub/y.html"), "<p>hi</p>");
}

TEST_F(NewSource, WithoutARootTheFileBecomesTheWindowsOwn) {
    // This window holds the project, yet the save below names no root. The missing root alone
    // makes the file a standalone one, even though it lies inside the project.
    workspace->lock("main")->set(project.root());
    auto saved = save("main", project / "inside.html");
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->relative, std::nullopt);
    EXPECT_TRUE(granted("main", project / "inside.html"));
    // Both windows choose the same path, so the second save replaces the file the first one wrote,
    // and each window still gets its own grant.
    for (auto window : {DETACHED, EML}) {
        auto other = save(window, outside / "x.html");
        ASSERT_TRUE(other && *other) << window;
        EXPECT_TRUE(granted(window, outside / "x.html"));
    }
}

TEST_F(NewSource, RefusalsWriteNothing) {
    auto root = project.root().string();
    // A cancelled dialog is a success with nothing in it, not an error.
    EXPECT_EQ(save(PROJECT_WINDOW, std::nullopt, root).value(), std::nullopt);
    // The main window may hold a project but has none yet, so it is told to open one. The detached
    // and email windows are told that they don't own it.
    EXPECT_EQ(refused("main", root).error(), "Open a project first");
    EXPECT_EQ(refused(DETACHED, root).error(), "This window does not own the project");
    EXPECT_EQ(refused(EML, root).error(), "This window does not own the project");
    // This kind of window is refused even without a root, where the main, detached and email
    // windows may save.
    EXPECT_EQ(refused("tools-window-5d1e6a0e-8d5f-4a8e-9b0e-6f2b7e3c1a40", std::nullopt).error(),
              "This window does not own the project");
    auto taken = outside.write("taken.html", "keep");
    // The doubled slash makes the protected path differ in text from the chosen one while naming
    // the same file, so a plain string comparison would miss it and overwrite the open tab's file.
    EXPECT_EQ(save("main", taken, std::nullopt, "new", {outside.path().string() + "//taken.html"}).error(),
              "Save or close the other tab before replacing this file");
    EXPECT_EQ(outside.read("taken.html"), "keep");
    // One byte over the limit is the smallest content that must fail.
    EXPECT_EQ(
        save("main", outside / "big.html", std::nullopt, std::string(project::SOURCE_LIMIT + 1, 'x')).error(),
        "Source exceeds the size limit");
    // The listing would also show a partly written or temporary file left behind by the oversized
    // save.
    EXPECT_EQ(outside.names(), (std::vector<std::string>{"taken.html"}));
    EXPECT_FALSE(granted("main", outside / "big.html"));
    // Refusals before the dialog never showed it.
    EXPECT_EQ(app.headless_dialogs().shown().size(), 3u);
    ScopedDisable off("workspace.newFiles");
    EXPECT_EQ(refused("main", std::nullopt).error(), "New files are disabled in this build");
}
