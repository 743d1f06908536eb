// Carrying a push plan out: preparation, the checkpoint, the remote write, the read-back and the
// record commit, refusals, and the recovery of an interrupted push. The plan is saved before every
// remote call, so whatever stops a push leaves a phase that says what may have happened remotely.
#include "library/push.h"

#include <mutex>

#include "git/impl.h"
#include "project/project.h"
#include "drafts/api.h"
#include "support/random.h"
#include "support/unicode.h"

namespace provider_drafts::library {

using support::Json;

namespace {

// Guards step_hook, and stays held while the hook runs. The mutex is not recursive, so a hook must
// not call on_step itself.
std::mutex step_mutex;
std::function<Status(std::string_view)> step_hook;

Status step(std::string_view name) {
    std::lock_guard lock(step_mutex);
    return step_hook ? step_hook(name) : Status();
}

// The answer for a push that stays open: it is a successful result, not an error, and neither the
// saved plan nor the record's pending id is cleared, so recover can pick the push up.
Json outcome(std::string_view state, const Plan &plan) {
    return Json{{"state", state}, {"plan", Json(plan)}};
}

// The blob id of `path` in the tree of `commit`: where a pushed source lives in the history.
Result<std::string> blob_at(const fs::path &root, const std::optional<std::string> &commit,
                            std::string_view path) {
    if (!commit)
        return fail("receipt_missing");
    auto repo = read_repository(root);
    git_oid oid;
    git_commit *raw_commit = nullptr;
    // git_oid_fromstrn also accepts abbreviated ids, hence the demand for exactly 40 digits. A
    // repository that cannot be opened ends in the same "receipt_missing" as an unknown commit.
    if (!repo || git_oid_fromstrn(&oid, commit->data(), commit->size()) != 0 || commit->size() != 40 ||
        git_commit_lookup(&raw_commit, repo->get(), &oid) != 0)
        return fail("receipt_missing");
    git::Commit found(raw_commit);
    git_tree *raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, found.get()) != 0)
        return fail("receipt_missing");
    git::Tree tree(raw_tree);
    git_tree_entry *raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), std::string(path).c_str()) != 0)
        return fail("receipt_missing");
    git::TreeEntry entry(raw_entry);
    // A path can also name a directory or a submodule in the tree; only a file has a blob id to
    // record.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB)
        return fail("receipt_missing");
    return git::oid_text(*git_tree_entry_id(entry.get()));
}

// Tells whether the remote object is still the one last synchronised. A record without a
// fingerprint has nothing to compare with and counts as stale.
Status check_remote(const Record &record, const Json &object) {
    LX_TRY_VOID(editable(record.kind == Kind::Draft, object));
    if (!record.fingerprint || fingerprint(object) != *record.fingerprint)
        return fail("stale_draft");
    return {};
}

} // namespace

namespace testing {
void on_step(std::function<Status(std::string_view)> hook) {
    std::lock_guard lock(step_mutex);
    step_hook = std::move(hook);
}
} // namespace testing

// For a draft, create adds the "draft" status and the template, while an update asks for its
// content to be replaced. A template's body ignores the flag, since templates are only ever
// created here.
Json payload(const Plan &plan, bool create) {
    const auto &record = plan.record;
    Json body = Json::object();
    body["body_content"] = plan.content.html;
    if (record.kind == Kind::Template) {
        body["name"] = record.name;
        // Settings come from the details kept in the record, so a new template version carries
        // over those of the last synchronised one. Null values are left out rather than sent.
        if (const Json &settings = member(record.details, "email_settings"); !settings.is_null())
            body["email_settings"] = settings;
        for (auto key : {"description", "web_settings", "headers", "newsletter_list_id",
                         "reusable_header_block_id", "reusable_footer_block_id", "utm_source", "utm_medium",
                         "utm_campaign", "utm_params_enabled", "content_tags"})
            if (const Json &value = member(record.details, key); !value.is_null())
                body[key] = value;
    } else {
        body["title"] = record.name;
        body["email_settings"] = Json{{"email_subject_line", record.subject}};
        if (create) {
            body["status"] = "draft";
            if (record.template_id)
                body["post_template_id"] = *record.template_id;
        } else {
            body["content_merge_strategy"] = "replace";
        }
    }
    body["header_custom_css"] = plan.content.head_css.value_or("");
    return body;
}

// The list must hold only codes that prove nothing was applied. A code missing from it merely
// leads to a recovery, for example "creation_unknown"; a wrong one in it would close the push and
// let a second object be created.
bool definitive_rejection(std::string_view code) {
    for (std::string_view refused :
         {"stale_draft", "rate_limited", "remote_missing", "provider_rejected", "provider_permission"})
        if (code == refused)
            return true;
    return false;
}

