/*
 * Pins down the path rules that project file access rests on, using real temporary folders. A
 * relative path is first judged by its spelling and length, then walked step by step on disk,
 * where links and files in the middle stop it but a missing tail does not. The remaining tests
 * cover finding a project's real root, comparing absolute paths, and reading the extension or
 * leading dot from a name, where the last two need no files at all.
 */
#include <gtest/gtest.h>

#include "project/project.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

TEST(Resolve, RefusesPathsThatLeaveTheProject) {
    TempProject p;
    p.write("a/b.html", "x");
    // Some of these would still land inside the project, such as ./a or a/../b, but just the plain
    // spelling is accepted. The .git folder is refused at any depth and in any letter case. The
    // entry with a NUL needs its length of 8, or the string would end after the first letter.
    for (std::string path : std::initializer_list<std::string>{
             "", "/index.html", "a//b.html", "a/", "./a", "a/../b", ".", "..", "a/.", ".git", ".git/config",
             ".GIT/HEAD", "a/.Git/x", std::string("a\0b.html", 8), "a\\b.html"})
        EXPECT_EQ(project::resolve(p.root(), path).error(), "Path must stay inside the project") << path;
}

// The length is checked before the path is split: a huge path of "a/" steps used to cost seconds and
// gigabytes while the workspace lock was held.
TEST(Resolve, RefusesPathsOverTheLengthLimit) {
    TempProject p;
    auto steps = [](std::size_t bytes) { // "a/a/.../a/b" or "a/a/.../a/bb"
        std::string path(bytes, 'b');
        // Each round swaps two bytes for two, so the length stays as asked, and the loop stops
        // early enough to leave a name at the end. For 5 bytes it gives a/a/b, for 4 it gives
        // a/bb.
        for (std::size_t i = 0; i + 2 < bytes; i += 2)
            path.replace(i, 2, "a/");
        return path;
    };
    // Exactly the limit is still accepted, although none of these folders exist.
    EXPECT_EQ(project::resolve(p.root(), steps(project::PATH_LIMIT)).value(),
              p.root() / steps(project::PATH_LIMIT));
    for (std::size_t bytes : {project::PATH_LIMIT + 1, std::size_t{64} << 20})
        EXPECT_EQ(project::resolve(p.root(), steps(bytes)).error(), "Path must stay inside the project")
            << bytes;
}

TEST(Resolve, RefusesSymbolicLinksAtAnyExistingStep) {
    TempProject p;
    p.write("real/logo.png", "png");
    p.write("index.html", "x");
    p.symlink("assets", "real"); // points inside the project, still refused
    p.symlink("link.html", p.root() / "index.html");
    // The target doesn't exist, so a check that follows links would take this for a missing file.
    // The link itself has to be looked at.
    p.symlink("dangling.html", "nowhere.html");
    for (auto path : {"assets", "assets/logo.png", "assets/missing/new.html", "link.html", "dangling.html"})
        EXPECT_EQ(project::resolve(p.root(), path).error(),
                  "Symbolic links are outside the project file scope")
            << path;
}

// Names that merely begin like a refused one pass: .gitignore and .github are not .git, and three
// dots are an ordinary name.
TEST(Resolve, AcceptsPlainPathsAndMissingTails) {
    TempProject p;
    p.write("a/b/c.html", "x");
    p.write(".gitignore", "x");
    for (auto path :
         {"a/b/c.html", ".gitignore", ".github/x.yml", "...", "new/folder/file.html", "a/b/new.html"})
        EXPECT_EQ(project::resolve(p.root(), path).value(), p.root() / path) << path;
    EXPECT_EQ(p.names(), (std::vector<std::string>{".gitignore", "a"})); // resolving creates nothing
}

// A file in the middle of a path is not treated as a missing tail; the system's own error comes
// through.
TEST(Resolve, AStepThroughAFileAnswersTheSystemText) {
    TempProject p;
    p.write("index.html", "x");
    EXPECT_EQ(project::resolve(p.root(), "index.html/x").error(), "Not a directory");
}

TEST(CanonicalRoot, AnswersTheRealFolderAndRefusesFilesAndTheFileSystemRoot) {
    TempDir dir;
    dir.mkdir("site/assets");
    dir.write("index.html", "x");
    dir.symlink("shortcut", dir / "site");
    // The expected value is the plain temporary path, so this also relies on that path holding no
    // links itself.
    EXPECT_EQ(project::canonical_root(dir / "shortcut").value(), dir / "site");
    EXPECT_EQ(project::canonical_root(dir / "site/assets/..").value(), dir / "site");
    EXPECT_EQ(project::canonical_root("/").error(), "Choose a project folder");
    EXPECT_EQ(project::canonical_root(dir / "index.html").error(), "Choose a project folder");
    EXPECT_EQ(project::canonical_root(dir / "missing").error(), "No such file or directory");
}

TEST(PathEquality, ComparesComponentByComponent) {
    struct Case {
        const char *a, *b;
        bool same, within;
    };
    // The last flag asks whether the first path lies in the second, and a path counts as within
    // itself. /a/bc starts with the text /a/b but is a different component, so it is outside; /a
    // is the parent of /a/b, not within it.
    for (auto c : {Case{"/a//b/", "/a/b", true, true}, Case{"/a/./b", "/a/b", true, true},
                   Case{"/A/b", "/a/b", false, false}, Case{"/a/bc", "/a/b", false, false},
                   Case{"/a/b/c", "/a/b", false, true}, Case{"/a", "/a/b", false, false},
                   Case{"/p/site", "/p", false, true}}) {
        EXPECT_EQ(project::same_path(c.a, c.b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(project::path_within(c.a, c.b), c.within) << c.a << " within " << c.b;
    }
}

TEST(FileNames, ExtensionAndDotfile) {
    using Ext = std::optional<std::string>;
    struct Case {
        const char *path;
        Ext extension;
        bool dotfile;
    };
    // Just the part after the last dot counts, in lower case. A leading dot starts no extension,
    // so .env has none, while notes. has an empty one, which differs from none. A name that isn't
    // valid UTF-8 has no extension.
    for (auto c :
         {Case{"Index.HTML", "html", false}, Case{"a/site.min.css", "css", false},
          Case{".env", std::nullopt, true}, Case{"Makefile", std::nullopt, false}, Case{"notes.", "", false},
          Case{"a/..", std::nullopt, false}, Case{"/", std::nullopt, false},
          Case{".eslintrc.json", "json", true}, Case{"dir/.hidden/", std::nullopt, true},
          Case{"Card.HTML.Snippet", "snippet", false}, Case{"bad.\xff", std::nullopt, false}}) {
        EXPECT_EQ(project::extension(c.path), c.extension) << c.path;
        EXPECT_EQ(project::is_dotfile(c.path), c.dotfile) << c.path;
    }
    // A leading dot is not enough when the rest of the name isn't valid UTF-8.
    EXPECT_FALSE(project::is_dotfile(".\xff"));
}
