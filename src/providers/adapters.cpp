/*
 * Turns a provider id into a static record and that record into a ready HTTP request. `Get` scans
 * a table of ids; the record found holds a backend pointer, the way the key is sent, and a
 * function that builds the base address. `Adapter::request` checks the path, asks that function
 * for scheme and host, appends the path, parses the whole and adds the key's headers. Host names
 * come from a built-in table that can be swapped at run time, so both the swap and the reads go
 * through one mutex.
 */
#include "adapters.h"

#include <mutex>

#include "providers/adapters_testing.h"
#include "drafts/wire.h"
#include "providers/wire.h"
#include "support/url.h"

namespace provider_adapters {

namespace {

const Hosts BUILT_IN{
    .inflection = "api.inflection.io",
    .customer_io = "api.customer.io",
    .customer_io_eu = "api-eu.customer.io",
    .kit = "api.kit.com",
    .helo = "api.helo.app",
    .brevo = "api.brevo.com",
    .resend = "api.resend.com",
    .beehiiv = "api.beehiiv.com",
    .klaviyo = "a.klaviyo.com",
    .mailchimp_domain = "api.mailchimp.com",
};

// Guards `replaced`; BUILT_IN is constant and needs no lock of its own.
std::mutex hosts_mutex;
std::optional<Hosts> replaced;

std::string https(const std::string &host) {
    return "https://" + host;
}

// The region parameter is ignored here and in the other fixed-host functions; it is there so that
// they fit the `base_url` function pointer.
Result<std::string> inflection_url(const std::optional<std::string> &) {
    return https(hosts().inflection);
}
Result<std::string> kit_url(const std::optional<std::string> &) {
    return https(hosts().kit);
}
Result<std::string> helo_url(const std::optional<std::string> &) {
    return https(hosts().helo);
}
Result<std::string> brevo_url(const std::optional<std::string> &) {
    return https(hosts().brevo);
}
Result<std::string> resend_url(const std::optional<std::string> &) {
    return https(hosts().resend);
}
Result<std::string> beehiiv_url(const std::optional<std::string> &) {
    return https(hosts().beehiiv);
}
Result<std::string> klaviyo_url(const std::optional<std::string> &) {
    return https(hosts().klaviyo);
}

// Only the exact text "eu" picks the EU host. No region, "us" or an unknown value falls to the
// default host without an error, as an empty optional compares unequal to any text.
Result<std::string> customer_io_url(const std::optional<std::string> &region) {
    Hosts table = hosts();
    return https(region == "eu" ? table.customer_io_eu : table.customer_io);
}

// The data-centre label stands first in the host, so only "us" and one to three digits may come
// from the saved account: nothing else can steer the key to another name.
Result<std::string> mailchimp_url(const std::optional<std::string> &region) {
    // Three to five characters: "us" and then digits only, so "us6" and "us123" pass while "us",
    // "us1234" and "us1a" fail. The digit search starts at index 2, just after the prefix.
    if (!region || region->size() < 3 || region->size() > 5 || !region->starts_with("us") ||
        region->find_first_not_of("0123456789", 2) != std::string::npos)
        return fail("invalid_region");
    return https(*region + "." + hosts().mailchimp_domain);
}

// Holds addresses of the static records defined further down. The look-up scans from front to
// back, so the order of rows carries no meaning, but a new provider needs a row here to be found
// by id.
const std::pair<std::string_view, const Adapter *> BY_ID[] = {
    {"beehiiv", &Get::BEEHIIV}, {"brevo", &Get::BREVO},           {"customer_io", &Get::CUSTOMER_IO},
    {"helo", &Get::HELO},       {"inflection", &Get::INFLECTION}, {"kit", &Get::KIT},
    {"klaviyo", &Get::KLAVIYO}, {"mailchimp", &Get::MAILCHIMP},   {"resend", &Get::RESEND},
};

} // namespace

// Returns a copy made under the lock, so a caller's strings stay valid when the table is replaced
// afterwards.
Hosts hosts() {
    std::lock_guard lock(hosts_mutex);
    return replaced ? *replaced : BUILT_IN;
}

// Each record lists backend, auth and base address in the member order of Adapter. The backend's
// variant alternative is what later separates template providers from draft providers.
const Adapter Get::INFLECTION{Adapter::Draft{&provider_drafts::wire::INFLECTION}, Adapter::Bearer{},
                              inflection_url};
const Adapter Get::CUSTOMER_IO{Adapter::Template{&providers::wire::CUSTOMER_IO}, Adapter::Bearer{},
                               customer_io_url};
const Adapter Get::KIT{Adapter::Draft{&provider_drafts::wire::KIT}, Adapter::Header{"X-Kit-Api-Key"},
                       kit_url};
const Adapter Get::HELO{Adapter::Template{&providers::wire::HELO}, Adapter::Bearer{}, helo_url};
const Adapter Get::BREVO{Adapter::Template{&providers::wire::BREVO}, Adapter::Header{"api-key"}, brevo_url};
const Adapter Get::RESEND{Adapter::Template{&providers::wire::RESEND}, Adapter::Bearer{}, resend_url};
const Adapter Get::BEEHIIV{Adapter::Draft{&provider_drafts::wire::BEEHIIV}, Adapter::Bearer{}, beehiiv_url};
const Adapter Get::KLAVIYO{Adapter::Template{&providers::wire::KLAVIYO}, Adapter::KlaviyoKey{}, klaviyo_url};
const Adapter Get::MAILCHIMP{Adapter::Draft{&provider_drafts::wire::MAILCHIMP}, Adapter::Bearer{},
                             mailchimp_url};

// The comparison is exact and case-sensitive: "Kit" is unknown.
Result<const Adapter *> Get::operator()(std::string_view id) const {
    for (const auto &[name, adapter] : BY_ID)
        if (name == id)
            return adapter;
    return fail("unknown_provider");
}

Result<const providers::wire::TemplateAdapter *> template_adapter(std::string_view id) {
    const Adapter *adapter = LX_TRY(get(id));
    // `get_if` gives null when the record holds a Draft, which leads to the refusal below.
    if (auto *backend = std::get_if<Adapter::Template>(&adapter->backend))
        return backend->record;
    return fail("operation_disabled");
}

Result<provider_http::Request> Adapter::request(const provider_http::Client &client,
                                                const std::optional<std::string> &region,
                                                std::string_view key, std::string_view method,
                                                std::string_view path,
                                                const std::optional<support::Json> &body) const {
    if (path.empty() || path.front() != '/' || (path.size() > 1 && path.starts_with("//")))
        return fail("Invalid provider URL");
    auto url = support::url::parse(LX_TRY(base_url(region)) + std::string(path));
    if (!url)
        return fail("Invalid provider URL");

    provider_http::Request out{client, {}};
    out.http.method = std::string(method);
    // The parser's normalised form is sent, not the joined text.
    out.http.url = url->serialize();
    auto &headers = out.http.headers;
    // Every variant's header carries the key: none of them is ever logged or put in an error text
    // (provider_http's codes carry no header, and the HTTP client writes no verbose trace).
    if (std::holds_alternative<Bearer>(auth)) {
        headers.emplace_back("Authorization", "Bearer " + std::string(key));
    } else if (auto *header = std::get_if<Header>(&auth)) {
        headers.emplace_back(std::string(header->name), std::string(key));
    } else {
        // Klaviyo takes its own scheme word in place of "Bearer", an API revision header, and the
        // JSON:API media type.
        headers.emplace_back("Authorization", "Klaviyo-API-Key " + std::string(key));
        headers.emplace_back("revision", "2026-10-15");
        headers.emplace_back("Accept", "application/vnd.api+json");
    }
    // Without a body neither Content-Type nor body text is set; a JSON null passed as the body
    // still counts as one.
    if (body) {
        bool klaviyo = std::holds_alternative<KlaviyoKey>(auth);
        headers.emplace_back("Content-Type", klaviyo ? "application/vnd.api+json" : "application/json");
        out.http.body = support::dump(*body);
    }
    return out;
}

namespace testing {

// An empty optional brings the built-in table back. Requests built earlier keep the host they were
// given.
void set_hosts(std::optional<Hosts> table) {
    std::lock_guard lock(hosts_mutex);
    replaced = std::move(table);
}

} // namespace testing

} // namespace provider_adapters
