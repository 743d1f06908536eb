/*
 * Checks that opening a provider's website hands the desktop an https address ending in the
 * attribution query, and which error each refusal gives. RecordingDesktop takes the place of the
 * real opener, so the tests read back the calls it recorded. The last test calls attribution and
 * attributed directly to check how the query is joined to an address.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/build_info_testing.h"
#include "providers/registry.h"
#include "providers/websites.h"
#include "support/recording_desktop.h"

namespace {

using build_info::testing::ScopedDisable;
constexpr std::string_view QUERY =
    "utm_campaign=desktop_connections&utm_medium=referral&utm_source=lanternix";

TEST(ProviderWebsites, OpensEachProvidersSiteWithTheAttribution) {
    RecordingDesktop desktop;
    std::set<std::string> sites;
    for (const auto &[id, row] : provider_registry::all()) {
        // A failed open must end the test here, because back() on an empty call list is undefined.
        ASSERT_TRUE(provider_websites::provider_open_website(id)) << id;
        std::string url = desktop.calls().back().target;
        EXPECT_TRUE(url.starts_with("https://")) << url;
        // The attribution follows ? when it is the whole query and & when the site already has
        // one.
        EXPECT_TRUE(url.ends_with("?" + std::string(QUERY)) || url.ends_with("&" + std::string(QUERY)))
            << url;
        sites.insert(url);
    }
    // The set shows that no two providers share an address; a new provider with its own site
    // raises both numbers.
    EXPECT_EQ(sites.size(), 9u);
    EXPECT_EQ(desktop.calls().size(), 9u);
    ASSERT_TRUE(provider_websites::provider_open_website("klaviyo"));
    EXPECT_EQ(desktop.calls().back(),
              (RecordingDesktop::Call{"open", "https://www.klaviyo.com/?" + std::string(QUERY), ""}));
}

TEST(ProviderWebsites, RefusesUnknownIdsAndSwitchedOffLinksWithoutOpening) {
    RecordingDesktop desktop;
    // Ids match by exact case: "Klaviyo" is refused although "klaviyo" opens.
    for (const char *id : {"Klaviyo", "nope", ""})
        EXPECT_EQ(provider_websites::provider_open_website(id).error(), "provider_website_unknown") << id;
    for (const char *key :
         {"integrations.enabled", "integrations.providers.enabled",
          "integrations.providers.connections.enabled", "integrations.providers.connections.settings",
          "integrations.providers.connections.websiteLinks"}) {
        ScopedDisable off(key);
        // "nope" gives the disabled error here, not the unknown one, so the switches are checked
        // before the id.
        for (const char *id : {"klaviyo", "kit", "nope"})
            EXPECT_EQ(provider_websites::provider_open_website(id).error(), "provider_website_disabled")
                << key;
    }
    {
        ScopedDisable off("integrations.providers.kit.read");
        EXPECT_EQ(provider_websites::provider_open_website("kit").error(), "provider_website_disabled");
    }
    EXPECT_TRUE(desktop.calls().empty());

    desktop.fail("open", "xdg-open: No such file or directory");
    EXPECT_EQ(provider_websites::provider_open_website("kit").error(), "provider_website_open");
}

TEST(ProviderWebsites, AttributionJoinsAnExistingQueryAndRefusesUnsafeSites) {
    auto pairs = *provider_websites::attribution();
    EXPECT_EQ(pairs.attribution.begin()->first, "utm_campaign");
    // The query goes in before the fragment, and a bare host gains a slash.
    EXPECT_EQ(*provider_websites::attributed("https://example.com/a?ref=x#top", pairs),
              "https://example.com/a?ref=x&" + std::string(QUERY) + "#top");
    EXPECT_EQ(*provider_websites::attributed("https://example.com", pairs),
              "https://example.com/?" + std::string(QUERY));
    for (const char *bad :
         {"http://example.com/", "https://user:pw@example.com/", "https://user@example.com/", "example.com",
          "", "mailto:a@example.com", "javascript:alert(1)"})
        EXPECT_EQ(provider_websites::attributed(bad, pairs).error(), "provider_website_unknown") << bad;
}

} // namespace
