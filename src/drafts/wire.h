#pragma once
// The draft backends' wire records, one per draft provider: where their drafts and destinations
// live, which request bodies create, update and test-send a draft, and how a draft is read out of
// their replies. The draft operations read these fields and never name a provider. Every hook is
// a pure function: no file, account, key, lock or network.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drafts/drafts.h"
#include "support/json.h"
#include "support/result.h"

namespace provider_drafts::wire {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The request that proves a connection works: GET `path` with `query`; `key` must hold an array.
struct Probe {
    Pairs query;
    std::string path;
    std::string key;
};

// What a parse hook reads out of a provider's replies. A missing key reads as null.
struct ParsedDraft {
    std::optional<support::Json> subject; // none where the subject pointer finds nothing
    support::Json root;                   // the draft object
    support::Json name;
    support::Json status;
    support::Json html;
    bool editable = false;
    bool testable = false;
    bool awaiting_content = false;
};

struct LatestRequest {
    std::string path;
    Pairs query;
    std::string key;
};

// One destination row of a listing.
struct DestinationRow {
    std::string id;
    std::string name;
    bool operator==(const DestinationRow &) const = default;
};
// One page of Kit's template listing and the cursor of the next page.
struct TemplatePage {
    std::vector<DestinationRow> rows;
    std::optional<std::string> next;
};

struct Offset {
    std::string_view fields;    // the "fields" query of a listing page
    std::string_view total_key; // reply key of the total item count
};
struct Pages {
    std::string_view page_key;  // reply key of the page number
    std::string_view total_key; // reply key of the page count
};
using Paging = std::variant<Offset, Pages>;

struct AccountDestination {};
struct Listed {
    Paging paging;
    std::string_view path;
    std::string_view list_key;
};
struct Templates {
    std::string_view templates_path;
    std::string_view drafts_path;
    Result<TemplatePage> (*reader)(const support::Json &reply);
};
using DestinationSource = std::variant<AccountDestination, Listed, Templates>;

struct DraftAdapter {
    std::string_view provider; // registry id
    DestinationSource destinations;
    std::string_view update_method;
    Result<std::string> (*collection)(std::string_view destination);
    Probe (*probe)(bool template_picker);
    std::span<const std::pair<std::string_view, std::string_view>> detail_query;
    std::string_view id_key;
    Result<ParsedDraft> (*parse)(std::string_view destination, const support::Json &detail,
                                 const support::Json &content);
    std::string_view latest_key;
    std::string_view draft_status;
    Result<support::Json> (*create)(std::string_view destination, const Metadata &metadata,
                                    const Content &content);
    std::string_view created_id;
    Result<support::Json> (*update)(const Content &content) = nullptr;
    std::optional<std::string_view> content_suffix;
    support::Json (*test)(const std::vector<std::string> &recipients) = nullptr;
    std::optional<std::string_view> test_suffix;
    Pairs (*latest)(std::string_view destination) = nullptr;
    std::optional<std::string_view> permissions_path;
    bool account_destination = false;
    bool requires_name = false;
    bool exact_readback = false;

    // The metadata check ("invalid_metadata"), then the create hook's body or refusal.
    Result<support::Json> create_body(std::string_view destination, const Metadata &metadata,
                                      const Content &content) const;
    // The collection path of the destination ("account" for an empty one where the account is a
    // destination), "/" and the remote id; "invalid_identifier" for either part.
    Result<std::string> detail_path(std::string_view destination, std::string_view remote) const;
    // The detail query as owned pairs.
    Pairs detail_pairs() const;
};

extern const DraftAdapter INFLECTION;
extern const DraftAdapter KIT;
extern const DraftAdapter BEEHIIV;
extern const DraftAdapter MAILCHIMP;

// Kit template and broadcast ids: an optional "+" then decimal digits, 1 to 2^64 - 1.
bool kit_id(std::string_view text);

} // namespace provider_drafts::wire

namespace provider_drafts {

// One page of Kit's template listing: rows "name" or "name · category", and the next cursor.
Result<wire::TemplatePage> kit_template_page(const support::Json &reply);

// One page of a listed destination source (Mailchimp lists, beehiiv publications), numbered from 1:
// its rows and whether another page follows, or "unexpected_response" for a reply that breaks the
// paging rules; "operation_disabled" for a provider whose destinations are not listed.
struct DestinationPage {
    std::vector<wire::DestinationRow> rows;
    bool more = false;
};
Result<DestinationPage> destination_page(const Provider &provider, std::uint32_t page,
                                         const support::Json &reply);
// The query of one listing page: Offset "count", "offset", "fields"; Pages "limit", "page".
Result<wire::Pairs> destination_query(const Provider &provider, std::uint32_t page);

// The draft bodies and requests of a provider, as the draft operations ask for them.
Result<support::Json> create_payload(const Provider &provider, std::string_view destination,
                                     const Metadata &metadata, const Content &content);
Result<support::Json> update_payload(const Provider &provider, const Content &content);
Result<support::Json> test_payload(const Provider &provider, const std::vector<std::string> &recipients);
Result<wire::LatestRequest> latest_query(const Provider &provider, std::string_view destination);
std::string read_operation(const Provider &provider, std::string_view destination);
wire::Probe connection_probe(const Provider &provider, bool template_picker);

} // namespace provider_drafts
