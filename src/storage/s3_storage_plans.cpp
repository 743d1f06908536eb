// Transfer plans: "prepare" looks at both sides and stores what it saw for the calling window;
// "execute" carries out exactly that, one item at a time with conditional requests, and stops at
// the first item that no longer matches.
#include "platform/runtime.h"
#include "providers/notify_connections.h"
#include "storage/s3_storage.h"
#include "support/digest.h"
#include "support/random.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace s3_storage {
namespace {

using connection_profiles::Scope;

// Plans::take gives this one answer for an unknown id, for a plan of another window or scope and
// for one past its lifetime, so a caller cannot tell these cases apart.
constexpr std::string_view EXPIRED = "s3_plan_expired";

// Knowing a plan's id is not enough to use or cancel it: both the label and the scope it was
// stored with must match.
bool owned_by(const Plan &plan, std::string_view label, const Scope &scope) {
    return plan.label == label && plan.scope == scope;
}

// Every object under a folder key, following the listing's pages. A token handed out twice or a
// run of empty pages is a service paging without progress; past the page or time bound the listing
// is longer than a plan covers. Used tokens are kept as digests: a token may be 8 KiB.
Result<std::vector<s3_client::Object>> list_all(const Session &s, const std::string &bucket,
                                                const std::string &key, const runtime::Clock &clock) {
    const auto start = clock.now();
    std::vector<s3_client::Object> objects;
    std::set<support::Sha256> used;
    std::optional<std::string> cursor;
    std::size_t empty_run = 0;
    for (std::size_t pages = 1;; ++pages) {
        auto page = LX_TRY(s.list(bucket, key, cursor, false));
        // Only consecutive empty pages count; a single page with objects starts the run again at
        // 0.
        empty_run = page.objects.empty() ? empty_run + 1 : 0;
        for (auto &o : page.objects)
            objects.push_back(std::move(o));
        // Tested before the return below, so a last page that takes the list past the limit is
        // refused too and no shortened list is ever returned.
        if (objects.size() > PLAN_ENTRY_LIMIT)
            return fail("s3_limit");
        // The last page leaves before the progress checks: it has no token, and it may be empty
        // without being an error.
        if (!page.next)
            return objects;
        // insert reports false for a digest already in the set. With tokens A, B, A the third page
        // fails here instead of starting the same round again.
        if (!used.insert(support::sha256(*page.next)).second || empty_run >= LIST_EMPTY_LIMIT)
            return fail("s3_invalid_response");
        if (pages >= LIST_PAGE_LIMIT || clock.now() - start >= LIST_TIME_LIMIT)
            return fail("s3_limit");
        cursor = std::move(page.next);
    }
}

// A file whose path is also a folder of the plan (web/sub beside web/sub/x.txt or the folder
// object web/sub/) cannot be written beside it: the run would stop half done. Compared in lower
// case, as two files differing only in case are.
Status paths_coexist(const std::vector<Entry> &entries) {
    // All files are gathered before anything is compared, because a file may come after the
    // entries that lie under it.
    std::set<std::string> files;
    for (const auto &e : entries)
        if (!e.directory)
            files.insert(support::unicode_lower(e.path));
    for (const auto &e : entries) {
        std::string path = support::unicode_lower(e.path);
        if (e.directory && files.contains(path))
            return fail("s3_invalid_path");
        // Walks the parent folders from the top: for web/sub/x.txt it looks up "web", then
        // "web/sub". The full path is not looked up here, or each file would collide with itself.
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (files.contains(path.substr(0, slash)))
                return fail("s3_invalid_path");
    }
    return {};
}

// A file is looked up with one HEAD, a folder by its full listing; both then go through the same
// checks. The result carries sizes and etags but no content, which fetch_item downloads later. One
// bad object refuses the whole plan, so nothing is written locally for a part of it.
Result<std::vector<Entry>> fetch_entries(const Session &s, const Transfer &request, const std::string &key,
                                         const runtime::Clock &clock) {
    std::vector<s3_client::Object> objects;
    if (request.kind == Kind::file) {
        auto object = LX_TRY(s.head(request.bucket, key));
        if (!object)
            return fail("s3_missing");
        objects.push_back(std::move(*object));
    } else {
        objects = LX_TRY(list_all(s, request.bucket, key, clock));
        if (objects.empty())
            return fail("s3_missing");
    }
    std::vector<Entry> entries;
    std::set<std::string> seen;
    std::uint64_t total = 0;
    for (auto &o : objects) {
        total += o.size;
        // The running total is tested at each object, so the loop ends at the first one that
        // exceeds the plan. An empty etag is refused as well: fetch_item sends it as if-match and
        // compares it with the reply, and without it nothing would tie the download to the object
        // reviewed.
        if (o.size > FILE_LIMIT || total > PLAN_BYTES_LIMIT || o.etag.empty())
            return fail("s3_limit");
        // A name that no file should carry, or that the review would show other than it is.
        if (control_character(o.key) || bidi_control(o.key))
            return fail("s3_invalid_key");
        auto path = LX_TRY(download_path(request.path, key, request.kind == Kind::folder, o.key));
        // A key ending in a slash stands for a folder object, so its entry is marked as a
        // directory.
        bool folder = o.key.ends_with('/');
        auto local = LX_TRY(s.local_state(path, folder, seen));
        entries.push_back(
            Entry{std::move(path), o.key, folder, o.size, std::move(local), o.etag, std::nullopt});
    }
    LX_TRY_VOID(paths_coexist(entries));
    return entries;
}

// The entries come from the recorded link, not from a listing: an object under the same key that
// was never recorded here is not part of the deletion.
Result<std::vector<Entry>> delete_entries(const Session &s, const Transfer &request, const std::string &key) {
    auto index = LX_TRY(s.index());
    auto link = find_link(index.links, request.path, request.kind);
    if (!link)
        return fail("s3_unlinked");
    // The request must name the same connection, bucket and key as the record. Otherwise recorded
    // keys would be looked up, and later deleted, somewhere else.
    if (link->connection != request.connection || link->bucket != request.bucket || link->key != key)
        return fail("s3_invalid_request");
    std::vector<Entry> entries;
    // A key recorded twice gives one entry, the first, so that execute sends one DELETE for it.
    std::set<std::string> keys;
    // The etag here is the recorded one. The prepare step compares it with the object as it is
    // now, and delete_item sends it as the condition.
    for (auto &c : link->objects)
        if (keys.insert(c.key).second)
            entries.push_back(Entry{c.path, c.key, c.directory, c.size, std::nullopt, c.etag, std::nullopt});
    return entries;
}

// The order matters: the local side is verified before anything is sent, and the record is written
// only once the upload has succeeded and its etag is known.
Status push_item(const Session &s, const Review &review, const Entry &entry) {
    LX_TRY_VOID(s.verify_local(entry));
    s3_client::Pairs headers;
    // With an etag from the review, the PUT replaces only that version of the object. Without one,
    // "*" lets it succeed only while no object has the key, so one created since the review is not
    // overwritten.
    if (entry.remote)
        headers.emplace_back("if-match", *entry.remote);
    else
        headers.emplace_back("if-none-match", "*");
    headers.emplace_back("content-type", std::string(content_type(entry.path)));
    // The body is the content held in the plan, and an entry without content is sent as an empty
    // object.
    auto reply = LX_TRY(s.client.request("PUT", s.config, s.credentials, review.bucket, entry.key, {},
                                         headers, entry.content.value_or(std::string())));
    LX_TRY_VOID(s3_client::success(reply.status));
    LX_TRY_VOID(s.check());
    std::string etag;
    if (reply.etag) {
        etag = *reply.etag;
    } else {
        // The reply to a PUT may lack an etag, but the record needs one, so it is asked for with a
        // HEAD.
        auto object = LX_TRY(s.head(review.bucket, entry.key));
        if (!object)
            return fail("s3_missing");
        etag = object->etag;
    }
    return s.record(review, Copy{entry.path, entry.key, std::move(etag), entry.size, entry.directory});
}

// Needs entry.remote to be set, which fetch_entries ensures by refusing objects without an etag.
Status fetch_item(const Session &s, const Review &review, const Entry &entry) {
    auto reply = LX_TRY(s.client.request("GET", s.config, s.credentials, review.bucket, entry.key, {},
                                         {{"if-match", *entry.remote}}, std::string()));
    LX_TRY_VOID(s3_client::success(reply.status));
    LX_TRY_VOID(s.check());
    // Both sides are optionals, so a reply without an etag differs from the reviewed one and is
    // refused too. This comes before the write, so a body of another size or version never reaches
    // the disk.
    if (reply.body.size() != entry.size || reply.etag != entry.remote)
        return fail("s3_remote_changed");
    // Written before it is recorded: if the write fails, no record claims a copy that is not
    // there.
    LX_TRY_VOID(s.write_local(entry, reply.body));
    return s.record(review, Copy{entry.path, entry.key, *entry.remote, entry.size, entry.directory});
}

// An object already gone counts as deleted: a run stopped after a DELETE and before its record
// leaves the record behind, and only forgetting it lets the retry finish.
Status delete_item(const Session &s, const Review &review, const Entry &entry) {
    // No remote etag means that prepare found the object already gone; no request is sent and only
    // the record is dropped.
    if (entry.remote) {
        auto reply = LX_TRY(s.client.request("DELETE", s.config, s.credentials, review.bucket, entry.key, {},
                                             {{"if-match", *entry.remote}}, std::string()));
        // A 403, for example, is returned at once. After a 404 or 412 a HEAD decides: if the
        // object still exists the failure stands, and if not the code goes on to forget the
        // record.
        if (auto deleted = s3_client::success(reply.status); !deleted) {
            if (reply.status != 404 && reply.status != 412)
                return deleted;
            // The condition failed: gone since the review, or changed by someone else.
            if (LX_TRY(s.head(review.bucket, entry.key)))
                return deleted;
        }
    }
    LX_TRY_VOID(s.check());
    // Taken only after the network calls, so that other work on the records does not wait for
    // them, and held until the record has been dropped.
    auto store = LX_TRY(take_store());
    return s.forget_key(review, entry);
}

} // namespace

