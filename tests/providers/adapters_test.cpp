/*
 * Checks the requests built for the email providers, from the choice of an adapter by its id to
 * what arrives at a fake server. An adapter takes the region, key, method, path and optional body
 * and answers a request that is either inspected as it is or sent through provider_http. Tests
 * that build addresses create a FakeProviders object first, and the hosts they expect are fixture
 * hosts. Refusals are compared by their error texts, which the caller gets in place of a request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/adapters.h"
#include "providers/wire.h"
#include "support/fake_providers.h"

namespace {

using support::Json;
using testing_support::Reply;

// The Host header is copied out beside the request because one fake answers for every provider,
// and this header shows which host the adapter had addressed.
struct Sent {
    std::string host;
    testing_support::RecordedRequest request;
};

// Builds the provider's request, sends it to the fake and answers what the fake received.
Result<Sent> round_trip(FakeProviders &fake, std::string_view provider,
                        const std::optional<std::string> &region, std::string_view method,
                        std::string_view path, const std::optional<Json> &body,
                        std::string_view key = "secret-key") {
    fake.server.script(std::string(method), std::string(path), {Reply{.body = "{}"}});
    const auto *adapter = LX_TRY(provider_adapters::get(provider));
    auto client = LX_TRY(provider_http::client());
    auto request = LX_TRY(adapter->request(client, region, key, method, path, body));
    // The fake keeps the requests of earlier cases, so the count before sending shows whether
    // exactly one more arrived and back() is this call's own.
    std::size_t before = fake.server.requests().size();
    LX_TRY(provider_http::send_json(std::move(request), false));
    auto requests = fake.server.requests();
    if (requests.size() != before + 1)
        return fail("no request arrived");
    auto host = testing_support::header(requests.back(), "Host");
    return Sent{host.value_or(""), requests.back()};
}

TEST(ProviderAdapters, BuildsEachProvidersRequestAsReceived) {
    FakeProviders fake;
    // The keys stand out of alphabetical order and the letter é is not ASCII, so the body compared
    // below shows that order and letter are kept and only the spaces go.
    const Json body = Json::parse(R"({"b": 1, "a": "é"})");
    struct Case {
        const char *provider;
        const char *host;
        std::vector<std::pair<std::string, std::string>> auth;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"inflection",
         "inflection.fixture-img.net",
         {{"Authorization", "Bearer secret-key"}},
         "application/json"},
        {"customer_io",
         "customerio.fixture-img.net",
         {{"Authorization", "Bearer secret-key"}},
         "application/json"},
        {"kit", "kit.fixture-img.net", {{"X-Kit-Api-Key", "secret-key"}}, "application/json"},
        {"helo", "helo.fixture-img.net", {{"Authorization", "Bearer secret-key"}}, "application/json"},
        {"brevo", "brevo.fixture-img.net", {{"api-key", "secret-key"}}, "application/json"},
        {"resend", "resend.fixture-img.net", {{"Authorization", "Bearer secret-key"}}, "application/json"},
        {"beehiiv", "beehiiv.fixture-img.net", {{"Authorization", "Bearer secret-key"}}, "application/json"},
        {"klaviyo",
         "klaviyo.fixture-img.net",
         {{"Authorization", "Klaviyo-API-Key secret-key"},
          {"revision", "2026-10-15"},
          {"Accept", "application/vnd.api+json"}},
         "application/vnd.api+json"},
        {"mailchimp", "us6.fixture-img.net", {{"Authorization", "Bearer secret-key"}}, "application/json"},
    };
    for (const auto &c : cases) {
        // Each provider gets the region us6, but only mailchimp puts it in its host; customer_io
        // has no such region and uses its default host.
        auto sent = round_trip(fake, c.provider, "us6", "PATCH", "/v1/things/1", body);
        ASSERT_TRUE(sent) << c.provider << ": " << sent.error();
        EXPECT_EQ(sent->host, c.host) << c.provider;
        EXPECT_EQ(sent->request.method, "PATCH");
        EXPECT_EQ(sent->request.path, "/v1/things/1");
        EXPECT_EQ(sent->request.body, R"({"b":1,"a":"é"})") << c.provider;
        EXPECT_EQ(testing_support::header(sent->request, "Content-Type"), c.content_type) << c.provider;
        for (const auto &[name, value] : c.auth)
            EXPECT_EQ(testing_support::header(sent->request, name), value) << c.provider << " " << name;
        // A provider with a key header of its own must not get the key a second time as
        // Authorization.
        if (c.auth.front().first != "Authorization") {
            EXPECT_EQ(testing_support::header(sent->request, "Authorization"), std::nullopt) << c.provider;
        }
    }
    // Without a body: no body and no Content-Type, Klaviyo's other headers still there.
    auto bare = round_trip(fake, "klaviyo", std::nullopt, "GET", "/api/templates", std::nullopt);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->request.body, "");
    EXPECT_EQ(testing_support::header(bare->request, "Content-Type"), std::nullopt);
    EXPECT_EQ(testing_support::header(bare->request, "Accept"), "application/vnd.api+json");
    EXPECT_EQ(testing_support::header(bare->request, "revision"), "2026-10-15");
    // Query pairs added by the caller.
    auto client = *provider_http::client();
    auto request = *(*provider_adapters::get("resend"))->request(client, {}, "k", "GET", "/templates", {});
    request.add_query({{"limit", "50"}, {"after", "a b&c"}});
    // The space becomes a plus and the ampersand %26; left raw, the ampersand would end the value
    // and start another pair.
    EXPECT_EQ(request.http.url, "https://resend.fixture-img.net/templates?limit=50&after=a+b%26c");
}

TEST(ProviderAdapters, RegionsPickTheHost) {
    FakeProviders fake;
    // Answers the address or the error text, so that both outcomes can be compared in one line.
    auto base = [](const char *provider, std::optional<std::string> region) -> std::string {
        auto url = (*provider_adapters::get(provider))->base_url(region);
        return url ? *url : url.error();
    };
    for (const char *region : {"us1", "us12", "us123"})
        EXPECT_EQ(base("mailchimp", region), std::string("https://") + region + ".fixture-img.net");
    // The region becomes the first label of the host name, so the whole text has to be us and one
    // to three digits; a dot or slash let through would change the host.
    for (std::optional<std::string> region : std::vector<std::optional<std::string>>{
             std::nullopt, "us", "us1234", "US1", "eu1", "us1a", "", "us1.evil.example/x", "us 1"})
        EXPECT_EQ(base("mailchimp", region), "invalid_region") << region.value_or("(none)");
    EXPECT_EQ(base("customer_io", "eu"), "https://customerio-eu.fixture-img.net");
    // Here an unknown region is no error: anything but the exact text eu means the default host.
    for (std::optional<std::string> region :
         std::vector<std::optional<std::string>>{std::nullopt, "EU", "eu1", "eu ", "us", ""})
        EXPECT_EQ(base("customer_io", region), "https://customerio.fixture-img.net")
            << region.value_or("(none)");
    for (const char *provider : {"brevo", "helo", "kit", "resend", "beehiiv", "inflection", "klaviyo"})
        EXPECT_TRUE(base(provider, "not a region!").starts_with("https://")) << provider;
}

TEST(ProviderAdapters, RefusesBadPathsBeforeRegionsAndBadKeysBeforeSending) {
    FakeProviders fake;
    auto client = *provider_http::client();
    const auto &mailchimp = **provider_adapters::get("mailchimp");
    // The region is missing here as well, yet the path's error comes back, so the path is checked
    // first. A path needs one leading slash and no second one, as two would start a host name in a
    // URL reference.
    for (const char *path : {"", "templates", "//evil.example/x", "//"})
        EXPECT_EQ(mailchimp.request(client, std::nullopt, "k", "GET", path, std::nullopt).error(),
                  "Invalid provider URL")
            << path;
    EXPECT_EQ(mailchimp.request(client, std::nullopt, "k", "GET", "/", std::nullopt).error(),
              "invalid_region");
    EXPECT_TRUE(mailchimp.request(client, "us1", "k", "GET", "/", std::nullopt));
    // The joined address is sent as parsed: a space is escaped, not passed on raw.
    EXPECT_EQ((*provider_adapters::get("kit"))->request(client, {}, "k", "GET", "/a b", {})->http.url,
              "https://kit.fixture-img.net/a%20b");

    // A key that would end the header line is built but never sent.
    fake.server.script("GET", "/templates", {Reply{.body = "{}"}});
    // The length 4 keeps the zero byte and the y after it; built from the literal alone, the
    // string would end at ke.
    for (const std::string &key :
         {std::string("key\r\nX-Injected: 1"), std::string("key\n"), std::string("ke\0y", 4)})
        for (const char *provider : {"resend", "brevo", "kit", "klaviyo"}) {
            auto request =
                (*provider_adapters::get(provider))->request(client, {}, key, "GET", "/templates", {});
            ASSERT_TRUE(request) << provider;
            EXPECT_EQ(provider_http::send_json(std::move(*request), false).error(), "provider_unavailable")
                << provider;
        }
    // The refusals above come from the sending step, before anything reached the server.
    EXPECT_TRUE(fake.server.requests().empty());
}

TEST(ProviderAdapters, LooksUpExactIdsAndTemplateRecords) {
    EXPECT_EQ(provider_adapters::get("Kit").error(), "unknown_provider");
    EXPECT_EQ(provider_adapters::get("").error(), "unknown_provider");
    // Records are compared by address: a lookup answers a pointer to the one shared record, not a
    // copy.
    EXPECT_EQ(*provider_adapters::get("kit"), &provider_adapters::get.KIT);
    // These ids are known to get, but template operations are refused for them, so the error
    // differs from the one for an unknown id.
    for (const char *draft : {"mailchimp", "beehiiv", "inflection", "kit"})
        EXPECT_EQ(provider_adapters::template_adapter(draft).error(), "operation_disabled") << draft;
    EXPECT_EQ(provider_adapters::template_adapter("KLAVIYO").error(), "unknown_provider");
    EXPECT_EQ(*provider_adapters::template_adapter("klaviyo"), &providers::wire::KLAVIYO);
    EXPECT_EQ(*provider_adapters::template_adapter("customer_io"), &providers::wire::CUSTOMER_IO);
    EXPECT_EQ(*provider_adapters::template_adapter("brevo"), &providers::wire::BREVO);
    EXPECT_EQ(*provider_adapters::template_adapter("resend"), &providers::wire::RESEND);
    EXPECT_EQ(*provider_adapters::template_adapter("helo"), &providers::wire::HELO);
}

} // namespace
