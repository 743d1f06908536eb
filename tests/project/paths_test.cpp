#include <gtest/gtest.h>

#include "project/project.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

TEST(Resolve, RefusesPathsThatLeaveTheProject) {
    TempProject p;
    p.write("a/b.html", "x");
    for (std::string path : std::initializer_list<std::string>{
             "", "/index.html", "a//b.html", "a/", "./a", "a/../b", ".", "..", "a/.", ".git", ".git/config",
             ".GIT/HEAD", "a/.Git/x", std::string("a\0b.html", 8), "a\\b.html"})
        EXPECT_EQ(project::resolve(p.root(), path).error(), "Path must stay inside the project") << path;
}

TEST(Resolve, RefusesSymbolicLinksAtAnyExistingStep) {
    TempProject p;
    p.write("real/logo.png", "png");
    p.write("index.html", "x");
    p.symlink("assets", "real"); // points inside the project, still refused
    p.symlink("link.html", p.root() / "index.html");
    p.symlink("dangling.html", "nowhere.html");
    for (auto path : {"assets", "assets/logo.png", "assets/missing/new.html", "link.html", "dangling.html"})
        EXPECT_EQ(project::resolve(p.root(), path).error(),
                  "Symbolic links are outside the project file scope")
            << path;
}

TEST(Resolve, AcceptsPlainPathsAndMissingTails) {
    TempProject p;
    p.write("a/b/c.html", "x");
    p.write(".gitignore", "x");
    for (auto path :
         {"a/b/c.html", ".gitignore", ".github/x.yml", "...", "new/folder/file.html", "a/b/new.html"})
        EXPECT_EQ(project::resolve(p.root(), path).value(), p.root() / path) << path;
    EXPECT_EQ(p.names(), (std::vector<std::string>{".gitignore", "a"})); // resolving creates nothing
}

TEST(Resolve, AStepThroughAFileAnswersTheSystemText) {
    TempProject p;
    p.write("index.html", "x");
    EXPECT_EQ(project::resolve(p.root(), "index.html/x").error(), "Not a directory");
}
