/*
 * Checks that framework detection reads the keys of package.json's dependency maps and answers in
 * one fixed order. The cases write a text into a fresh temporary project and compare the whole
 * list; broken or oddly shaped JSON gives an empty list, not an error.
 */
#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "editor/frameworks.h"
#include "support/temp_project.h"

using frameworks::Framework;

// The JSON names astro first, yet it comes last in the result. Two react-email packages count
// once, and an array under dependencies is not a map, so its astro is ignored.
TEST(DetectWith, ListsFrameworksNamedInAnyDependencyMapInFixedOrder) {
    struct Case {
        const char *package;
        std::vector<Framework> found;
    } cases[] = {
        {R"({"dependencies":{"astro":"4"},"devDependencies":{"@maizzle/framework":"5"},
             "optionalDependencies":{"@react-email/render":"1"}})",
         {Framework::react_email, Framework::maizzle, Framework::astro}},
        {R"({"peerDependencies":{"react-email":"*","@react-email/components":"*"}})",
         {Framework::react_email}},
        {R"({"dependencies":["astro"],"devDependencies":{"maizzle":"1"}})", {}},
        {R"({"name":"astro"})", {}},
        {R"({"dependencies":{"astro":)", {}},
        {R"([1,2])", {}},
        {"\xff\xfe", {}},
    };
    for (const auto &c : cases) {
        TempProject project;
        project.write("package.json", c.package);
        EXPECT_EQ(frameworks::detect_with(project.root()), c.found) << c.package;
    }
    TempProject empty;
    EXPECT_TRUE(frameworks::detect_with(empty.root()).empty());
}

TEST(DetectWith, NamesInJson) {
    EXPECT_EQ(frameworks::name(Framework::react_email), "react_email");
    EXPECT_EQ(frameworks::name(Framework::maizzle), "maizzle");
    EXPECT_EQ(frameworks::name(Framework::astro), "astro");
}

TEST(DetectWith, OnlyFrameworksOfThisBuild) {
    TempProject project;
    project.write("package.json", R"({"dependencies":{"react-email":"1","astro":"4"}})");
    // Must be in force before the call below: package.json names both frameworks, and only this
    // switch removes react_email.
    build_info::testing::ScopedDisable off("email.formats.reactEmail");
    EXPECT_EQ(frameworks::detect_with(project.root()), std::vector<Framework>{Framework::astro});
}
