// The `beehiiv_library` command: the workspace and entry checks of the glue, the common part of
// every kind (gates, the account check, the per-project busy guard) and the dispatch, with the
// reading kinds that belong to no other part of the library (remote lists, records, sources).
#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "project/project.h"
#include "drafts/accounts.h"
#include "drafts/api.h"
#include "library/library.h"
#include "library/push.h"
#include "library/remote.h"
#include "support/utf8.h"

namespace provider_drafts::library {

using support::Json;

// ---- Remote access

namespace access {

// Fetches one entry and returns its data object. The id is checked before it is joined to the
// path, so a malformed one causes no request. The expand parameter asks for the free e-mail
// content, the part that html and fingerprint later read.
Result<Json> get(const Api &api, std::string_view publication, Kind kind, std::string_view remote) {
    LX_TRY_VOID(kind_id(kind, remote));
    auto path = LX_TRY(collection(kind, publication)) + "/" + std::string(remote);
    auto reply = LX_TRY(api.call("GET", path, {{"expand[]", "free_email_content"}}, std::nullopt));
    // These two statuses get errors of their own before the body is looked at, so that waiting or
    // limiting is not reported as a malformed reply.
    if (reply.status == 429)
        return fail("rate_limited");
    if (reply.status == 202)
        return fail("verification_pending");
    const Json &data = member(reply.body, "data");
    // The reply must name the entry that was asked for. A missing id, or the id of another entry,
    // is refused here, so callers never take foreign data for the requested entry.
    if (text(member(data, "id")) != std::optional<std::string>(std::string(remote)))
        return fail("unexpected_response");
    return data;
}

// Posts to the collection of the kind and returns the answer of the API; the body is sent as the
// caller built it.
Result<Json> create(const Api &api, std::string_view publication, Kind kind, const Json &body) {
    auto path = LX_TRY(collection(kind, publication));
    return api.body("POST", path, body);
}

// Works on drafts alone: the id must pass the post_ check and the path uses the draft collection,
// whatever record the caller has in hand.
Status update(const Api &api, std::string_view publication, std::string_view remote, const Json &body) {
    LX_TRY_VOID(typed_id(remote, "post_"));
    auto path = LX_TRY(collection(Kind::Draft, publication)) + "/" + std::string(remote);
    // The returned object is dropped; a caller that needs the new state has to fetch it with get.
    LX_TRY(api.body("PATCH", path, body));
    return {};
}

// The publication is accepted but not used, since the write authorization is asked of the API
// client as a whole.
Status authorize(const Api &api, std::string_view) {
    return api.authorize_write();
}

} // namespace access

// Opens a client for a stored account. An account that exists but belongs to another provider is
// answered with account_missing, so its credentials are not used for beehiiv.
Result<Api> api(const fs::path &drafts, std::string_view id) {
    auto account = LX_TRY(provider_drafts::account(drafts, id, "read"));
    if (account.provider.id() != "beehiiv")
        return fail("account_missing");
    return client(account);
}

namespace {

// Forms the gate name that belongs to a kind by putting the suffix behind its collection word; the
// suffix brings its own dot.
std::string key_in(Kind kind, std::string_view suffix) {
    return std::string(collection_word(kind)) + std::string(suffix);
}

// Decides which kinds take the busy guard in run. A kind that is not listed counts as reading, so
// a new kind that writes must be added here or it would run alongside another write.
bool writing(ActionKind kind) {
    switch (kind) {
    case ActionKind::link_source:
    case ActionKind::import:
    case ActionKind::create_draft:
    case ActionKind::prepare:
    case ActionKind::push:
    case ActionKind::recover:
    case ActionKind::restore:
    case ActionKind::reconcile:
        return true;
    default:
        return false;
    }
}

// ---- The reading kinds

Result<Json> list(const fs::path &drafts, const Action &a) {
    // Gate and page range are tested here as well as at entry, so the listing does not rely on its
    // caller for them.
    LX_TRY_VOID(require(key_in(a.resource, ".browse")));
    if (a.page < 1 || a.page > 10000)
        return fail("invalid_destination");
    auto path = LX_TRY(collection(a.resource, a.publication));
    auto client = LX_TRY(api(drafts, a.connection));
    wire::Pairs query{{"limit", "20"}, {"page", std::to_string(a.page)}};
    // Drafts are narrowed to the status draft and ordered newest first; templates are asked for
    // without a filter or an order.
    if (a.resource == Kind::Draft) {
        query.emplace_back("status", "draft");
        query.emplace_back("order_by", "created");
        query.emplace_back("direction", "desc");
    }
    auto reply = LX_TRY(client.call("GET", path, query, std::nullopt));
    if (reply.status == 429)
        return fail("rate_limited");
    const Json &data = member(reply.body, "data");
    if (!data.is_array())
        return fail("unexpected_response");
    Json items = Json::array();
    for (const auto &element : data) {
        // An element without a usable id is left out instead of failing the page. A page can
        // therefore hold fewer than 20 items while more is still true.
        const Json &id = member(element, "id");
        if (!id.is_string() || !kind_id(a.resource, id.get_ref<const std::string &>()))
            continue;
        items.push_back(Json{{"id", id}, {"name", title(element)}});
    }
    // More pages exist only when the current one is below the total: page 2 of 3 gives true, page
    // 3 of 3 gives false. A total that is missing, negative or not an integer leaves it false,
    // which ends the paging.
    const Json &total = member(reply.body, "total_pages");
    bool more = false;
    if (total.is_number_unsigned())
        more = a.page < total.get<std::uint64_t>();
    else if (total.is_number_integer() && total.get<std::int64_t>() >= 0)
        more = a.page < std::uint64_t(total.get<std::int64_t>());
    return Json{{"items", std::move(items)}, {"more", more}};
}

// Returns the local records of one connection and publication. Records whose kind is switched off
// are left out silently, so an empty list is not an error.
Result<Json> records_of(const fs::path &root, const Action &a) {
    LX_TRY_VOID(typed_id(a.publication, "pub_"));
    Json out = Json::array();
    for (auto &record : LX_TRY(records(root)))
        if (record.connection == a.connection && record.publication == a.publication &&
            build_info::enabled("integrations.providers.beehiiv.library." + key_in(record.kind, ".enabled")))
            out.push_back(Json(record));
    return out;
}

// Reads the record first because its kind selects the gate and its path selects the file. The
// previous text comes from synced_source and falls back to empty text when there is none.
Result<Json> source(const fs::path &root, const Action &a) {
    auto record = LX_TRY(read_record(root, a.id));
    LX_TRY_VOID(require(key_in(record.kind, ".enabled")));
    auto document = LX_TRY(project::read(root, record.path));
    auto previous = synced_source(root, record);
    return Json{{"record", Json(record)},
                {"content", document.content},
                {"revision", document.revision},
                {"previous", previous.value_or("")}};
}

// The gates of a kind that run adds before the account check, and the account the request uses.
Result<std::string> gates(const fs::path &root, const fs::path &plans, const Action &a) {
    // Requests that carry a connection return it; the others take it from the stored record,
    // template or plan, so the account follows the data and not the request.
    switch (a.kind) {
    case ActionKind::preview:
    case ActionKind::records:
        return a.connection;
    case ActionKind::link_source:
        LX_TRY_VOID(require(key_in(a.resource, ".enabled")));
        // The gate follows what a later push would do: a new template version, an update when a
        // remote draft is named, or a new draft otherwise.
        LX_TRY_VOID(require(a.resource == Kind::Template ? "templates.pushVersions"
                            : a.remote                   ? "drafts.pushUpdates"
                                                         : "drafts.pushNew"));
        return a.connection;
    case ActionKind::list:
        LX_TRY_VOID(require(key_in(a.resource, ".browse")));
        return a.connection;
    case ActionKind::import: {
        LX_TRY_VOID(require(key_in(a.resource, ".import")));
        LX_TRY_VOID(typed_id(a.publication, "pub_"));
        LX_TRY_VOID(kind_id(a.resource, a.remote.value_or("")));
        // Importing an entry that already has a record overwrites known content, so it needs the
        // refresh gate too. read_action refuses an import without remote, which is why it can be
        // dereferenced.
        if (LX_TRY(linked_record(root, a.connection, a.publication, a.resource, *a.remote)))
            LX_TRY_VOID(require(key_in(a.resource, ".refresh")));
        return a.connection;
    }
    case ActionKind::create_draft:
        LX_TRY_VOID(require("drafts.create"));
        return LX_TRY(read_record(root, a.template_id)).connection;
    case ActionKind::source:
        return LX_TRY(read_record(root, a.id)).connection;
    case ActionKind::prepare: {
        auto record = LX_TRY(read_record(root, a.id));
        LX_TRY_VOID(require_push(record));
        return record.connection;
    }
    case ActionKind::push: {
        // The plan names the record, so both the push gates and the account come from the plan
        // file.
        auto plan = LX_TRY(read_plan(plans, a.plan));
        LX_TRY_VOID(require_push(plan.record));
        // A plan made for files instead of a commit needs one more gate, tested again at push
        // because the setting may differ from when the plan was made.
        if (plan.history == PushHistory::files)
            LX_TRY_VOID(require("pushWithoutCommit"));
        return plan.record.connection;
    }
    case ActionKind::recover: {
        LX_TRY_VOID(require("recovery"));
        auto record = LX_TRY(read_record(root, a.id));
        LX_TRY_VOID(require_push(record));
        return record.connection;
    }
    case ActionKind::history:
    case ActionKind::revision:
        LX_TRY_VOID(require("history.enabled"));
        return LX_TRY(read_record(root, a.id)).connection;
    case ActionKind::restore:
        LX_TRY_VOID(require("history.restore"));
        return LX_TRY(read_record(root, a.id)).connection;
    case ActionKind::read_remote:
    case ActionKind::reconcile: {
        auto record = LX_TRY(read_record(root, a.id));
        LX_TRY_VOID(require(key_in(record.kind, ".refresh")));
        // Resolving a conflict needs its own gate only for templates and only in reconcile;
        // read_remote passes with the refresh gate.
        if (a.kind == ActionKind::reconcile && record.kind == Kind::Template && a.resolve_conflict)
            LX_TRY_VOID(require("templates.resolveConflicts"));
        return record.connection;
    }
    }
    // Each known kind returns above, so a value outside them is refused instead of running without
    // gates.
    return fail("operation_disabled");
}

} // namespace

// Gives each project root a folder of its own. The digest turns a path with separators into one
// folder name, and the same root must be passed each time or earlier plans will not be found.
fs::path plan_folder(const fs::path &drafts, const fs::path &root) {
    return drafts / "beehiiv-library" / project::digest(support::lossy_utf8(root.native()));
}

// Runs one action in a fixed order: entry checks, gates, account, fetch mode, busy guard,
// dispatch. Nothing is dispatched until the earlier steps have passed.
Result<Json> run(const Guard &guard, const fs::path &root, const fs::path &drafts, const Action &a) {
    LX_TRY_VOID(validate_entry(a));
    auto plans = plan_folder(drafts, root);
    auto account = LX_TRY(gates(root, plans, a));
    // The account is looked up for its failure alone; the kinds that need a client open one
    // themselves.
    LX_TRY(provider_drafts::account(drafts, account, "read"));
    std::optional<fetch_history::Mode> fetch_mode;
    // Only these two kinds bring remote content in under a commit choice, so for the others the
    // mode stays empty.
    if (a.kind == ActionKind::import || a.kind == ActionKind::reconcile)
        fetch_mode = LX_TRY(fetch_history::select(root, a.commit));
    // Declared outside the if so that the guard lives until run returns and covers the whole
    // dispatch. The key contains the root, so writes in different projects do not block each
    // other.
    std::optional<Operation> busy;
    if (writing(a.kind))
        busy.emplace(LX_TRY(Operation::start("beehiiv-library:" + root.string())));
    switch (a.kind) {
    case ActionKind::list:
        return list(drafts, a);
    case ActionKind::records:
        return records_of(root, a);
    case ActionKind::source:
        return source(root, a);
    case ActionKind::prepare:
        return prepare(root, plans, drafts, a);
    case ActionKind::push: {
        // The plan is read and gated again because the first reading, in gates, took place before
        // the busy guard was held and the file may have changed since.
        auto plan = LX_TRY(read_plan(plans, a.plan));
        LX_TRY_VOID(require_push(plan.record));
        auto client = LX_TRY(api(drafts, plan.record.connection));
        return push(a.plan, root, plans, client);
    }
    case ActionKind::recover:
        return recover(root, plans, drafts, a);
    default:
        return incoming_kinds(guard, root, drafts, a, fetch_mode);
    }
}

// Resolves the project root and the current connection scope for the window, then runs the action
// with a guard that can repeat both checks later.
Result<Json> beehiiv_library(std::string_view window, project::Workspace &workspace, std::string_view root,
                             const Action &action) {
    auto project_root = LX_TRY(root_for(window, workspace, root));
    // run validates again; doing it here refuses a bad request before the connection scope is
    // resolved.
    LX_TRY_VOID(validate_entry(action));
    auto scope = LX_TRY(connection_profiles::Scope::current(window));
    auto drafts = LX_TRY(scope.app_directory()) / "provider-drafts";
    // Window and root are copied into strings so that the guard does not depend on the caller's
    // views. The workspace is held by reference and must outlive the guard.
    Guard guard = [scope, window = std::string(window), &workspace, root = std::string(root)]() -> Status {
        LX_TRY_VOID(scope.ensure_current(window));
        // The path is not needed, only the proof that the window may still use this root.
        LX_TRY(root_for(window, workspace, root));
        return {};
    };
    return run(guard, project_root, drafts, action);
}

} // namespace provider_drafts::library