// --- the map ---

Plans::Plans() : clock(runtime::SystemClock::instance()) {}
Plans::Plans(const runtime::Clock &clock) : clock(clock) {}

void Plans::forget(std::string_view label) {
    auto plans = map.lock();
    if (!plans)
        return;
    std::erase_if(**plans, [&](const auto &item) { return item.second.label == label; });
}

std::size_t Plans::size() {
    auto plans = map.lock();
    return plans ? (*plans)->size() : 0;
}

// A label holds at most one plan: storing a new one drops the earlier one, whose id then answers
// as expired.
Status Plans::store(Plan plan) {
    auto plans = map.lock();
    if (!plans)
        return fail("s3_storage");
    auto now = clock.now();
    // Expired plans of every label are swept here, before the count is compared with the limit, so
    // they do not take up room.
    std::erase_if(**plans, [&](const auto &item) {
        return now - item.second.stored >= PLAN_LIFETIME || item.second.label == plan.label;
    });
    if ((*plans)->size() >= PLAN_LIMIT)
        return fail("s3_limit");
    plan.stored = now;
    // The id is copied out first because the plan itself is moved into the map in the same call.
    std::string id = plan.review.id;
    (*plans)->emplace(std::move(id), std::move(plan));
    return {};
}

// A plan can be taken once. It leaves the map here, so a second execute with the same id finds
// nothing and the same changes are not run twice.
Result<Plan> Plans::take(std::string_view id, std::string_view label, const Scope &scope) {
    auto plans = map.lock();
    if (!plans)
        return fail("s3_storage");
    auto it = (*plans)->find(id);
    if (it == (*plans)->end() || !owned_by(it->second, label, scope))
        return fail(std::string(EXPIRED));
    // The gate and the lifetime are tested before the removal. A refusal at either leaves the plan
    // in the map, where a later store, forget or cancel can remove it.
    LX_TRY_VOID(require(operation_gate(it->second.review.operation), std::nullopt));
    if (clock.now() - it->second.stored > PLAN_LIFETIME)
        return fail(std::string(EXPIRED));
    // Moved out before the erase, which destroys the map's element.
    Plan plan = std::move(it->second);
    (*plans)->erase(it);
    return plan;
}

