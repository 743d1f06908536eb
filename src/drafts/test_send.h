#pragma once
// Test sends of a reviewed draft: the draft is read back and must still be the one the user
// reviewed; then one test request goes out. A test request is never sent again: a failure whose
// outcome cannot be told is reported as such.
#include <string_view>

#include "drafts/action.h"
#include "drafts/command.h"
#include "drafts/records.h"
#include "support/json.h"
#include "support/result.h"

namespace provider_drafts {

// The snapshot is the reviewed one ("stale_draft") and allows the edit or the test
// ("ineligible_draft").
Status check_review(const Snapshot &snapshot, std::string_view reviewed, bool editing);

// null once the provider took the test request.
Result<support::Json> test_send(const Call &call, const action::Test &request);

} // namespace provider_drafts
