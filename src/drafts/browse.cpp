/*
 * Answers the commands that look at a provider without changing it: destinations, one draft, a
 * page of templates or saved drafts, and the latest draft. A command first looks up the account
 * and tests the request's values, and only then makes the scoped client, so bad input fails before
 * the secret is fetched. Replies are checked strictly and reduced to small rows; a malformed one
 * fails the command rather than giving a partial list. Destination lists are walked to their end
 * here, merged and sorted, while the browsing commands return one page and tell the caller whether
 * or where to go on.
 */
#include "browse.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "context/build_info.h"
#include "providers/registry.h"
#include "support/unicode.h"

namespace provider_drafts {

using support::Json;

namespace {

// Bounds the requests of one destination walk. A list that ends exactly on page 100 still
// succeeds; one that wants page 101 fails instead of being cut short.
inline constexpr std::uint32_t PAGE_LIMIT = 100;

// Rows merged by id: a later row with the same id replaces the earlier one.
struct Rows {
    std::unordered_map<std::string, std::string> by_id;
    // True when at least one id was new.
    bool add(const std::vector<wire::DestinationRow> &rows) {
        bool fresh = false;
        // insert_or_assign reports true only for a new id. The |= does not short-circuit, so later
        // rows are stored even after a new one was found.
        for (const auto &row : rows)
            fresh |= by_id.insert_or_assign(row.id, row.name).second;
        return fresh;
    }
    // Orders by lower-cased name and then by id, so the map's arbitrary order never shows: "beta"
    // with id 1 comes before "Beta" with id 2. The keys point into the map to avoid copies, which
    // holds because the map does not change meanwhile. The output keeps the names as the provider
    // wrote them.
    Json sorted() const {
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
    // With the picker off, one request to the drafts path is still made and its reply dropped: a
    // refused secret or a rate limit shows up as an error, and success gives an empty list.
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
        // The result of add() is not needed here: a page of known ids is tolerated, because loops
        // are caught by the cursors below.
        rows.add(page.rows);
        if (!page.next)
            return rows.sorted();
        // All cursors seen so far are kept, not just the last, so a cycle such as A, B, A is
        // caught as well as a cursor that repeats at once.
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
        // Numbered pages have no cursor to compare, so a non-empty page with no new id is taken as
        // the provider repeating itself. An empty page is left to the `more` test below.
        if (!read.rows.empty() && !rows.add(read.rows))
            return fail("unexpected_response");
        if (!read.more)
            return rows.sorted();
        if (page == PAGE_LIMIT)
            return fail("unexpected_response");
    }
}

// A non-negative integer, or none.
std::optional<std::uint64_t> natural(const Json &value) {
    // Tested first so that values too large for a signed 64-bit integer are kept whole. Fractions,
    // strings and negative numbers give none.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::uint64_t(value.get<std::int64_t>());
    return std::nullopt;
}

std::string text_or_empty(const Json &value) {
    return text(value).value_or("");
}

// Keeps only real JSON strings; a number, a null or a missing member becomes empty text rather
// than an error.
std::string string_or_empty(const Json &value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

inline constexpr std::uint64_t BROWSE_PAGE_LIMIT = 2'147'483'647;
inline constexpr std::size_t SEARCH_LIMIT = 500;
// Sent as pageSize and then required back in the reply, so both sides of the exchange use this
// constant.
inline constexpr std::size_t INFLECTION_PAGE_SIZE = 20;
// Also the test for a full page: saved_next() goes on after exactly this many rows when the reply
// has no total.
inline constexpr std::size_t SAVED_PAGE_SIZE = 20;
inline constexpr std::uint64_t OFFSET_LIMIT = 100'000;
inline constexpr std::string_view MAILCHIMP_SAVED_FIELDS =
    "campaigns.id,campaigns.settings.title,campaigns.settings.subject_line,campaigns.status,"
    "campaigns.recipients.list_id,total_items";

bool is_kit(const Provider &provider) {
    return provider.id() == "kit";
}
bool is_mailchimp(const Provider &provider) {
    return provider.id() == "mailchimp";
}

// The next cursor of a saved-drafts page.
Result<Json> saved_next(const Provider &provider, const std::optional<std::string> &cursor, const Json &reply,
                        std::size_t listed) {
    auto unexpected = [] { return fail("unexpected_response"); };
    if (is_kit(provider)) {
        const auto &pagination = member(reply, "pagination");
        const auto &has_next = member(pagination, "has_next_page");
        if (!has_next.is_boolean())
            return unexpected();
        if (!has_next.get<bool>())
            return Json(nullptr);
        const auto &end = member(pagination, "end_cursor");
        // Refuses an end that could not be sent back as a cursor, that equals the current one, or
        // that follows an empty page. The last two would have the caller ask on without getting
        // anywhere.
        if (!end.is_string() || !saved_library::kit_cursor(end.get_ref<const std::string &>()) ||
            (cursor && *cursor == end.get_ref<const std::string &>()) || listed == 0)
            return unexpected();
        return end;
    }
    // `listed` counts the rows as the provider sent them, duplicates included, because the offset
    // counts the provider's rows and not those shown.
    auto next = LX_TRY(saved_library::offset(cursor)) + listed;
    // Without a total a full page suggests more: offset 40 with 20 rows gives "60", while 40 with
    // 7 rows ends the list.
    if (!reply.contains("total_items"))
        return listed == SAVED_PAGE_SIZE ? Json(std::to_string(next)) : Json(nullptr);
    auto total = natural(reply["total_items"]);
    // With a total of 45 and offset 40, 5 rows end the list and 8 rows are refused as
    // contradicting the total. An empty page past the end, such as offset 60, is allowed and
    // simply ends it.
    if (!total || (next > *total && listed > 0))
        return unexpected();
    if (next >= *total)
        return Json(nullptr);
    // Rows are said to remain but none came; going on would return the same offset again.
    if (listed == 0)
        return unexpected();
    return Json(std::to_string(next));
}

} // namespace

namespace saved_library {

// Accepts 1 to 2048 bytes of visible ASCII, without spaces. It serves both the caller's cursor and
// the one in a reply.
Status kit_cursor(std::string_view cursor) {
    if (cursor.empty() || cursor.size() > 2048)
        return fail("invalid_identifier");
    for (unsigned char c : cursor)
        if (c < 0x21 || c > 0x7e)
            return fail("invalid_identifier");
    return {};
}

// A missing cursor is offset 0, an empty one an error. The digits-only test also keeps signs and
// blanks from std::stoull, which would accept them. "100000" is the last value let through.
Result<std::uint64_t> offset(const std::optional<std::string> &cursor) {
    if (!cursor)
        return 0;
    // Seven digits already exceed the limit; longer texts are refused before they could overflow.
    if (cursor->empty() || cursor->size() > 7 || cursor->find_first_not_of("0123456789") != std::string::npos)
        return fail("invalid_identifier");
    auto value = std::stoull(*cursor);
    if (value > OFFSET_LIMIT)
        return fail("invalid_identifier");
    return value;
}

Result<Query> query(const Provider &provider, std::string_view destination,
                    const std::optional<std::string> &cursor) {
    // Kit's saved drafts are not split by destination, so the destination is not used here; for
    // Mailchimp it is the list id and must be a valid identifier.
    if (is_kit(provider)) {
        Query out{{{"per_page", std::to_string(SAVED_PAGE_SIZE)}, {"slim", "true"}}, "/v4/broadcasts"};
        if (cursor) {
            LX_TRY_VOID(kit_cursor(*cursor));
            out.query.emplace_back("after", *cursor);
        }
        return out;
    }
    if (is_mailchimp(provider)) {
        auto list = LX_TRY(identifier(destination));
        auto start = LX_TRY(offset(cursor));
        return Query{{{"list_id", list},
                      {"count", std::to_string(SAVED_PAGE_SIZE)},
                      {"offset", std::to_string(start)},
                      {"sort_field", "create_time"},
                      {"sort_dir", "DESC"},
                      {"fields", std::string(MAILCHIMP_SAVED_FIELDS)}},
                     "/3.0/campaigns"};
    }
    return fail("operation_disabled");
}

Result<Json> page(const Provider &provider, std::string_view destination,
                  const std::optional<std::string> &cursor, const Json &reply) {
    if (!is_kit(provider) && !is_mailchimp(provider))
        return fail("operation_disabled");
    auto unexpected = [] { return fail("unexpected_response"); };
    const auto &list = member(reply, is_kit(provider) ? "broadcasts" : "campaigns");
    // More rows than were asked for means the page size was not honoured, and the next offset
    // could not be relied on.
    if (!list.is_array() || list.size() > SAVED_PAGE_SIZE)
        return unexpected();
    Json items = Json::array();
    std::set<std::string> seen;
    for (const auto &entry : list) {
        auto id = text(member(entry, "id"));
        if (!id || !identifier(*id) || (is_kit(provider) && !wire::kit_id(*id)))
            return unexpected();
        // A repeated id is skipped, not refused; the first row wins, unlike in Rows, where the
        // last one does.
        if (!seen.insert(*id).second)
            continue;
        Json row = Json::object();
        row["id"] = *id;
        if (is_kit(provider)) {
            auto subject = text_or_empty(member(entry, "subject"));
            row["name"] = subject;
            row["subject"] = subject;
            row["status"] = string_or_empty(member(entry, "status"));
            row["destination"] = "";
        } else {
            // Although the query already filters by list, each row kept is compared with the
            // requested one, and a single foreign campaign fails the whole page.
            const auto &list_id = member(member(entry, "recipients"), "list_id");
            if (!list_id.is_string() || list_id.get_ref<const std::string &>() != destination)
                return fail("wrong_destination");
            const auto &settings = member(entry, "settings");
            auto subject = text_or_empty(member(settings, "subject_line"));
            auto title = text_or_empty(member(settings, "title"));
            // A title of blanks counts as missing and the subject stands in for it; a usable title
            // is kept untrimmed.
            row["name"] = support::trim_unicode(title).empty() ? subject : title;
            row["subject"] = subject;
            row["status"] = string_or_empty(member(entry, "status"));
            row["destination"] = std::string(destination);
        }
        items.push_back(std::move(row));
    }
    auto next = LX_TRY(saved_next(provider, cursor, reply, list.size()));
    return Json{{"items", std::move(items)}, {"next", std::move(next)}};
}

} // namespace saved_library

Result<wire::Pairs> inflection_query(const Provider &provider, std::uint64_t page, std::string_view search) {
    if (provider.id() != "inflection")
        return fail("operation_disabled");
    // Pages count from 1. Control characters are refused before trimming, so a line break at the
    // end of the search fails rather than being dropped.
    if (page == 0 || page > BROWSE_PAGE_LIMIT || has_control(search))
        return fail("invalid_identifier");
    // Counts characters, not bytes, so text outside ASCII gets the same allowance; next_char moves
    // `at` forward. Surrounding blanks count towards the limit because trimming comes later.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < search.size(); ++characters)
        support::next_char(search, at);
    if (characters > SEARCH_LIMIT)
        return fail("invalid_identifier");
    wire::Pairs out{{"type", "advanced"},
                    {"pageNumber", std::to_string(page)},
                    {"pageSize", std::to_string(INFLECTION_PAGE_SIZE)}};
    // A blank search leaves the parameter out, which asks for the unfiltered list.
    if (auto trimmed = support::trim_unicode(search); !trimmed.empty())
        out.emplace_back("search", std::string(trimmed));
    return out;
}

Result<Json> inflection_page(const Json &reply, std::uint64_t page) {
    auto unexpected = [] { return fail("unexpected_response"); };
    const auto &pagination = member(reply, "pagination");
    auto number = natural(member(pagination, "pageNumber"));
    auto size = natural(member(pagination, "pageSize"));
    auto total = natural(member(pagination, "totalPages"));
    const auto &data = member(reply, "data");
    // The reply must repeat the page and size that were asked for. The first two values are
    // optional, and an absent one compares unequal, so a missing number fails the same way as a
    // wrong one.
    if (number != page || size != INFLECTION_PAGE_SIZE || !total || !data.is_array() ||
        data.size() > INFLECTION_PAGE_SIZE)
        return unexpected();
    Json items = Json::array();
    std::set<std::string> seen;
    for (const auto &entry : data) {
        const auto &type = member(entry, "templateType");
        // The query asks for this type alone; a row of another type means the filter was not
        // applied, so the page is refused.
        if (!type.is_string() || type.get_ref<const std::string &>() != "advanced")
            return unexpected();
        auto id = text(member(entry, "templateId"));
        if (!id)
            return unexpected();
        // Called only for its check. A bad id leaves with the code of identifier() itself, not
        // "unexpected_response".
        LX_TRY(identifier(*id));
        if (!seen.insert(*id).second)
            continue;
        auto name = text(member(entry, "name"));
        if (!name)
            return unexpected();
        Json row = Json::object();
        row["id"] = *id;
        row["name"] = *name;
        row["subject"] = string_or_empty(member(entry, "subject"));
        items.push_back(std::move(row));
    }
    // On page 3 of 3 this is false, and also on page 1 when the total is 0.
    return Json{{"items", std::move(items)}, {"more", page < *total}};
}

Result<Json> destinations(const Api &api) {
    const auto &source = api.account().provider.wire().destinations;
    if (std::holds_alternative<wire::AccountDestination>(source))
        return Json::array({Json{{"id", "account"}, {"name", api.account().name}}});
    if (const auto *templates = std::get_if<wire::Templates>(&source))
        return kit_templates(api, *templates);
    // Whatever is neither of the two cases above is taken to be Listed; std::get throws if another
    // alternative is ever added without a branch here.
    return listed(api, std::get<wire::Listed>(source));
}

// Callers tell the two answers apart by "state": a wait carries retry_after in seconds, a finished
// read the snapshot.
Json read_answer(const Fetched &fetched) {
    if (const auto *wait = std::get_if<Pending>(&fetched))
        return Json{{"state", "verification_pending"}, {"retry_after", wait->seconds}};
    return Json{{"snapshot", std::get<Snapshot>(fetched)}, {"state", "verified"}};
}

Result<Json> destinations(const Call &call, const action::Destinations &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "read"));
    // Repeats the test of the overload above so that an account with a fixed destination is
    // answered without fetching its secret or making a client.
    if (std::holds_alternative<wire::AccountDestination>(account.provider.wire().destinations))
        return Json::array({Json{{"id", "account"}, {"name", account.name}}});
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, "read"));
    return destinations(api);
}

