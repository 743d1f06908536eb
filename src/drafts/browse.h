#pragma once
// Read-only draft kinds: the destinations of an account, pages of remote drafts, one draft read in
// full, and the newest draft of a destination. Nothing here writes or takes a busy key.
#include "drafts/action.h"
#include "drafts/api.h"
#include "drafts/command.h"
#include "support/json.h"
#include "support/result.h"

namespace provider_drafts::saved_library {

// One page request of saved drafts (Kit broadcasts, Mailchimp campaigns).
struct Query {
    wire::Pairs query;
    std::string path;
};

// "invalid_identifier" for a bad destination or cursor, "operation_disabled" for another provider.
Result<Query> query(const Provider &provider, std::string_view destination,
                    const std::optional<std::string> &cursor);
// {"items": [{"id", "name", "subject", "status", "destination"}], "next": cursor or null}.
Result<support::Json> page(const Provider &provider, std::string_view destination,
                           const std::optional<std::string> &cursor, const support::Json &reply);
// The Mailchimp offset of a cursor: none is 0; digits only, at most 100,000.
Result<std::uint64_t> offset(const std::optional<std::string> &cursor);
// 1 to 2,048 bytes of printable ASCII without space.
Status kit_cursor(std::string_view cursor);

} // namespace provider_drafts::saved_library

namespace provider_drafts {

// The query of one Inflection.io browse page ("invalid_identifier" for a page outside 1 to
// 2^31 - 1 or a search over 500 characters or with a control character).
Result<wire::Pairs> inflection_query(const Provider &provider, std::uint64_t page, std::string_view search);
// {"items": [{"id", "name", "subject"}], "more": bool} of one reply.
Result<support::Json> inflection_page(const support::Json &reply, std::uint64_t page);

// Every destination of the account, merged by id and sorted by lower-cased name (then id).
Result<support::Json> destinations(const Api &api);

// {"state": "verified", "snapshot"} or {"state": "verification_pending", "retry_after"}.
support::Json read_answer(const Fetched &fetched);

Result<support::Json> destinations(const Call &call, const action::Destinations &request);
Result<support::Json> read(const Call &call, const action::Read &request);
Result<support::Json> browse(const Call &call, const action::Browse &request);
Result<support::Json> browse_saved(const Call &call, const action::BrowseSaved &request);
Result<support::Json> latest(const Call &call, const action::Latest &request);

} // namespace provider_drafts
