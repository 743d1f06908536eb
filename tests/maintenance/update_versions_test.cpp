// Which offered version counts as newer than ours: semantic-versioning precedence, pre-releases
// included.
#include <gtest/gtest.h>

#include "context/configuration.h"
#include "maintenance/update_plugin.h"

namespace {

context::SemanticVersion version(const char *text) {
    auto parsed = context::parse_version(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(context::SemanticVersion{});
}

TEST(UpdateVersions, PrecedenceOfReleasesAndPreReleases) {
    // Each pair: the first is newer than the second, and never the other way round.
    struct Case {
        const char *newer, *older;
    };
    for (auto [high, low] : std::initializer_list<Case>{
             {"1.2.3-rc.10", "1.2.3-rc.9"},
             {"1.2.3-beta.11", "1.2.3-beta.2"},
             {"1.2.3", "1.2.3-rc.10"},
             {"1.2.3-rc.1", "1.2.3-beta.11"},
             {"1.2.3-alpha.1", "1.2.3-alpha"},
             {"1.2.3-alpha.beta", "1.2.3-alpha.1"},
             {"1.2.3-beta", "1.2.3-alpha.beta"},
             {"1.2.3-rc.1", "1.2.3-1"},
             {"1.2.3-100000000000000000000000", "1.2.3-99999999999999999999999"},
             {"1.2.4-rc.1", "1.2.3"},
             {"1.10.0", "1.9.9"},
             {"2.0.0", "1.99.99"},
         }) {
        EXPECT_TRUE(updater::plugin::newer(version(high), version(low))) << high << " > " << low;
        EXPECT_FALSE(updater::plugin::newer(version(low), version(high))) << low << " < " << high;
    }
    for (auto same : {"1.2.3", "1.2.3-rc.10", "1.2.3-alpha.beta.1"})
        EXPECT_FALSE(updater::plugin::newer(version(same), version(same))) << same;
    // Build metadata never makes a version newer.
    EXPECT_FALSE(updater::plugin::newer(version("1.2.3+2"), version("1.2.3+1")));
    EXPECT_FALSE(updater::plugin::newer(version("1.2.3-rc.1+b"), version("1.2.3-rc.1+a")));
}

} // namespace
