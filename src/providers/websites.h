#pragma once
// Opens a provider's public web site, with the workbench's referral attribution, in the user's
// default browser: the connection settings link to each provider through this.
#include <map>
#include <string>
#include <string_view>

#include "support/result.h"

namespace provider_websites {

namespace catalog {
// The attribution query pairs, kept in byte order of their names.
struct Attribution {
    std::map<std::string, std::string> attribution;
};
} // namespace catalog

// One entry of the web-site catalogue, made from a registry row.
struct Provider {
    std::string website;
    std::string read_key;
};

// The compiled-in attribution ("provider_website_unknown" if it could not be read).
Result<catalog::Attribution> attribution();
// `website` with the attribution pairs appended to its query, or "provider_website_unknown" when
// it is not an absolute https URL with a host and without credentials.
Result<std::string> attributed(std::string_view website, const catalog::Attribution &pairs);

// "provider_website_disabled" while web-site links (or the provider's read key) are off,
// "provider_website_unknown" for an id that is not registered or a site that is not a plain https
// URL, "provider_website_open" when no opener could be started. Answers once the opener runs.
Status provider_open_website(std::string_view provider);

} // namespace provider_websites
