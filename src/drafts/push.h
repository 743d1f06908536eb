#pragma once
// Draft pushes: a receipt on disk before every remote write, a read-back after it, and a push that
// stopped half-way finished by `resume`. An outcome that cannot be known is reported, never sent
// again.
#include <filesystem>
#include <optional>
#include <string_view>

#include "drafts/action.h"
#include "drafts/api.h"
#include "drafts/command.h"
#include "drafts/records.h"
#include "support/json.h"
#include "support/result.h"

namespace provider_drafts {

// {"receipt", "state", "snapshot"}.
support::Json outcome(const Receipt &receipt, std::string_view state,
                      const std::optional<Snapshot> &snapshot);

// Goes on from the receipt's stage: upload (read back, check, write the content), then verify.
Result<support::Json> continue_save(const std::filesystem::path &path, const Api &api, Receipt receipt,
                                    const Content &content);

Result<support::Json> create(const Call &call, const action::Create &request);
Result<support::Json> update(const Call &call, const action::Update &request);
Result<support::Json> resume(const Call &call, const action::Resume &request);
Result<support::Json> receipts(const Call &call, const action::Receipts &request);
Result<support::Json> capture(const Call &call, const action::Capture &request);

} // namespace provider_drafts