Result<Json> read(const Call &call, const action::Read &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "read"));
    auto operation = read_operation(account.provider, request.destination);
    LX_TRY(identifier(request.remote));
    // The destination is checked as a collection only for a plain "read"; read_operation can
    // choose another operation, and the guard then checks the account for that one.
    if (operation == "read")
        LX_TRY(account.provider.collection(request.destination));
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, operation));
    return read_answer(LX_TRY(api.fetch(request.destination, request.remote)));
}

Result<Json> browse(const Call &call, const action::Browse &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "browse"));
    auto query = LX_TRY(inflection_query(account.provider, request.page, request.search));
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, "browse"));
    // The client checks the window's project again after the reply, before it is read.
    auto reply = LX_TRY(api.call("GET", "/v2/emails", query, std::nullopt));
    if (reply.status == 429)
        return fail("rate_limited");
    return inflection_page(reply.body, request.page);
}

Result<Json> browse_saved(const Call &call, const action::BrowseSaved &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "browseSaved"));
    // The same cursor goes into the query here and into page() below, which adds the row count to
    // it for the next offset; the two must not differ.
    auto query = LX_TRY(saved_library::query(account.provider, request.destination, request.cursor));
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, "browseSaved"));
    auto reply = LX_TRY(api.call("GET", query.path, query.query, std::nullopt));
    if (reply.status == 429)
        return fail("rate_limited");
    return saved_library::page(account.provider, request.destination, request.cursor, reply.body);
}

