#include <gtest/gtest.h>

#include "app/app_bundle.h"

TEST(AppBundle, PathTable) {
    struct Case {
        const char *path;
        bool bundle;
    };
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
    EXPECT_FALSE(running_from_app_bundle());
}
