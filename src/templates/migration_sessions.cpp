// Migration sessions: one side of a running migration, whether a template connection or a draft
// account, with the guard re-checked around every call; the listings of draft accounts, the
// reading of one template listing page per provider, and the beehiiv publication of a side.
#include <algorithm>
#include <limits>
#include <variant>

#include "templates/migration.h"
#include "providers/adapters.h"
#include "drafts/drafts.h"
#include "drafts/accounts.h"
#include "drafts/api.h"
#include "providers/registry.h"
#include "providers/connections.h"
#include "providers/requests.h"
#include "providers/wire.h"
#include "support/decimal.h"
#include "support/json_pointer.h"
#include "support/unicode.h"
#include "support/url.h"
#include "support/uuid.h"

namespace provider_drafts {

// Sends requests for one side of a migration and turns the providers' differing list replies into
// one shape. Session::open picks the transport from the record, and Session::call uses it for each
// request, with draft accounts going through MigrationClient::call, which maps replies to short
// error codes. pages and publication are built on Session::call, while list_page only interprets a
// reply that was already fetched, together with the cursor that requested it. In the listings, a
// page that promises more rows but brings none is an error, so a caller can't loop without
// progress.
Result<support::Json> MigrationClient::call(const Api &api, const providers::migration::Request &request) {
    auto reply = api.call(request.method, request.path, request.query, request.body);
    if (!reply) {
        // A missing or changed remote object is the destination refusing this request; an
        // unreachable or failing peer stays a stop code, so an upload it may have taken is never
        // treated as refused.
        if (reply.error() == "remote_missing" || reply.error() == "stale_draft")
            return fail("provider_rejected");
        return fail(reply.error());
    }
    if (reply->status == 429)
        return fail("rate_limited");
    // Tested before the range check below, because 202 lies within 200 to 299 and would otherwise
    // count as success.
    if (reply->status == 202)
        return fail("verification_pending");
    if (reply->status < 200 || reply->status > 299)
        return fail("provider_rejected");
    return std::move(reply->body);
}

} // namespace provider_drafts

