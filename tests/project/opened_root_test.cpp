// A request's opening of the project folder: every step taken beneath it reaches the folder that was
// opened, whatever folder another process exchanges into the project's path afterwards, and a step
// that can only name the project by its path is checked against it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include "project/held_files.h"
#include "project/paths_impl.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

namespace {

const std::string UNAVAILABLE = "Project folder is unavailable";

// A project folder and a folder beside it holding the same names with other bytes.
struct Exchanged {
    TempDir base;
    fs::path project = base.mkdir("proj"), other = base.mkdir("other");
    Exchanged() {
        base.write("proj/sub/page.html", "project");
        base.write("other/sub/page.html", "other");
    }
    // The two trade places in one step: the project's path names the other folder, and back.
    void exchange() const {
        ASSERT_EQ(::renameat2(AT_FDCWD, project.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    }
};

} // namespace

TEST(OpenedRoot, EveryStepReachesTheFolderItOpened) {
    Exchanged e;
    auto opened = project::OpenedRoot::open(e.project);
    ASSERT_TRUE(opened) << opened.error();
    e.exchange();
    EXPECT_EQ(project::read_file(*opened, "sub/page.html", 100).value_or("unread"), "project");
    e.base.write("proj/sub/new.html", "in the folder at the project's path now");
    EXPECT_EQ(project::item_type(*opened, "sub/new.html").value_or(project::ItemType::other),
              project::ItemType::missing);
    // What a library would reach by the project's path is another folder.
    EXPECT_EQ(opened->reached_at(e.project).error(), UNAVAILABLE);
    EXPECT_EQ(opened->reached_at(e.project / "sub", "sub").error(), UNAVAILABLE);
    EXPECT_TRUE(opened->reached_at(e.other));
    EXPECT_TRUE(opened->reached_at(e.other / "sub", "sub"));
    EXPECT_EQ(opened->reached_at(e.other / "sub/missing", "sub/missing").error(), UNAVAILABLE);
}

TEST(OpenedRoot, AProjectAWindowHoldsOpensOnlyAsTheFolderItHolds) {
    Exchanged e;
    project::RootHold hold(e.project);
    // However a caller spells the project's path (libgit2's working tree ends in "/"), it names the
    // folder the window holds.
    const std::string path = e.project.string();
    const std::string spellings[] = {path,
                                     path + "/",
                                     path + "/.",
                                     path + "//",
                                     e.base.path().string() + "//proj",
                                     e.base.path().string() + "/./proj/"};
    for (const auto &spelled : spellings) {
        SCOPED_TRACE(spelled);
        ASSERT_TRUE(project::OpenedRoot::open(spelled));
        e.exchange();
        EXPECT_EQ(project::OpenedRoot::open(spelled).error(), UNAVAILABLE);
        EXPECT_EQ(project::open_root(spelled).error(), UNAVAILABLE);
        e.exchange();
        EXPECT_TRUE(project::OpenedRoot::open(spelled));
    }
}

// A place's check, its revision's read and its write all go through the folder opened to place it:
// the folder exchanged in at the path meanwhile is neither compared nor written.
TEST(SavePlace, IsReadAndWrittenInTheFolderItWasPlacedIn) {
    for (bool project_of_its_own : {false, true}) {
        SCOPED_TRACE(project_of_its_own ? "a project no window holds" : "no project");
        Exchanged e;
        const std::vector<fs::path> roots =
            project_of_its_own ? std::vector<fs::path>{e.project} : std::vector<fs::path>{};
        auto place = project::place_among(roots, e.project / "sub/page.html");
        ASSERT_TRUE(place) << place.error();
        EXPECT_EQ(place->root.has_value(), project_of_its_own);
        e.exchange();
        EXPECT_EQ(project::read_placed(*place, 100).value_or("unread"), "project");
        auto saved = project::write_chosen_source(*place, "saved", project::digest("project"));
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(e.base.read("other/sub/page.html"), "saved");
        EXPECT_EQ(e.base.read("proj/sub/page.html"), "other");
    }
}
