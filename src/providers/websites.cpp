/*
 * Turns a provider id into an https address that carries fixed referral pairs, and hands it to the
 * desktop's opener. The build switches are tested first, then the pairs are parsed, the id is
 * looked up among the registry rows, and only then is the address built and opened. Nothing is
 * cached: each call parses the pairs and rebuilds the catalogue.
 */
#include "websites.h"

#include "context/build_info.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "providers/registry.h"
#include "support/json.h"
#include "support/url.h"

namespace provider_websites {

namespace {

constexpr std::string_view ATTRIBUTION_DOCUMENT =
    "{\n"
    "  \"attribution\": { \"utm_source\": \"lanternix\", \"utm_medium\": \"referral\", \"utm_campaign\": "
    "\"desktop_connections\" }\n"
    "}\n";

} // namespace

Result<catalog::Attribution> attribution() {
    auto json = support::parse_json(ATTRIBUTION_DOCUMENT);
    if (!json || !json->is_object() || !json->contains("attribution") || !(*json)["attribution"].is_object())
        return fail("provider_website_unknown");
    catalog::Attribution out;
    // One value that is not a string fails the whole read, so a partial set of pairs is never
    // returned.
    for (const auto &[name, value] : (*json)["attribution"].items()) {
        if (!value.is_string())
            return fail("provider_website_unknown");
        out.attribution.emplace(name, value.get<std::string>());
    }
    return out;
}

namespace {

// The transparent comparator lets the lookup below search with a string_view without first
// building a std::string.
std::map<std::string, Provider, std::less<>> catalogue() {
    std::map<std::string, Provider, std::less<>> out;
    for (const auto &[id, row] : provider_registry::all()) {
        auto read = row.operations.find("read");
        out.emplace(id, Provider{row.website, read == row.operations.end() ? std::string() : read->second});
    }
    return out;
}

} // namespace

Result<std::string> attributed(std::string_view website, const catalog::Attribution &pairs) {
    auto url = support::url::parse(website);
    if (!url || url->scheme != "https" || !url->host || url->host->kind == support::url::Host::Kind::empty ||
        !url->username.empty() || !url->password.empty())
        return fail("provider_website_unknown");
    std::string query =
        platform::http_client::form_encode({pairs.attribution.begin(), pairs.attribution.end()});
    // The provider's own query stays in front: "ref=1" becomes
    // "ref=1&utm_campaign=desktop_connections&..." in name order. A missing or empty query is
    // replaced outright, which avoids a leading "&".
    url->query = url->query && !url->query->empty() ? *url->query + "&" + query : query;
    return url->serialize();
}

Status provider_open_website(std::string_view provider) {
    for (std::string_view key :
         {"integrations.enabled", "integrations.providers.enabled",
          "integrations.providers.connections.enabled", "integrations.providers.connections.settings",
          "integrations.providers.connections.websiteLinks"})
        if (!build_info::enabled(key))
            return fail("provider_website_disabled");
    auto pairs = LX_TRY(attribution());
    auto entries = catalogue();
    auto entry = entries.find(provider);
    if (entry == entries.end())
        return fail("provider_website_unknown");
    // Tested after the lookup, because the key belongs to the entry found.
    if (!build_info::enabled(entry->second.read_key))
        return fail("provider_website_disabled");

    std::string url = LX_TRY(attributed(entry->second.website, pairs));
    if (!platform::desktop::current().open(url))
        return fail("provider_website_open");
    return {};
}

} // namespace provider_websites