// The plan is marked before the record is changed. If the push stops between the two, recover
// finds the rejected phase and clears the pending id itself; in the other order the plan would
// still claim an unclear write.
Result<Json> rejected(const fs::path &root, const fs::path &folder, Plan plan, std::string code) {
    plan.phase = Phase::rejected;
    LX_TRY_VOID(save_plan(folder, plan));
    LX_TRY_VOID(step("rejected"));
    auto record = LX_TRY(read_record(root, plan.record.id));
    // The record may have been changed since the checkpoint; a pending id that is not this plan's
    // must not be cleared.
    if (record.pending != std::optional<std::string>(plan.id))
        return fail("review_changed");
    record.pending.reset();
    auto edit = LX_TRY(record_edit(root, record));
    LX_TRY(apply_history(plan.history, root, "Record rejected beehiiv push", {std::move(edit)}));
    return Json{{"state", code}, {"record", Json(record)}, {"plan", Json(plan)}};
}

// Finishes a push whose remote object is known. Both push and recover end here: phase "created" of
// a draft still needs its content update, and from "verify" on beehiiv is only read, so that part
// can be repeated after a failure.
Result<Json> continue_push(const fs::path &root, const fs::path &folder, Plan plan, const Api &api) {
    if (!plan.remote)
        return fail("creation_unknown");
    const auto &publication = plan.record.publication;
    bool is_draft = plan.record.kind == Kind::Draft;
    if (is_draft && plan.phase == Phase::created) {
        auto object = access::get(api, publication, Kind::Draft, *plan.remote);
        if (!object)
            return outcome(object.error(), plan);
        LX_TRY_VOID(editable(true, *object));
        LX_TRY_VOID(access::authorize(api, publication));
        // Saved before the request goes out, so a stop during the update is found as "updating",
        // which recover shows for review, and not as "created", which would send the update again.
        plan.phase = Phase::updating;
        LX_TRY_VOID(save_plan(folder, plan));
        // The draft exists now: whatever the update answers, nothing is refused any more, only
        // unknown.
        if (!access::update(api, publication, *plan.remote, payload(plan, false)))
            return outcome("update_unknown", plan);
    }
    plan.phase = Phase::verify;
    LX_TRY_VOID(save_plan(folder, plan));
    auto object = access::get(api, publication, plan.record.kind, *plan.remote);
    if (!object)
        return outcome(object.error(), plan);
    LX_TRY_VOID(editable(is_draft, *object));
    auto rendered = LX_TRY(html(*object));

    // The record is read afresh and only its synchronisation members are replaced, so this does
    // not write back the older copy held in the plan.
    auto record = LX_TRY(read_record(root, plan.record.id));
    if (record.pending != std::optional<std::string>(plan.id))
        return fail("review_changed");
    record.remote = plan.remote;
    // Taken from the object just read, not from what was sent, because check_remote will compare
    // it with another read of the same object before the next push.
    record.fingerprint = fingerprint(*object);
    record.details = details(*object);
    record.pending.reset();
    // The checkpoint is empty for a push with plain files, so such a version has no source commit.
    record.versions.push_back({*plan.remote, plan.checkpoint});
    record.synced_file = plan.history == PushHistory::files;
    std::vector<git::Edit> edits;
    edits.push_back(LX_TRY(edit(root, rendered_path(record.id), rendered)));
    if (plan.history == PushHistory::files) {
        // Without a commit, the snapshot in the plan is the only copy of the source as it was
        // pushed; the project file may have been edited since.
        if (!plan.source_snapshot)
            return fail("receipt_missing");
        edits.push_back(LX_TRY(edit(root, snapshot_path(record.id), std::move(*plan.source_snapshot))));
        // Dropped so that the plan saved as finished no longer carries the source. The plan on
        // disk keeps its copy until that save, so a failure before it can still be retried.
        plan.source_snapshot.reset();
        record.synced_blob.reset();
    } else {
        // Looked up in the checkpoint commit and not in the working file, which may have changed
        // while the push was running.
        record.synced_blob = LX_TRY(blob_at(root, plan.checkpoint, record.path));
    }
    edits.push_back(LX_TRY(record_edit(root, record)));
    // The rendered file, the snapshot if there is one, and the record are handed over together, so
    // the record is not closed apart from the files it describes.
    auto commit = LX_TRY(apply_history(
        plan.history, root,
        "Record beehiiv " + std::string(collection_word(record.kind)) + " version: " + record.name, edits));
    LX_TRY_VOID(step("record"));
    // Comes after the record is written. If the push stops in between, the record has no pending
    // id any more and recover answers "review_again" without touching beehiiv.
    plan.phase = Phase::saved;
    LX_TRY_VOID(save_plan(folder, plan));
    return Json{{"state", "saved"},
                {"record", Json(record)},
                {"commit", commit ? Json(*commit) : Json(nullptr)},
                {"rendered", rendered},
                {"plan", Json(plan)}};
}

