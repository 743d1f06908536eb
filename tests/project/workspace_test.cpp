/*
 * Checks the map from windows to project roots, where locking a window creates its entry, the
 * returned guard reads and sets the root, and owner answers which window has a given root. The
 * guard holds the lock as long as it lives, so the tests let one go before they lock again. The
 * last test compares a window's root with the one a caller sends.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "project/project.h"

namespace fs = std::filesystem;

TEST(Workspace, LockCreatesAnEmptyEntryAndKeepsTheRootSet) {
    project::Workspace workspace;
    {
        auto window = workspace.lock("main").value();
        EXPECT_EQ(window.label(), "main");
        EXPECT_FALSE(*window);
        EXPECT_EQ(project::selected(*window).error(), "Open a project first");
        window.set(fs::path("/p/site"));
    }
    EXPECT_EQ(workspace.lock("main").value().root(), fs::path("/p/site"));
    // The path is compared by what it names, not by its spelling: std::filesystem takes the
    // trailing slash as an extra empty element, so plain equality with /p/site would fail.
    EXPECT_EQ(workspace.owner("/p//site/").value(), "main");
    EXPECT_EQ(workspace.owner("/p/other").value(), std::nullopt);

    workspace.remove("main");
    EXPECT_EQ(workspace.owner("/p/site").value(), std::nullopt);
    EXPECT_FALSE(*workspace.lock("main").value());
}

// A command holds the lock for its whole run: an exception from its work (a library's, a bound not
// met) ends that command alone, and every window's commands go on with the map as it was.
TEST(Workspace, AnExceptionFromACommandsWorkLeavesItAvailable) {
    project::Workspace workspace;
    workspace.lock("main").value().set(fs::path("/p/site"));
    try {
        // The guard is let go while the exception from substr, whose start 11 lies past the four
        // characters, unwinds this block.
        auto window = workspace.lock("main").value();
        (void)std::string("HEAD").substr(11);
    } catch (const std::out_of_range &) {
    }
    EXPECT_EQ(workspace.lock("main").value().root(), fs::path("/p/site"));
    EXPECT_TRUE(workspace.lock("project-window-x"));
    EXPECT_EQ(workspace.owner("/p/site").value(), "main");
}

TEST(Workspace, HasOtherProjectWithin) {
    struct Case {
        const char *other_root;
        bool within;
    };
    // Whole path components count, so /p contains itself and /p/site, while /pq only shares its
    // first letters.
    for (auto c : {Case{"/p", true}, Case{"/p/site", true}, Case{"/pq", false}, Case{"/q/p", false}}) {
        project::Workspace workspace;
        workspace.lock("project-window-1").value().set(fs::path(c.other_root));
        workspace.lock("project-window-2").value(); // an entry without a root is skipped
        auto window = workspace.lock("main").value();
        window.set(fs::path("/p/mine"));
        EXPECT_EQ(window.has_other_project_within("/p"), c.within) << c.other_root;
    }
    // The window's own root is not counted as another project.
    project::Workspace alone;
    auto window = alone.lock("main").value();
    window.set(fs::path("/p/site"));
    EXPECT_FALSE(window.has_other_project_within("/p"));
}

TEST(SelectedFor, ChecksTheRootSentByTheInterface) {
    std::optional<fs::path> root = fs::path("/p/site");
    EXPECT_EQ(project::selected_for(root, fs::path("/p/site/")).value(), "/p/site");
    EXPECT_EQ(project::selected_for(root, std::nullopt).value(), "/p/site");
    EXPECT_EQ(project::selected_for(root, fs::path("/P/site")).error(), "The active project changed");
    EXPECT_EQ(project::selected_for(root, fs::path("/p/site/sub")).error(), "The active project changed");
    EXPECT_EQ(project::selected_for(std::nullopt, fs::path("/p/site")).error(), "Open a project first");
    EXPECT_EQ(project::selected(root).value(), "/p/site");
}