// An unknown id or one owned by another window is not an error: nothing is removed and the call
// succeeds, so cancelling twice does no harm.
Status Plans::cancel(std::string_view id, std::string_view label, const Scope &scope) {
    auto plans = map.lock();
    if (!plans)
        return fail("s3_storage");
    auto it = (*plans)->find(id);
    if (it != (*plans)->end() && owned_by(it->second, label, scope))
        (*plans)->erase(it);
    return {};
}

// --- actions ---

Result<Json> prepare(std::string_view label, project::Workspace &workspace, Plans &plans, const Scope &scope,
                     const std::string &root, const Transfer &request) {
    auto s = LX_TRY(session(label, workspace, scope, root, request.connection));
    LX_TRY_VOID(require(operation_gate(request.operation), s.config.provider));
    if (!s3_client::bucket_valid(request.bucket))
        return fail("s3_invalid_request");
    LX_TRY_VOID(s.check_target(request.path, request.kind));
    // From here on the converted key is used, not request.key: for the entries, for the comparison
    // with the link and in the review.
    auto key = LX_TRY(remote_key(request.key, request.kind == Kind::folder));
    if (request.operation != Operation::delete_) {
        // Recording this transfer would add a link past what the index reader accepts: refuse
        // it now, before any request, rather than after the objects changed.
        auto index = LX_TRY(s.index());
        if (index.links.size() >= LINK_LIMIT &&
            std::ranges::none_of(index.links, [&](const Link &l) { return l.path == request.path; }))
            return fail("s3_limit");
    }

    std::vector<Entry> entries;
    switch (request.operation) {
    case Operation::delete_:
        entries = LX_TRY(delete_entries(s, request, key));
        break;
    case Operation::push:
        entries = LX_TRY(s.scan_push(request.path, request.kind, key));
        break;
    case Operation::fetch:
        entries = LX_TRY(fetch_entries(s, request, key, plans.clock));
        break;
    }
    // A fetch already has its etags from the HEAD or listing. Push and delete need one HEAD per
    // entry to learn what is on the remote side now.
    if (request.operation != Operation::fetch) {
        for (auto &entry : entries) {
            auto object = LX_TRY(s.head(request.bucket, entry.key));
            // A push accepts whatever is there and shows it in the review; the etag, or its
            // absence, becomes the condition push_item sends.
            if (request.operation == Operation::push)
                entry.remote = object ? std::optional(object->etag) : std::nullopt;
            else if (!object)
                entry.remote = std::nullopt; // already gone: the review shows no remote object
            else if (object->etag != entry.remote)
                return fail("s3_remote_changed");
        }
    }
    // Asked again because the requests above may have taken a while; a session no longer valid
    // leaves no plan behind.
    LX_TRY_VOID(s.check());

    Review review{support::uuid_v4(), support::lossy_utf8(s.root->native()),
                  request.operation,  request.path,
                  request.kind,       request.connection,
                  request.bucket,     std::move(key),
                  std::move(entries)};
    // The reply is made before the review is moved into the plan. It carries the id that execute
    // and cancel expect.
    auto reply = LX_TRY(to_value(review));
    LX_TRY_VOID(plans.store(Plan{std::move(review), std::string(label), scope, {}}));
    return reply;
}

