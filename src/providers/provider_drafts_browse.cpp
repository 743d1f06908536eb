/*
 * Answers the read-only requests about draft accounts: which destinations exist, one remote draft,
 * or the latest one. Each command first resolves the account under the "read" operation, then
 * builds a scoped client where it needs the network, and returns plain JSON. Destination lists are
 * gathered page by page into rows merged by id, and come back whole or as an error, never cut
 * short.
 */
#include "provider_drafts_browse.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "context/build_info.h"
#include "providers/provider_registry.h"
#include "support/unicode.h"

namespace provider_drafts {

using support::Json;

namespace {

// Bounds both paging loops, so a provider that keeps announcing another page cannot hold the call
// forever.
inline constexpr std::uint32_t PAGE_LIMIT = 100;

// Rows merged by id: a later row with the same id replaces the earlier one.
struct Rows {
    std::unordered_map<std::string, std::string> by_id;
    // True when at least one id was new.
    bool add(const std::vector<wire::DestinationRow> &rows) {
        // insert_or_assign reports true only for a new id, so a page made up entirely of known ids
        // returns false, even if some names changed.
        bool fresh = false;
        for (const auto &row : rows)
            fresh |= by_id.insert_or_assign(row.id, row.name).second;
        return fresh;
    }
    Json sorted() const {
        // Orders by lower-cased name, then by id, because the map's own order is arbitrary. The
        // pointers refer to entries of by_id, which must not change while they are in use.
        std::vector<std::pair<std::string, const std::pair<const std::string, std::string> *>> keyed;
        for (const auto &entry : by_id)
            keyed.emplace_back(support::unicode_lower(entry.second), &entry);
        std::ranges::sort(keyed, [](const auto &a, const auto &b) {
            return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
        });
        Json out = Json::array();
        for (const auto &[name, entry] : keyed)
            out.push_back(Json{{"id", entry->first}, {"name", entry->second}});
        return out;
    }
};

Result<Json> kit_templates(const Api &api, const wire::Templates &source) {
    const auto &provider = api.account().provider;
    // With the picker off, the drafts path is still requested and its errors are passed on, but
    // the reply is dropped and the list is empty.
    if (!build_info::enabled("integrations.providers.kit.templatePicker")) {
        LX_TRY(api.body("GET", source.drafts_path, std::nullopt));
        return Json::array();
    }
    LX_TRY_VOID(provider_registry::require_with(provider.id(), "templates"));
    Rows rows;
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    for (std::uint32_t request = 1;; ++request) {
        wire::Pairs query{{"per_page", "1000"}};
        if (cursor)
            query.emplace_back("after", *cursor);
        auto reply = LX_TRY(api.call("GET", source.templates_path, query, std::nullopt));
        if (reply.status == 429)
            return fail("rate_limited");
        auto page = LX_TRY(source.reader(reply.body));
        rows.add(page.rows);
        if (!page.next)
            return rows.sorted();
        // A cursor seen before means the pages loop: with next values a, b, a the third request
        // fails. A 100th page that still names a successor fails too, rather than returning a
        // partial list.
        if (!cursors.insert(*page.next).second || request == PAGE_LIMIT)
            return fail("unexpected_response");
        cursor = page.next;
    }
}

Result<Json> listed(const Api &api, const wire::Listed &source) {
    const auto &provider = api.account().provider;
    Rows rows;
    for (std::uint32_t page = 1;; ++page) {
        auto reply =
            LX_TRY(api.call("GET", source.path, LX_TRY(destination_query(provider, page)), std::nullopt));
        if (reply.status == 429)
            return fail("rate_limited");
        auto read = LX_TRY(destination_page(provider, page, reply.body));
        // A non-empty page without a single new id is taken as the provider repeating itself. An
        // empty page passes and leaves the decision to read.more.
        if (!read.rows.empty() && !rows.add(read.rows))
            return fail("unexpected_response");
        if (!read.more)
            return rows.sorted();
        if (page == PAGE_LIMIT)
            return fail("unexpected_response");
    }
}

} // namespace

Result<Json> destinations(const Api &api) {
    const auto &source = api.account().provider.wire().destinations;
    // The account itself is the only destination here, so no request is made.
    if (std::holds_alternative<wire::AccountDestination>(source))
        return Json::array({Json{{"id", "account"}, {"name", api.account().name}}});
    if (const auto *templates = std::get_if<wire::Templates>(&source))
        return kit_templates(api, *templates);
    return listed(api, std::get<wire::Listed>(source));
}

Json read_answer(const Fetched &fetched) {
    if (const auto *wait = std::get_if<Pending>(&fetched))
        return Json{{"state", "verification_pending"}, {"retry_after", wait->seconds}};
    return Json{{"snapshot", std::get<Snapshot>(fetched)}, {"state", "verified"}};
}

Result<Json> destinations(const Call &call, const action::Destinations &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "read"));
    // Repeats the shortcut of the other overload so that an account destination is answered before
    // any client is built.
    if (std::holds_alternative<wire::AccountDestination>(account.provider.wire().destinations))
        return Json::array({Json{{"id", "account"}, {"name", account.name}}});
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, "read"));
    return destinations(api);
}

Result<Json> read(const Call &call, const action::Read &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "read"));
    // The operation depends on the provider and destination, and it also selects the gate of the
    // client below. The collection is checked only for a plain "read".
    auto operation = read_operation(account.provider, request.destination);
    LX_TRY(identifier(request.remote));
    if (operation == "read")
        LX_TRY(account.provider.collection(request.destination));
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, operation));
    return read_answer(LX_TRY(api.fetch(request.destination, request.remote)));
}

Result<Json> latest(const Call &call, const action::Latest &request) {
    const auto &id = request.provider.id();
    // Only these two providers have a latest draft, each behind its own build flag; any other id
    // ends as "operation_disabled".
    bool on = (id == "beehiiv" && build_info::enabled("integrations.chat.workflow.beehiivDrafts")) ||
              (id == "mailchimp" && build_info::enabled("integrations.chat.workflow.mailchimpDrafts"));
    if (!on)
        return fail("operation_disabled");
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "read"));
    // The path and query below come from the requested provider, so the connection must belong to
    // that same provider.
    if (!(account.provider == request.provider))
        return fail("invalid_connection");
    LX_TRY(request.provider.collection(request.destination));
    auto query = LX_TRY(latest_query(request.provider, request.destination));
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, "read"));
    auto reply = LX_TRY(api.call("GET", query.path, query.query, std::nullopt));
    if (reply.status == 429)
        return fail("rate_limited");
    const auto &list = member(reply.body, query.key);
    if (!list.is_array())
        return fail("unexpected_response");
    // An empty list is a normal answer with its own code, unlike a reply without a list. Otherwise
    // the first entry counts as the latest, in the order the query yields.
    if (list.empty())
        return fail("no_provider_draft");
    auto remote = text(member(list[0], "id"));
    if (!remote)
        return fail("unexpected_response");
    // The list entry supplies only the id; the draft itself is fetched in full. A pending
    // verification is returned as it stands, since there is no snapshot to check yet.
    auto fetched = LX_TRY(api.fetch(request.destination, *remote));
    if (std::holds_alternative<Pending>(fetched))
        return read_answer(fetched);
    const auto &back = std::get<Snapshot>(fetched);
    // The snapshot must still be a draft and carry HTML of at most HTML_LIMIT bytes, or the caller
    // would get something it cannot edit.
    if (back.status != request.provider.wire().draft_status || !back.html || back.html->size() > HTML_LIMIT)
        return fail("no_editable_provider_html");
    return read_answer(fetched);
}

} // namespace provider_drafts
