#pragma once
// Read-only draft kinds: the destinations of an account, one draft read in full, and the newest
// draft of a destination. Nothing here writes or takes a busy key.
#include "providers/provider_drafts_action.h"
#include "providers/provider_drafts_api.h"
#include "providers/provider_drafts_command.h"
#include "support/json.h"
#include "support/result.h"

namespace provider_drafts {

// Every destination of the account, merged by id and sorted by lower-cased name (then id).
Result<support::Json> destinations(const Api &api);

// {"state": "verified", "snapshot"} or {"state": "verification_pending", "retry_after"}.
support::Json read_answer(const Fetched &fetched);

Result<support::Json> destinations(const Call &call, const action::Destinations &request);
Result<support::Json> read(const Call &call, const action::Read &request);
Result<support::Json> latest(const Call &call, const action::Latest &request);

} // namespace provider_drafts