Result<Json> execute(shell::App &app, std::string_view label, project::Workspace &workspace, Plans &plans,
                     const Scope &scope, std::string_view id) {
    // The plan is spent from here on: if the session cannot be opened or an item fails, the caller
    // has to prepare again.
    auto plan = LX_TRY(plans.take(id, label, scope));
    const Review &review = plan.review;
    auto s = LX_TRY(session(label, workspace, scope, review.root, review.connection));

    // Paths of the finished entries, in plan order. Its size is also the count given in a partial
    // failure.
    std::vector<std::string> paths;
    // The work sits in a lambda so that an early return inside it still reaches the notification
    // below.
    auto run = [&]() -> Status {
        // Plans::take could test only the operation; the provider is known once the session has
        // the connection's config.
        LX_TRY_VOID(require(operation_gate(review.operation), s.config.provider));
        for (const auto &entry : review.files) {
            auto done = [&]() -> Status {
                LX_TRY_VOID(s.check());
                switch (review.operation) {
                case Operation::push:
                    return push_item(s, review, entry);
                case Operation::fetch:
                    return fetch_item(s, review, entry);
                case Operation::delete_:
                    return delete_item(s, review, entry);
                }
                return {};
            }();
            if (!done) {
                // A failure at the first entry keeps its own error, since nothing was completed.
                // If the third of five fails with s3_remote_changed, the answer is
                // "s3_partial:2:s3_remote_changed".
                if (paths.empty())
                    return done;
                return fail("s3_partial:" + std::to_string(paths.size()) + ":" + done.error());
            }
            paths.push_back(entry.path);
        }
        // The link goes only after every entry has succeeded. A run that stopped earlier keeps it,
        // and delete_entries needs it to plan the retry.
        if (review.operation == Operation::delete_) {
            auto store = LX_TRY(take_store());
            LX_TRY_VOID(s.unlink_path(review));
        }
        return {};
    };
    auto outcome = run();
    // Sent after a failure too, as the items before it may already have changed files, objects and
    // records.
    providers::notify_connections(app);
    if (!outcome)
        return fail(outcome.error());
    Json out = Json::object();
    out["completed"] = paths.size();
    out["paths"] = paths;
    return out;
}

} // namespace s3_storage