// Runs a prepared plan once: recheck the project and the remote, record the checkpoint, save the
// phase, send one write, then hand over to continue_push. Every refusal before the checkpoint
// leaves the record without a pending id.
Result<Json> push(std::string_view plan_id, const fs::path &root, const fs::path &folder, const Api &api) {
    auto plan = LX_TRY(read_plan(folder, plan_id));
    LX_TRY_VOID(require_push(plan.record));
    if (plan.history == PushHistory::files)
        LX_TRY_VOID(require("pushWithoutCommit"));
    else
        LX_TRY(repository(root));
    // A plan past "prepared" may already have sent its write, so it can only go on through
    // recover.
    if (plan.phase != Phase::prepared)
        return fail("resume_existing");
    auto current = LX_TRY(read_record(root, plan.record.id));
    if (current.pending)
        return fail("resume_existing");
    // Both files must still have the revisions seen by prepare. An edit of the source or the
    // record since then means the user approved something else.
    if (LX_TRY(project::read(root, current.path)).revision != plan.source_revision ||
        LX_TRY(project::read(root, record_path(current.id))).revision != plan.record_revision)
        return fail("review_changed");
    const auto &publication = plan.record.publication;
    LX_TRY_VOID(access::authorize(api, publication));
    if (current.remote)
        LX_TRY_VOID(
            check_remote(current, LX_TRY(access::get(api, publication, current.kind, *current.remote))));

    // Checkpoint: the record with its open push, and the reviewed source as it is now.
    plan.record.pending = plan.id;
    // The remote calls above take time, so the source is read again; its content is what the
    // checkpoint keeps.
    auto source = LX_TRY(project::read(root, plan.record.path));
    if (source.revision != plan.source_revision)
        return fail("review_changed");
    auto record_change = LX_TRY(record_edit(root, plan.record));
    // record_edit expects the revision the file has now, so this catches a record changed since
    // the check above instead of overwriting it.
    if (record_change.expected != std::optional<std::string>(plan.record_revision))
        return fail("review_changed");
    std::vector<git::Edit> edits{std::move(record_change)};
    // The source goes into the commit even though its content is unchanged, so that blob_at can
    // find it there later.
    if (plan.history == PushHistory::commit)
        edits.push_back(git::Edit{plan.record.path, source.content, source.revision});
    else
        plan.source_snapshot = source.content;
    plan.checkpoint =
        LX_TRY(apply_history(plan.history, root, "Before beehiiv push: " + plan.record.name, edits));
    LX_TRY_VOID(step("checkpoint"));

    // Only a draft that already has a remote is updated. A template with a remote still goes
    // through a create, and the new id replaces the old one in the record.
    bool update = plan.record.kind == Kind::Draft && current.remote;
    plan.phase = update ? Phase::updating : Phase::creating;
    // A create starts without a remote id, which is how recover knows that it must ask the user
    // for one.
    plan.remote = update ? current.remote : std::nullopt;
    LX_TRY_VOID(save_plan(folder, plan));
    LX_TRY_VOID(step("plan"));

    if (!update) {
        auto created = access::create(api, publication, plan.record.kind, payload(plan, true));
        if (!created) {
            if (definitive_rejection(created.error()))
                return rejected(root, folder, std::move(plan), created.error());
            return outcome("creation_unknown", plan);
        }
        // A create that succeeded without a usable id may still have made an object, so it is
        // reported as unknown; the saved phase stays "creating".
        auto id = text(member(member(*created, "data"), "id"));
        if (!id || !kind_id(plan.record.kind, *id))
            return outcome("creation_unknown", plan);
        plan.remote = *id;
        plan.phase = Phase::created;
    } else {
        if (auto updated = access::update(api, publication, *plan.remote, payload(plan, false)); !updated) {
            if (definitive_rejection(updated.error()))
                return rejected(root, folder, std::move(plan), updated.error());
            return outcome("update_unknown", plan);
        }
        // The content has been sent, so "created" is skipped and continue_push goes straight to
        // the read-back.
        plan.phase = Phase::verify;
    }
    LX_TRY_VOID(save_plan(folder, plan));
    LX_TRY_VOID(step("remote"));
    return continue_push(root, folder, std::move(plan), api);
}

