// Push plans on disk, the gates of a push, and the two ways a push records the project's files.
#include "git/fetch_history.h"
#include "library/push.h"
#include "drafts/records.h"
#include "providers/registry.h"
#include "support/uuid.h"

namespace provider_drafts::library {

using support::Json;

namespace {
// Indexed by Phase in phase_name and turned back into a Phase by position in plan_from_text, so
// the order must match the enum: "updating" is at index 3 and Phase::updating is 3. The words are
// stored in plan files, so renaming one makes plans already on disk unreadable.
constexpr std::string_view PHASES[] = {"prepared", "creating", "created", "updating",
                                       "verify",   "saved",    "rejected"};
// Paired with PushHistory by position in the same way: "commit" is 0 and "files" is 1.
constexpr std::string_view HISTORIES[] = {"commit", "files"};

Json optional_json(const std::optional<std::string> &value) {
    return value ? Json(*value) : Json(nullptr);
}
} // namespace

std::string_view phase_name(Phase phase) {
    return PHASES[int(phase)];
}

// An absent previous, checkpoint or remote is written as null, while an absent source_snapshot is
// left out altogether. plan_from_text reads the same keys back, so a change here needs its
// counterpart there.
void to_json(Json &out, const Plan &plan) {
    out = Json::object();
    out["id"] = plan.id;
    out["record"] = Json(plan.record);
    out["source_revision"] = plan.source_revision;
    out["record_revision"] = plan.record_revision;
    out["content"] = Json(plan.content);
    out["previous"] = plan.previous ? *plan.previous : Json(nullptr);
    out["history"] = HISTORIES[int(plan.history)];
    out["checkpoint"] = optional_json(plan.checkpoint);
    if (plan.source_snapshot)
        out["source_snapshot"] = *plan.source_snapshot;
    out["phase"] = phase_name(plan.phase);
    out["remote"] = optional_json(plan.remote);
}

// One malformed member refuses the whole plan, because push and recover decide from its phase and
// ids whether a remote write may already have happened.
Result<Plan> plan_from_text(std::string_view text) {
    auto unreadable = [] { return fail("storage_unavailable"); };
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return unreadable();
    const Json &j = *parsed;
    auto string_at = [&](std::string_view key, std::string &into) {
        const Json &v = member(j, key);
        if (!v.is_string())
            return false;
        into = v.get<std::string>();
        return true;
    };
    auto optional_at = [&](std::string_view key, std::optional<std::string> &into) {
        return optional_string(j, key, into);
    };
    Plan out;
    std::string phase;
    if (!string_at("id", out.id) || !string_at("source_revision", out.source_revision) ||
        !string_at("record_revision", out.record_revision) || !string_at("phase", phase) ||
        !optional_at("checkpoint", out.checkpoint) || !optional_at("source_snapshot", out.source_snapshot) ||
        !optional_at("remote", out.remote))
        return unreadable();
    // The id must parse as a UUID and is replaced by the parsed form, which names the file in
    // save_plan and is compared with the record's pending id.
    auto id = support::parse_uuid(out.id);
    if (!id)
        return unreadable();
    out.id = std::move(*id);
    auto found = std::find(std::begin(PHASES), std::end(PHASES), phase);
    if (found == std::end(PHASES))
        return unreadable();
    out.phase = Phase(found - std::begin(PHASES));
    // A null history keeps the default of Plan, a commit; an unknown word or a value of another
    // type is refused.
    const Json &history = member(j, "history");
    if (history.is_string()) {
        auto h = std::find(std::begin(HISTORIES), std::end(HISTORIES), history.get<std::string>());
        if (h == std::end(HISTORIES))
            return unreadable();
        out.history = PushHistory(h - std::begin(HISTORIES));
    } else if (!history.is_null()) {
        return unreadable();
    }
    // at() throws when the key is missing, so presence is checked first and reported as an error
    // value like the other failures.
    if (!j.contains("record"))
        return unreadable();
    out.record = LX_TRY(record_from_json(j.at("record")));
    const Json &content = member(j, "content");
    const Json &html = member(content, "html");
    const Json &head_css = member(content, "head_css");
    if (!html.is_string() || !(head_css.is_null() || head_css.is_string()))
        return unreadable();
    out.content.html = html.get<std::string>();
    if (head_css.is_string())
        out.content.head_css = head_css.get<std::string>();
    if (!member(j, "previous").is_null())
        out.previous = member(j, "previous");
    return out;
}

fs::path plan_path(const fs::path &folder, std::string_view id) {
    return folder / (std::string(id) + ".json");
}

Result<Plan> read_plan(const fs::path &folder, std::string_view id) {
    auto text = LX_TRY(load_text(plan_path(folder, id), PLAN_LIMIT));
    if (!text)
        return fail("receipt_missing");
    return plan_from_text(*text);
}

// The strict handler makes dump throw on text that is not valid UTF-8; that becomes
// "storage_unavailable" before any file is written. Callers return on an error here, so a remote
// write is not sent unless the phase announcing it was saved.
Status save_plan(const fs::path &folder, const Plan &plan) {
    std::string text;
    try {
        text = Json(plan).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception &) {
        return fail("storage_unavailable");
    }
    return save_text(plan_path(folder, plan.id), text);
}

// A template needs "create", a linked draft "update", and a new draft both, because continue_push
// sends an update after the draft has been created.
Status require_push(const Record &record) {
    bool is_template = record.kind == Kind::Template;
    LX_TRY_VOID(require(is_template     ? "templates.pushVersions"
                        : record.remote ? "drafts.pushUpdates"
                                        : "drafts.pushNew"));
    if (is_template || !record.remote)
        LX_TRY_VOID(provider_registry::require_with("beehiiv", "create"));
    if (!is_template)
        LX_TRY_VOID(provider_registry::require_with("beehiiv", "update"));
    return {};
}

Result<PushHistory> select_history(std::optional<bool> commit) {
    // An empty optional compares unequal to false, so absent and true both choose a commit; only
    // an explicit false reaches the gate below.
    if (commit != false)
        return PushHistory::commit;
    LX_TRY_VOID(require("pushWithoutCommit"));
    return PushHistory::files;
}

Result<std::optional<std::string>> apply_history(PushHistory history, const fs::path &root,
                                                 std::string_view message,
                                                 const std::vector<git::Edit> &edits) {
    if (history == PushHistory::commit)
        return std::optional<std::string>(LX_TRY(commit(root, message, edits)));
    // select_history asked for this when the plan was prepared, but the edits may be written much
    // later, so the gate is asked again at the write.
    LX_TRY_VOID(require("pushWithoutCommit"));
    LX_TRY_VOID(fetch_history::write_files(root, edits));
    return std::optional<std::string>();
}

} // namespace provider_drafts::library