Result<Json> latest(const Call &call, const action::Latest &request) {
    const auto &id = request.provider.id();
    // Each provider has its own feature key, and a provider other than these two is always
    // refused, before the account is looked up.
    bool on = (id == "beehiiv" && build_info::enabled("integrations.chat.workflow.beehiivDrafts")) ||
              (id == "mailchimp" && build_info::enabled("integrations.chat.workflow.mailchimpDrafts"));
    if (!on)
        return fail("operation_disabled");
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "read"));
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
    if (list.empty())
        return fail("no_provider_draft");
    // The first row is taken as it comes, so which draft counts as the latest rests on the order
    // requested by latest_query(). Only the id is used; the draft itself is read by the fetch
    // below.
    auto remote = text(member(list[0], "id"));
    if (!remote)
        return fail("unexpected_response");
    auto fetched = LX_TRY(api.fetch(request.destination, *remote));
    // Returned before the checks below, since there is no snapshot to examine yet.
    if (std::holds_alternative<Pending>(fetched))
        return read_answer(fetched);
    const auto &back = std::get<Snapshot>(fetched);
    // The draft must still have the provider's draft status and carry HTML of at most HTML_LIMIT
    // bytes; a published, empty-handed or oversized one gives the same code. This applies to
    // latest() only, as read() returns its snapshot without these tests.
    if (back.status != request.provider.wire().draft_status || !back.html || back.html->size() > HTML_LIMIT)
        return fail("no_editable_provider_html");
    return read_answer(fetched);
}

} // namespace provider_drafts
