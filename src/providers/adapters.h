#pragma once
// One static adapter per provider: its API host (chosen by the account's region for Mailchimp and
// Customer.io), how it sends the API key, and its backend record. Every provider request is built
// here and sent through provider_http.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "providers/http.h"
#include "support/json.h"
#include "support/result.h"

namespace providers::wire {
struct TemplateAdapter;
}
namespace provider_drafts::wire {
struct DraftAdapter;
}

namespace provider_adapters {

// The providers' API hosts, in one compiled-in table (names only: "https://" is added, no path).
// Mailchimp's is the domain under the account's data-centre label.
struct Hosts {
    std::string inflection;
    std::string customer_io;
    std::string customer_io_eu;
    std::string kit;
    std::string helo;
    std::string brevo;
    std::string resend;
    std::string beehiiv;
    std::string klaviyo;
    std::string mailchimp_domain;
};

// The table in use: the compiled-in one unless a test replaced it (providers/adapters_testing.h).
Hosts hosts();

struct Adapter {
    struct Template {
        const providers::wire::TemplateAdapter *record;
    };
    struct Draft {
        const provider_drafts::wire::DraftAdapter *record;
    };
    struct Bearer {};
    struct Header {
        std::string_view name;
    };
    struct KlaviyoKey {};

    std::variant<Template, Draft> backend;
    std::variant<Bearer, Header, KlaviyoKey> auth;
    // "https://" and the API host, no path, no trailing "/"; "invalid_region" where the region
    // decides the host and is not acceptable.
    Result<std::string> (*base_url)(const std::optional<std::string> &region);

    // A request of `method` for `path` (which must start with one "/") with the key in the
    // provider's header and `body` as compact JSON: "Invalid provider URL" (checked before the
    // region), the base address's error, or the request, to which query pairs may still be added.
    // The key is not checked here; one that cannot stand in a header fails when sent.
    Result<provider_http::Request> request(const provider_http::Client &client,
                                           const std::optional<std::string> &region, std::string_view key,
                                           std::string_view method, std::string_view path,
                                           const std::optional<support::Json> &body) const;
};

// The nine adapters, and the look-up by exact provider id ("unknown_provider"): get("kit") and
// get.KIT name the same record.
struct Get {
    static const Adapter INFLECTION;
    static const Adapter CUSTOMER_IO;
    static const Adapter KIT;
    static const Adapter HELO;
    static const Adapter BREVO;
    static const Adapter RESEND;
    static const Adapter BEEHIIV;
    static const Adapter KLAVIYO;
    static const Adapter MAILCHIMP;

    Result<const Adapter *> operator()(std::string_view id) const;
};
inline constexpr Get get{};

// The template record of a template provider: "operation_disabled" for a draft provider,
// "unknown_provider" for an id that is not one of the nine.
Result<const providers::wire::TemplateAdapter *> template_adapter(std::string_view id);

} // namespace provider_adapters