namespace providers::migration {

namespace fs = std::filesystem;
using support::Json;

// The alternative held here decides how Session::call sends: a template connection travels with
// its key, a draft account as a ready client.
struct SessionApi {
    struct Template {
        Connection connection;
        std::string key;
    };
    std::variant<Template, provider_drafts::Api> api;
};

namespace {

using provider_drafts::member;

std::optional<std::uint64_t> unsigned_value(const Json &value) {
    // The unsigned test comes first so that values above the signed 64-bit maximum are not read as
    // signed. Negative numbers, fractions, strings and null give no value.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::uint64_t(value.get<std::int64_t>());
    return std::nullopt;
}

// `missing` is the position of the first page, used when there is no cursor: "0" where the
// provider counts rows, "1" where it counts pages.
Result<std::uint64_t> cursor_number(const std::optional<std::string> &cursor, std::string_view missing) {
    auto parsed = support::read_u64(cursor ? std::string_view(*cursor) : missing);
    if (!parsed)
        return fail("invalid_cursor");
    return *parsed;
}

// Keeps the id as the reply gave it, without checking its type. The name is null when neither
// field exists, and "name" wins over "templateName" whenever it is present, even if its value is
// null.
Json summary(const Json &row, bool klaviyo) {
    const Json &names = klaviyo ? member(row, "attributes") : row;
    Json name = nullptr;
    if (names.is_object() && names.contains("name"))
        name = names["name"];
    else if (names.is_object() && names.contains("templateName"))
        name = names["templateName"];
    return Json{{"id", member(row, "id")}, {"name", std::move(name)}};
}

// Klaviyo's next page: the cursor of a next link on the API host at the template list path.
std::optional<std::string> klaviyo_cursor(const Json &link) {
    if (!link.is_string())
        return std::nullopt;
    auto url = support::url::parse(link.get_ref<const std::string &>());
    // Only the cursor value is taken from the link, and only if the link points to the expected
    // host over https. Any mismatch gives no cursor, which list_page treats as a pagination error.
    if (!url || url->scheme != "https" || !url->host ||
        url->host->serialize() != provider_adapters::hosts().klaviyo)
        return std::nullopt;
    std::string path = url->pathname();
    while (path.ends_with('/'))
        path.pop_back();
    if (path != "/api/templates" || !url->query)
        return std::nullopt;
    for (auto &[name, value] : support::url::parse_form(*url->query))
        if (name == "page[cursor]")
            return value;
    return std::nullopt;
}

// The offset after this page while it stays below `total`.
Result<std::optional<std::string>> next_offset(std::uint64_t offset, std::size_t rows, std::uint64_t total) {
    // Written as a subtraction because offset + rows could wrap around. With offset 20, 10 rows
    // and a total of 35 the next offset is "30"; from 30 with 5 rows the end is 35, so there is no
    // next page.
    if (rows > std::numeric_limits<std::uint64_t>::max() - offset)
        return fail("invalid_cursor");
    const std::uint64_t end = offset + rows;
    if (end < total) {
        // Without rows the next offset would equal the current one and the same page would be
        // requested again.
        if (rows == 0)
            return fail("migration_pagination");
        return std::optional<std::string>(std::to_string(end));
    }
    return std::optional<std::string>();
}

} // namespace

Result<Session> Session::open(const fs::path &folder, const Json &record,
                              std::shared_ptr<const Guard> guard) {
    LX_TRY_VOID(guard->check());
    const Json &id = member(record, "id");
    if (!id.is_string())
        return fail("invalid_identifier");
    const std::string &id_text = id.get_ref<const std::string &>();
    auto api = std::make_shared<SessionApi>();
    std::string provider;
    // Any other kind, or none, is opened as a draft account. Its id must then parse as a UUID, and
    // the provider comes from the stored account, not from the record.
    if (member(record, "kind") == Json("template")) {
        const Json &named = member(record, "provider");
        if (!named.is_string())
            return fail("unknown_provider");
        provider = named.get<std::string>();
        LX_TRY_VOID(provider_registry::require_with(provider, "apiKey"));
        auto [connection, key] = LX_TRY(credentials(folder, id_text));
        api->api = SessionApi::Template{std::move(connection), std::move(key)};
    } else {
        auto uuid = support::parse_uuid(id_text);
        if (!uuid)
            return fail("invalid_identifier");
        auto account = LX_TRY(provider_drafts::account(folder / "provider-drafts", *uuid, "read"));
        provider = account.provider.id();
        api->api = LX_TRY(provider_drafts::client(account));
    }
    // Checked again after the credentials were loaded, so no session is handed out if the guard
    // began to refuse in the meantime.
    LX_TRY_VOID(guard->check());
    Session session;
    session.api_ = std::move(api);
    session.guard_ = std::move(guard);
    session.provider_ = std::move(provider);
    return session;
}

// `sent` stays false only when the guard refuses beforehand. It turns true just before the request
// goes out, so true means the provider may have received it, even if the call then fails. Both
// pointers may be null.
Result<Json> Session::call(const Request &request, std::optional<Json> *arrived, bool *sent) const {
    if (sent)
        *sent = false;
    LX_TRY_VOID(guard_->check());
    if (sent)
        *sent = true;
    Result<Json> outcome;
    if (const auto *plain = std::get_if<SessionApi::Template>(&api_->api))
        outcome = providers::request(plain->connection, plain->key, request.method, request.path,
                                     request.query, request.body);
    else
        outcome = provider_drafts::MigrationClient::call(std::get<provider_drafts::Api>(api_->api), request);
    // A guard that refuses after the call overrides the outcome, and its error is the one
    // returned. A successful reply is still handed over through `arrived`, so the caller can learn
    // what the provider already did.
    if (auto checked = guard_->check(); !checked) {
        if (outcome && arrived)
            *arrived = std::move(*outcome);
        return fail(checked.error());
    }
    return outcome;
}

Result<std::vector<Json>> pages(const Session &session, std::string_view path, std::string_view key,
                                bool mailchimp) {
    std::vector<Json> items;
    for (std::uint64_t i = 0;; ++i) {
        // Caps the listing at 200 requests, which is 20,000 rows at 100 per page. Reaching the cap
        // is an error; a shortened list is never returned as complete.
        if (i >= 200)
            return fail("migration_limit");
        Request request{"GET", std::string(path), {}, std::nullopt};
        if (mailchimp)
            request.query = {{"count", "100"},
                             {"offset", std::to_string(i * 100)},
                             {"sort_field", "create_time"},
                             {"sort_dir", "DESC"},
                             {"fields", "campaigns.id,campaigns.settings.template_id,"
                                        "campaigns.settings.subject_line,total_items"}};
        else
            request.query = {{"limit", "100"}, {"page", std::to_string(i + 1)}};
        auto reply = LX_TRY(session.call(request));
        const Json &rows = member(reply, key);
        if (!rows.is_array())
            return fail("unexpected_response");
        items.insert(items.end(), rows.begin(), rows.end());
        auto total = unsigned_value(member(reply, mailchimp ? "total_items" : "total_pages"));
        if (!total)
            return fail("unexpected_response");
        // mailchimp's total counts rows, the other one counts pages. With 250 campaigns the
        // offsets 0, 100 and 200 are requested, and the third reply completes the list. A total of
        // 0 ends it after the first request.
        const bool complete = mailchimp ? items.size() >= *total : i + 1 >= *total;
        if (complete)
            return items;
        if (rows.empty())
            return fail("migration_pagination");
    }
}

// `cursor` must be the one this reply was requested with, as the next position is computed from it
// for providers that count rows or pages. An unset `next` in the result means the last page.
Result<ListPage> list_page(std::string_view provider, const Json &reply,
                           const std::optional<std::string> &cursor) {
    std::vector<Json> rows;
    std::optional<std::string> next;
    const bool mailchimp = provider == "mailchimp", beehiiv = provider == "beehiiv";
    if (mailchimp || beehiiv) {
        const Json &array = member(reply, mailchimp ? "templates" : "data");
        if (!array.is_array())
            return fail("unexpected_response");
        rows.assign(array.begin(), array.end());
        if (mailchimp) {
            const std::uint64_t offset = LX_TRY(cursor_number(cursor, "0"));
            auto total = unsigned_value(member(reply, "total_items"));
            if (!total)
                return fail("unexpected_response");
            next = LX_TRY(next_offset(offset, rows.size(), *total));
        } else {
            const std::uint64_t page = LX_TRY(cursor_number(cursor, "1"));
            auto total = unsigned_value(member(reply, "total_pages"));
            if (!total)
                return fail("unexpected_response");
            // Page 2 of 3 gives the cursor "3"; page 3 gives none. An empty page is accepted only
            // when no further page is due.
            if (page < *total) {
                if (rows.empty())
                    return fail("migration_pagination");
                next = std::to_string(page + 1);
            }
        }
    } else {
        const auto *adapter = LX_TRY(provider_adapters::template_adapter(provider));
        auto read = adapter->list_rows(reply);
        if (!read)
            return fail("unexpected_response");
        rows = std::move(*read);
        if (provider == "brevo" || provider == "helo") {
            const std::uint64_t offset = LX_TRY(cursor_number(cursor, "0"));
            const Json &count = member(reply, provider == "brevo" ? "count" : "totalCount");
            if (provider == "brevo" && count.is_null() && rows.empty()) {
                // An empty library answers without a count.
            } else {
                auto total = unsigned_value(count);
                if (!total)
                    return fail("unexpected_response");
                next = LX_TRY(next_offset(offset, rows.size(), *total));
            }
        } else if (provider == "customer_io") {
            const std::uint64_t page = LX_TRY(cursor_number(cursor, "1"));
            const Json *found = support::find_pointer(reply, "/meta/pagination/total");
            auto total = found ? unsigned_value(*found) : std::nullopt;
            if (!total)
                return fail("unexpected_response");
            // The total counts rows, at 50 per page. With 120 rows, page 2 covers 100 and leads to
            // "3", while page 3 covers 150 and ends the listing. The division keeps page * 50 from
            // overflowing.
            if (page <= std::numeric_limits<std::uint64_t>::max() / 50 && page * 50 < *total) {
                if (rows.empty())
                    return fail("migration_pagination");
                next = std::to_string(page + 1);
            }
        } else if (provider == "klaviyo") {
            const Json &link = member(member(reply, "links"), "next");
            // A null link marks the last page. A link that is present but yields no cursor is an
            // error, since treating it as the end would silently cut the listing short.
            if (!link.is_null()) {
                next = klaviyo_cursor(link);
                if (!next || rows.empty())
                    return fail("migration_pagination");
            }
        } else if (provider == "resend") {
            const Json &more = member(reply, "has_more");
            if (!more.is_boolean())
                return fail("unexpected_response");
            if (more.get<bool>()) {
                if (rows.empty())
                    return fail("migration_pagination");
                // The next page is requested by the id of this page's last row, so the empty check
                // above must come before rows.back().
                next = provider_drafts::text(member(rows.back(), "id"));
                if (!next)
                    return fail("unexpected_response");
            }
        } else {
            next = adapter->next(reply, cursor);
            if (next && rows.empty())
                return fail("migration_pagination");
        }
    }
    ListPage page;
    page.next = std::move(next);
    for (const auto &row : rows)
        page.items.push_back(summary(row, provider == "klaviyo"));
    return page;
}

// The publication id goes into the path unchanged, so it should be one that publication() has
// checked with safe_id. For the other providers the argument is ignored.
Result<std::string> collection(std::string_view provider, const std::optional<std::string> &publication) {
    if (provider == "beehiiv") {
        if (!publication)
            return fail("migration_publication_required");
        return "/v2/publications/" + *publication + "/post_templates";
    }
    if (provider == "mailchimp")
        return std::string("/3.0/templates");
    const auto *adapter = LX_TRY(provider_adapters::template_adapter(provider));
    return std::string(adapter->list_path);
}

// Returns the first match, so the order of the list decides when several campaigns use one
// template. The pointer refers into the caller's vector and holds only while that vector is
// unchanged. A null list counts as no match.
const Json *campaign(const std::vector<Json> *campaigns, std::string_view template_id) {
    if (!campaigns)
        return nullptr;
    for (const auto &found : *campaigns) {
        auto id = provider_drafts::text(member(member(found, "settings"), "template_id"));
        if (id && *id == template_id)
            return &found;
    }
    return nullptr;
}

Result<std::string> publication(const Session &session, std::string_view request) {
    auto all = LX_TRY(pages(session, "/v2/publications", "data", false));
    const std::string lowered = support::unicode_lower(request);
    // Pointers into `all`, which must not change until the chosen id has been read.
    std::vector<const Json *> candidates;
    std::vector<std::string> names;
    for (const auto &item : all) {
        const Json &id = member(item, "id");
        const Json &name = member(item, "name");
        if (name.is_string())
            names.push_back(name.get<std::string>());
        // Named by its id as typed, or else by its name in quotes (letter case aside).
        const bool by_id =
            id.is_string() && (id.get_ref<const std::string &>().empty() ||
                               request.find(id.get_ref<const std::string &>()) != std::string_view::npos);
        // The quotes are part of the search text, so a publication called "News" is not picked
        // just because the word news occurs in the request.
        const bool by_name =
            name.is_string() &&
            lowered.find("\"" + support::unicode_lower(name.get<std::string>()) + "\"") != std::string::npos;
        if (by_id || by_name)
            candidates.push_back(&item);
    }
    // A single publication is used whatever the request says. With several, exactly one must
    // match: if two of three are mentioned, nothing is chosen and the error lists all the names
    // for the user to pick from.
    const Json *chosen = all.size() == 1 ? &all[0] : candidates.size() == 1 ? candidates[0] : nullptr;
    if (!chosen) {
        std::string list;
        for (const auto &name : names)
            list += (list.empty() ? "" : ", ") + name;
        return fail("migration_publication_required: " + list);
    }
    const Json &id = member(*chosen, "id");
    if (!id.is_string())
        return fail("unexpected_response");
    const auto &text = id.get_ref<const std::string &>();
    // Checked because collection places this id in a request path.
    if (!safe_id(text))
        return fail("invalid_identifier");
    return text;
}

std::string publication_question(std::string_view error, bool spanish) {
    constexpr std::string_view PREFIX = "migration_publication_required:";
    std::string_view list;
    // 31 is the length of PREFIX, colon included. The names follow the colon in the error from
    // publication(); the bare code that collection returns has no colon and leaves the list empty.
    if (error.size() >= 31 && error.starts_with(PREFIX))
        list = support::trim_unicode(error.substr(PREFIX.size()));
    return spanish
               ? "¿Qué publicación de beehiiv debo usar? Repite la solicitud con su nombre entre comillas: " +
                     std::string(list) + "."
               : "Which beehiiv publication should I use? Repeat the migration request with its name in "
                 "quotes: " +
                     std::string(list) + ".";
}

} // namespace providers::migration
