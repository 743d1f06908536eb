#pragma once
// Pushes of the beehiiv library. A push changes three stores that cannot change together (the
// project, beehiiv, and the plan file in the profile's folder), so it runs from a plan journaled
// before each remote call: a checkpoint commit, the create or update, a read-back, a record commit.
// An interrupted or unclear push is finished later, confirmed by the user, or cancelled; a create
// or update is never sent twice.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "library/library.h"

namespace provider_drafts::library {

enum class Phase : std::uint8_t { prepared, creating, created, updating, verify, saved, rejected };
std::string_view phase_name(Phase phase);

// How a push records the project's files: a commit, or plain files without one.
enum class PushHistory : std::uint8_t { commit, files };

struct Plan {
    std::string id;
    Record record;
    std::string source_revision;
    std::string record_revision;
    Content content;
    std::optional<support::Json> previous;
    PushHistory history = PushHistory::commit;
    std::optional<std::string> checkpoint;
    std::optional<std::string> source_snapshot;
    Phase phase = Phase::prepared;
    std::optional<std::string> remote;
};
void to_json(support::Json &out, const Plan &plan);
Result<Plan> plan_from_text(std::string_view text);

// Plans hold a whole source, a record and the previous remote object; anything larger is not ours.
inline constexpr std::uint64_t PLAN_LIMIT = 64ull << 20;

// The plans of one project: the draft-provider folder, "beehiiv-library", the root's digest.
fs::path plan_folder(const fs::path &drafts, const fs::path &root);
fs::path plan_path(const fs::path &folder, std::string_view id);
// "receipt_missing" when there is no such plan; "storage_unavailable" when it cannot be read.
Result<Plan> read_plan(const fs::path &folder, std::string_view id);
Status save_plan(const fs::path &folder, const Plan &plan);

// The feature keys and registry operations a push of the record needs.
Status require_push(const Record &record);
// Absent or true: a commit; false: files, when this build allows pushes without a commit.
Result<PushHistory> select_history(std::optional<bool> commit);
// Records the edits: the commit id, or none for plain files.
Result<std::optional<std::string>> apply_history(PushHistory history, const fs::path &root,
                                                 std::string_view message,
                                                 const std::vector<git::Edit> &edits);
// The body of a create (true) or update (false) request.
support::Json payload(const Plan &plan, bool create);
// beehiiv refused the request, so nothing was created or changed.
bool definitive_rejection(std::string_view code);

Result<support::Json> push(std::string_view plan_id, const fs::path &root, const fs::path &folder,
                           const Api &api);
Result<support::Json> continue_push(const fs::path &root, const fs::path &folder, Plan plan, const Api &api);
Result<support::Json> rejected(const fs::path &root, const fs::path &folder, Plan plan, std::string code);
Result<support::Json> prepare(const fs::path &root, const fs::path &folder, const fs::path &drafts,
                              const Action &action);
Result<support::Json> recover(const fs::path &root, const fs::path &folder, const fs::path &drafts,
                              const Action &action);

namespace testing {
// Called at each point a push may be interrupted ("checkpoint", "plan", "remote", "record"); an
// error stops the push there, as a crash would.
void on_step(std::function<Status(std::string_view step)> hook);
} // namespace testing

} // namespace provider_drafts::library
