/*
 * Checks how an executable's location decides whether it belongs to an installed application. One
 * test judges bare path strings by their shape, and another lays out real folders in a temporary
 * directory and judges them by a marker file. The command-line lookup is held to the same answers
 * as the bundle check.
 */
#include <gtest/gtest.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "support/temp_project.h"

TEST(AppBundle, PathTable) {
    struct Case {
        const char *path;
        bool bundle;
    };
    // The last four parts must read name.app, Contents, MacOS, executable, and what precedes them
    // does not matter, so a relative path passes too. "/x.y.app/..." passes because only the final
    // extension counts, while "/Applications/.app/..." fails because nothing stands before the
    // extension. None of these paths needs to exist.
    for (const Case &c : {
             Case{"/Applications/Lanternix.app/Contents/MacOS/lanternix", true},
             Case{"/opt/Other Name.app/Contents/MacOS/anything", true},
             Case{"/home/u/.local/lib/Lanternix.app/Contents/MacOS/lanternix", true},
             Case{"Lanternix.app/Contents/MacOS/lanternix", true},
             Case{"/x.y.app/Contents/MacOS/lanternix", true},
             // a Resources folder of a bundle
             Case{"/Applications/Lanternix.app/Contents/Resources/lanternix", false},
             Case{"/Applications/Lanternix.app/Contents/Resources/bin/lanternix", false},
             // the extension or a folder name in another letter case
             Case{"/Applications/Lanternix.APP/Contents/MacOS/lanternix", false},
             Case{"/Applications/Lanternix.App/Contents/MacOS/lanternix", false},
             Case{"/Applications/Lanternix.app/contents/MacOS/lanternix", false},
             Case{"/Applications/Lanternix.app/Contents/macos/lanternix", false},
             // Contents/MacOS of a folder without the app extension
             Case{"/Applications/Lanternix/Contents/MacOS/lanternix", false},
             Case{"/Applications/Lanternix.apps/Contents/MacOS/lanternix", false},
             Case{"/Applications/.app/Contents/MacOS/lanternix", false},
             // deeper than directly inside MacOS
             Case{"/Applications/Lanternix.app/Contents/MacOS/bin/lanternix", false},
             // too few levels
             Case{"/Contents/MacOS/lanternix", false},
             Case{"Contents/MacOS/lanternix", false},
             Case{"MacOS/lanternix", false},
             Case{"lanternix", false},
             Case{"", false},
             Case{"/usr/bin/lanternix", false},
         })
        EXPECT_EQ(running_from_app_bundle(c.path), c.bundle) << c.path;
}

TEST(AppBundle, TheTestExecutableIsNotInABundle) {
    // Without an argument the check applies to the running executable. The icon tests rely on this
    // answer as well.
    EXPECT_FALSE(running_from_app_bundle());
}

// The application folder that install lays out is recognised by its marker, whatever the folder is
// called and wherever it is; a look-alike without a proper marker is not installed.
TEST(AppBundle, AnApplicationFolderIsRecognisedByItsMarker) {
    TempDir dir;
    const std::string marker = std::string(app_bundle::MARKER_HEADER) + "version=1.0.22\n";
    // The executables are empty files, so only their place and the marker beside bin can decide
    // the result.
    dir.write("any name/bin/lanternix", "");
    dir.write("any name/lanternix-application", marker);
    dir.write("no marker/bin/lanternix", "");
    dir.write("other text/bin/lanternix", "");
    dir.write("other text/lanternix-application", "# something else\n");
    dir.write("short/bin/lanternix", "");
    // A marker that stops short of the full header does not count.
    dir.write("short/lanternix-application", "# Lanternix");
    dir.write("linked/bin/lanternix", "");
    // The link leads to a valid marker, so its content would match; it is refused for being a
    // link.
    dir.symlink("linked/lanternix-application", dir / "any name/lanternix-application");
    dir.write("folder marker/bin/lanternix", "");
    dir.mkdir("folder marker/lanternix-application");
    // This folder does have a valid marker, but the executable sits in libexec instead of bin, so
    // it is not recognised.
    dir.write("any name/libexec/lanternix", "");
    struct Case {
        const char *executable;
        bool installed;
    };
    for (const Case &c : {Case{"any name/bin/lanternix", true}, Case{"no marker/bin/lanternix", false},
                          Case{"other text/bin/lanternix", false}, Case{"short/bin/lanternix", false},
                          Case{"linked/bin/lanternix", false}, Case{"folder marker/bin/lanternix", false},
                          Case{"any name/libexec/lanternix", false}}) {
        EXPECT_EQ(running_from_app_bundle(dir / c.executable), c.installed) << c.executable;
        // Both entry points must agree on each row, otherwise a command could run from a folder
        // that the rest of the program treats as not installed.
        EXPECT_EQ(command_line::bundle(dir / c.executable).has_value(), c.installed) << c.executable;
    }
    const auto found = app_bundle::installed(dir / "any name/bin/lanternix");
    ASSERT_TRUE(found);
    // The folder is two levels above the executable: "any name/bin/lanternix" gives "any name".
    // executable_in goes the other way and puts bin back in.
    EXPECT_EQ(found->folder, dir / "any name");
    EXPECT_EQ(app_bundle::executable_in(*found, "lanternix"), dir / "any name/bin/lanternix");
    EXPECT_EQ(command_line::bundle(dir / "no marker/bin/lanternix").error(),
              "Run this command from an installed Lanternix.app / Usa una Lanternix.app instalada");
}
