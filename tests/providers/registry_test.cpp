/*
 * Checks the provider registry along two paths: asking whether a provider's operation may run, and
 * reading the provider table itself. The gate tests go through outcome, which flattens a result
 * into a string, so an allowed operation compares equal to an empty string and a refused one to
 * its error code. ScopedDisable turns a switch off until its scope ends, so where each one is
 * declared decides which checks it affects. The remaining tests look at the loaded rows and feed
 * small JSON documents to the parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/build_info_testing.h"
#include "providers/registry.h"

namespace {

using build_info::testing::ScopedDisable;

// One refusal case: the text of outcome for this provider and operation has to equal error.
struct Gate {
    const char *provider;
    const char *operation;
    const char *error; // "" for success
};

std::string outcome(const char *provider, const char *operation) {
    auto gate = provider_registry::require_with(provider, operation);
    return gate ? "" : gate.error();
}

TEST(ProviderRegistry, GatesEveryOperationAndSignInKindOfTheRows) {
    // Sign-in kinds such as apiKey and oauth stand in the same lists as operations because
    // require_with takes both by name. The lists are kept by hand, so an operation missing here
    // goes untested rather than failing.
    const std::vector<std::pair<const char *, std::vector<const char *>>> rows = {
        {"klaviyo", {"read", "import", "refresh", "create", "update", "apiKey"}},
        {"customer_io",
         {"read", "import", "refresh", "create", "update", "render", "screenshotQa", "testSend", "apiKey"}},
        {"brevo",
         {"read", "import", "refresh", "create", "update", "render", "screenshotQa", "testSend", "apiKey"}},
        {"resend", {"read", "import", "refresh", "create", "update", "render", "screenshotQa", "apiKey"}},
        {"helo", {"read", "import", "refresh", "create", "update", "render", "screenshotQa", "apiKey"}},
        {"mailchimp",
         {"read", "browseSaved", "import", "refresh", "create", "update", "testSend", "screenshotQa",
          "apiKey"}},
        {"beehiiv",
         {"read", "import", "refresh", "create", "update", "testSend", "screenshotQa", "apiKey", "oauth"}},
        {"inflection", {"read", "browse", "create", "screenshotQa", "apiKey"}},
        {"kit", {"read", "browseSaved", "templates", "create", "update", "screenshotQa", "apiKey"}},
    };
    for (const auto &[provider, operations] : rows) {
        EXPECT_TRUE(provider_registry::enabled_with(provider)) << provider;
        for (const char *operation : operations)
            EXPECT_EQ(outcome(provider, operation), "") << provider << " " << operation;
    }
    // The id is judged before the operation: nope with nonsense reports the provider, while a
    // known id with a blank, absent or switched-off operation reports operation_disabled.
    for (Gate gate : std::vector<Gate>{
             {"klaviyo", "render", "operation_disabled"}, // its keys are off in this build
             {"klaviyo", "screenshotQa", "operation_disabled"},
             {"kit", "testSend", "operation_disabled"}, // not an operation of the row
             {"inflection", "import", "operation_disabled"},
             {"klaviyo", "oauth", "operation_disabled"},
             {"klaviyo", "", "operation_disabled"},
             {"Klaviyo", "read", "unknown_provider"}, // ids are exact
             {"nope", "nonsense", "unknown_provider"},
             {"", "read", "unknown_provider"},
         })
        EXPECT_EQ(outcome(gate.provider, gate.operation), gate.error)
            << gate.provider << " " << gate.operation;
    EXPECT_FALSE(provider_registry::enabled_with("Klaviyo"));
    EXPECT_FALSE(provider_registry::enabled_with("nope"));
}

TEST(ProviderRegistry, EveryKeyOfTheGateCanSwitchAnOperationOff) {
    // A draft provider asks the global keys, its own, its transport, its read key and the operation's.
    for (const char *key :
         {"integrations.enabled", "integrations.providers.enabled",
          "integrations.providers.mailchimp.enabled", "integrations.providers.mailchimp.rest",
          "integrations.providers.mailchimp.read", "integrations.providers.mailchimp.create"}) {
        // Lives for one pass of the loop, so each key is tested alone. If the disables piled up, a
        // key the gate ignores would still seem to work.
        ScopedDisable off(key);
        EXPECT_EQ(outcome("mailchimp", "create"), "operation_disabled") << key;
    }
    {
        // The read key gates sign-in kinds too.
        ScopedDisable off("integrations.providers.beehiiv.read");
        EXPECT_EQ(outcome("beehiiv", "oauth"), "operation_disabled");
        // The read key stops every beehiiv request made here but not the provider: enabled_with
        // does not depend on it.
        EXPECT_TRUE(provider_registry::enabled_with("beehiiv"));
    }
    {
        ScopedDisable off("integrations.providers.kit.rest");
        // Unlike the read key, the transport key takes the whole provider down.
        EXPECT_FALSE(provider_registry::enabled_with("kit"));
        EXPECT_TRUE(provider_registry::enabled_with("klaviyo")); // template providers have no transport
    }
    // An unknown id is unknown whatever is switched off.
    ScopedDisable off("integrations.enabled");
    EXPECT_EQ(outcome("nope", "read"), "unknown_provider");
    // The last disable sits in the test's own scope and is still in force, so klaviyo, enabled a
    // few lines earlier, is now off through the global key.
    EXPECT_FALSE(provider_registry::enabled_with("klaviyo"));
}

TEST(ProviderRegistry, DefinitionsKeepTheEightFieldsInIdOrder) {
    std::vector<std::string> ids;
    for (const auto &[id, row] : provider_registry::all())
        ids.push_back(id);
    // Whole vectors are compared, so a missing, extra or misplaced id fails. A new provider has to
    // be added here at its sorted place.
    EXPECT_EQ(ids, (std::vector<std::string>{"beehiiv", "brevo", "customer_io", "helo", "inflection", "kit",
                                             "klaviyo", "mailchimp", "resend"}));

    // The first dereference opens the result, the second follows what it holds to the row.
    const auto &mailchimp = **provider_registry::definition("mailchimp");
    EXPECT_EQ(mailchimp.name, "Mailchimp");
    EXPECT_EQ(mailchimp.backend, "draft");
    EXPECT_EQ(mailchimp.transport, "integrations.providers.mailchimp.rest");
    const auto &klaviyo = **provider_registry::definition("klaviyo");
    EXPECT_EQ(klaviyo.backend, "template");
    EXPECT_EQ(klaviyo.transport, std::nullopt);
    // This key sits under a previews prefix, so an operation's key has to be read from the row and
    // cannot be built from the provider id.
    EXPECT_EQ(klaviyo.operations.at("render"), "integrations.providers.previews.klaviyo.render");
    const auto &beehiiv = **provider_registry::definition("beehiiv");
    EXPECT_EQ(beehiiv.auth.size(), 2u);
    EXPECT_EQ(beehiiv.auth.at("oauth"), "integrations.providers.beehiiv.oauth");
    EXPECT_EQ(provider_registry::definition("Kit").error(), "unknown_provider");
    // The gate asks the read key even for other requests, as the mailchimp and beehiiv cases show,
    // so each row has to carry one.
    for (const auto &[id, row] : provider_registry::all())
        EXPECT_TRUE(row.operations.contains("read")) << id;
}

TEST(ProviderRegistry, ReaderSkipsUnkeptFieldsAndRefusesMistypedOnes) {
    // The members of a valid row without the braces, so that each document can append its own
    // after a comma.
    const std::string base =
        R"("name": "X", "backend": "template", "flag": "x", "enabled": "k", "website": "https://x.example/", "auth": {"apiKey": "k"}, "operations": {"read": "k"})";
    auto read = provider_registry::parse(
        R"({"x": {)" + base +
        R"(, "sync": {"editorType": 3}, "workspace": [1], "personalization": null, "transport": null}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("x").transport, std::nullopt);
    // In order: missing fields, a numeric transport, a row that is no object, a numeric name, a
    // boolean inside auth, no operations, a repeated id, a top-level array and cut-off text. The
    // repeated id matters because many JSON readers silently keep just one of the two.
    const std::vector<std::string> bad_documents = {
        R"({"x": {"name": "X"}})",
        R"({"x": {)" + base + R"(, "transport": 1}})",
        R"({"x": 1})",
        R"({"x": {"name": 1, "backend": "template", "flag": "x", "enabled": "k", "website": "w", "auth": {}, "operations": {}}})",
        R"({"x": {"name": "X", "backend": "template", "flag": "x", "enabled": "k", "website": "w", "auth": {"apiKey": true}, "operations": {}}})",
        R"({"x": {"name": "X", "backend": "template", "flag": "x", "enabled": "k", "website": "w", "auth": {}}})",
        R"({"x": {)" + base + R"(}, "x": {)" + base + R"(}})",
        "[]",
        "{",
    };
    for (const std::string &bad : bad_documents)
        EXPECT_FALSE(provider_registry::parse(bad)) << bad;
}

} // namespace
