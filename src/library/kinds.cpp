// The `beehiiv_library` flows that bring remote entries and history into the library: each repeats
// its gate where the request may have waited on beehiiv, then calls the operation that does the work.
#include <algorithm>

#include "context/build_info.h"
#include "drafts/api.h"
#include "library/remote.h"

namespace provider_drafts::library {

using support::Json;

namespace {

// The suffix brings its own dot, so one action is switched separately for each collection.
std::string key_of(Kind kind, std::string_view suffix) {
    return std::string(collection_word(kind)) + std::string(suffix);
}

// The record of `id` and the library key of its collection.
Result<Record> gated_record(const fs::path &root, std::string_view id, std::string_view suffix) {
    // The record has to be read before the gate, because its kind decides which key applies. The
    // callers therefore need not know the kind in advance.
    auto record = LX_TRY(read_record(root, id));
    LX_TRY_VOID(require(key_of(record.kind, suffix)));
    return record;
}

// A missing commit id becomes a JSON null, so the answer keeps its `commit` key even when nothing
// was committed.
Json optional_text(const std::optional<std::string> &value) {
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

// `import` and `reconcile` dereference `mode`, so the caller must supply it for them; the other
// cases do not read it. Failures from any step are passed on as they are.
Result<Json> incoming_kinds(const Guard &guard, const fs::path &root, const fs::path &drafts, const Action &a,
                            std::optional<fetch_history::Mode> mode) {
    switch (a.kind) {
    case ActionKind::preview: {
        // A capture and a plain preview are switched separately. The guard then runs before the
        // client is made, after it, and again after the fetch, so a request that lost its
        // permission while waiting gets no preview.
        LX_TRY_VOID(require(key_of(a.resource, a.capture ? ".screenshotQa" : ".render")));
        LX_TRY_VOID(guard());
        auto client = LX_TRY(api(drafts, a.connection));
        LX_TRY_VOID(guard());
        auto object = LX_TRY(access::get(client, a.publication, a.resource, a.remote.value_or("")));
        LX_TRY_VOID(guard());
        return preview_value(a.resource, a.remote.value_or(""), object, a.reviewed);
    }
    case ActionKind::link_source: {
        // Linking needs both settings: sync as a whole and its push part.
        if (!build_info::enabled("integrations.providers.sync.enabled") ||
            !build_info::enabled("integrations.providers.sync.push"))
            return fail("operation_disabled");
        auto history_mode = LX_TRY(select_history(a.commit));
        // Stays empty when the request names no remote entry. The link is then made without
        // contacting beehiiv, and a null pointer is passed on.
        std::optional<Json> object;
        if (a.remote) {
            auto client = LX_TRY(api(drafts, a.connection));
            object = LX_TRY(access::get(client, a.publication, a.resource, *a.remote));
            LX_TRY_VOID(access::authorize(client, a.publication));
        }
        // Repeated here because fetching and authorizing may have taken time, and the next call is
        // the one that writes.
        LX_TRY_VOID(guard());
        auto record = LX_TRY(link_source_remote(root, a.connection, a.publication, a.resource, a.path, a.name,
                                                a.subject, object ? &*object : nullptr, history_mode));
        return Json(record);
    }
    case ActionKind::import: {
        auto client = LX_TRY(api(drafts, a.connection));
        auto object = LX_TRY(access::get(client, a.publication, a.resource, a.remote.value_or("")));
        // An entry that is linked already is compared instead of imported, so asking twice cannot
        // overwrite local edits. That path needs the refresh key and answers in the form of
        // `incoming`, with no `commit` field.
        if (auto linked = LX_TRY(linked_record(root, a.connection, a.publication, a.resource, *a.remote))) {
            LX_TRY_VOID(require(key_of(a.resource, ".refresh")));
            return incoming(root, *linked, object);
        }
        auto [record, commit_id] =
            LX_TRY(import_with_history(root, a.connection, a.publication, a.resource, object, *mode));
        return Json{{"record", Json(record)}, {"commit", optional_text(commit_id)}};
    }
    case ActionKind::create_draft:
        LX_TRY_VOID(require("drafts.create"));
        return Json(LX_TRY(create_draft(root, a.template_id, a.name, a.subject)));
    case ActionKind::history: {
        LX_TRY_VOID(require("history.enabled"));
        auto record = LX_TRY(gated_record(root, a.id, ".enabled"));
        // Caps the offset at the walk limit before it reaches the history readers: were the limit
        // 1000, an offset of 5000 would become 1000.
        return history(root, record, std::min<std::uint64_t>(a.offset, HISTORY_WALK_LIMIT));
    }
    case ActionKind::revision: {
        LX_TRY_VOID(require("history.enabled"));
        auto record = LX_TRY(gated_record(root, a.id, ".enabled"));
        return Json(LX_TRY(revision(root, record, a.commit_id)));
    }
    case ActionKind::restore: {
        LX_TRY_VOID(require("history.restore"));
        // Called for its gate alone; `restore` reads the record again by id.
        LX_TRY(gated_record(root, a.id, ".enabled"));
        auto commit = LX_TRY(restore(root, a.id, a.commit_id));
        return Json{{"commit", std::move(commit)}};
    }
    case ActionKind::read_remote:
    case ActionKind::reconcile: {
        // Both actions take connection, publication and kind from the stored record, not from the
        // request, so a caller cannot point a record at another entry.
        auto record = LX_TRY(gated_record(root, a.id, ".refresh"));
        auto client = LX_TRY(api(drafts, record.connection));
        // A file linked without a remote entry has nothing to fetch.
        if (!record.remote)
            return fail("remote_missing");
        auto object = LX_TRY(access::get(client, record.publication, record.kind, *record.remote));
        if (a.kind == ActionKind::read_remote) {
            LX_TRY_VOID(editable(record.kind == Kind::Draft, object));
            return incoming(root, record, object);
        }
        // Passes the id and not the record read above, so the record is loaded afresh after the
        // wait for beehiiv and changes made meanwhile are seen.
        auto commit_id = LX_TRY(reconcile_with_history(root, a.id, object, a.reviewed.value_or(""),
                                                       a.revision, a.replace, a.resolve_conflict, *mode));
        return Json{{"commit", optional_text(commit_id)}};
    }
    // Kinds without a case here are refused, so a new action stays disabled until it gets one.
    default:
        return fail("operation_disabled");
    }
}

} // namespace provider_drafts::library