// Checks everything a push needs and saves what the user is about to approve as a plan. The
// record's pending id is not set here; push does that in its checkpoint.
Result<Json> prepare(const fs::path &root, const fs::path &folder, const fs::path &drafts, const Action &a) {
    auto record = LX_TRY(read_record(root, a.id));
    LX_TRY_VOID(require_push(record));
    auto client = LX_TRY(api(drafts, record.connection));
    auto history = LX_TRY(select_history(a.commit));
    record = LX_TRY(read_record(root, a.id));
    LX_TRY_VOID(require_push(record));
    if (history == PushHistory::files) {
        LX_TRY_VOID(require("pushWithoutCommit"));
    } else {
        LX_TRY(repository(root));
        // repository() may finish or roll back an unfinished import, which can change the record,
        // so the copy read before it is not used further.
        record = LX_TRY(read_record(root, a.id));
    }
    if (record.pending)
        return fail("resume_existing");
    LX_TRY_VOID(valid_name(a.name));
    if (record.kind == Kind::Draft)
        LX_TRY_VOID(valid_name(a.subject));
    const auto &content = a.content;
    if (support::trim_unicode(content.html).empty() || content.html.size() > HTML_LIMIT ||
        (content.head_css && content.head_css->size() > HTML_LIMIT))
        return fail("invalid_source");
    // The revision comes with the request and ties the submitted HTML to the source text it was
    // made from.
    if (LX_TRY(project::read(root, record.path)).revision != a.revision)
        return fail("review_changed");
    LX_TRY_VOID(access::authorize(client, record.publication));
    std::optional<Json> previous;
    if (record.remote) {
        previous = LX_TRY(access::get(client, record.publication, record.kind, *record.remote));
        LX_TRY_VOID(check_remote(record, *previous));
    }
    // Kept in the plan so that push can tell whether the record file changed after this point.
    auto record_revision = LX_TRY(project::read(root, record_path(record.id))).revision;

    Plan plan;
    plan.id = support::uuid_v4();
    plan.record = record;
    plan.record.name = std::string(support::trim_unicode(a.name));
    plan.record.subject = std::string(support::trim_unicode(a.subject));
    plan.source_revision = a.revision;
    plan.record_revision = std::move(record_revision);
    plan.content = content;
    plan.previous = std::move(previous);
    plan.history = history;
    LX_TRY_VOID(save_plan(folder, plan));
    return Json(plan);
}

// The saved phase decides: "prepared" and "rejected" cancel the push, "creating" and "updating"
// need the user's confirmation, and the others continue where they stopped.
Result<Json> recover(const fs::path &root, const fs::path &folder, const fs::path &drafts, const Action &a) {
    LX_TRY_VOID(require("recovery"));
    auto record = LX_TRY(read_record(root, a.id));
    LX_TRY_VOID(require_push(record));
    if (!record.pending)
        return Json{{"state", "review_again"}};
    auto plan = LX_TRY(read_plan(folder, *record.pending));
    LX_TRY_VOID(require_push(plan.record));
    if (plan.history == PushHistory::files)
        LX_TRY_VOID(require("pushWithoutCommit"));
    // The pending id comes from a project file, so the plan it names must also belong to this
    // record.
    if (plan.record.id != record.id)
        return fail("receipt_missing");
    if (plan.phase == Phase::prepared || plan.phase == Phase::rejected) {
        // Nothing reached beehiiv: the checkpoint is undone by clearing the open push.
        record.pending.reset();
        auto edit = LX_TRY(record_edit(root, record));
        LX_TRY(apply_history(plan.history, root, "Cancel interrupted beehiiv checkpoint", {std::move(edit)}));
        return Json{{"state", "review_again"}};
    }
    auto client = LX_TRY(api(drafts, record.connection));
    if (plan.phase == Phase::creating || plan.phase == Phase::updating) {
        // The write may or may not have been applied; only the user can say which remote object
        // is the result, so it is shown for review and never sent again.
        auto remote = plan.remote ? plan.remote : a.remote;
        if (!remote)
            return fail("creation_unknown");
        LX_TRY_VOID(kind_id(record.kind, *remote));
        auto object = LX_TRY(access::get(client, record.publication, record.kind, *remote));
        LX_TRY_VOID(editable(record.kind == Kind::Draft, object));
        auto print = fingerprint(object);
        // Takes two calls. The first returns the fingerprint and the rendered HTML; the second
        // sends that fingerprint back as reviewed and is accepted only if the object still has it.
        // If the object changed in between, it is shown again.
        if (a.reviewed != std::optional<std::string>(print)) {
            auto rendered = LX_TRY(html(object));
            return Json{{"state", "recovery_review"},
                        {"remote", *remote},
                        {"fingerprint", print},
                        {"rendered", std::move(rendered)}};
        }
        plan.remote = *remote;
        plan.phase = Phase::verify;
        LX_TRY_VOID(save_plan(folder, plan));
    }
    return continue_push(root, folder, std::move(plan), client);
}

} // namespace provider_drafts::library
