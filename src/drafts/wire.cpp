/*
 * Maps a draft onto the HTTP interfaces of Inflection.io, Kit, beehiiv and Mailchimp. Each
 * provider has one DraftAdapter constant that joins its paths and field names with small functions
 * that build requests and parse replies. The free functions at the end reach it through
 * Provider::wire() and add what the providers share, such as recipient checks, page arithmetic and
 * sorted keys. Nothing here sends a request: replies come in as parsed JSON, and paths, query
 * pairs and bodies go out.
 */
#include "wire.h"

#include <array>
#include <charconv>

#include "support/unicode.h"

namespace provider_drafts::wire {

namespace {

using support::Json;

bool is_string(const Json &value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string &>() == expected;
}

// Non-blank, at most 255 bytes, no control character.
bool plain_field(std::string_view text) {
    return !support::trim_unicode(text).empty() && text.size() <= 255 && !has_control(text);
}

// Takes digits after at most one plus sign. "+12" gives 12; an empty text, "+", "-1" and "1.5"
// give none. from_chars reports a number too large for 64 bits, so 18446744073709551616 gives none
// as well and does not wrap.
std::optional<std::uint64_t> unsigned_64(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// ---- Inflection.io

Result<std::string> inflection_collection(std::string_view destination) {
    if (destination != "account")
        return fail("invalid_destination");
    return std::string("/v2/emails");
}

Probe inflection_probe(bool) {
    return {{{"pageNumber", "1"}, {"pageSize", "1"}, {"type", "advanced"}}, "/v2/emails", "data"};
}

Result<ParsedDraft> inflection_parse(std::string_view, const Json &detail, const Json &) {
    ParsedDraft out;
    out.root = member(detail, "data");
    out.name = member(out.root, "name");
    out.status = member(out.root, "status");
    out.html = member(out.root, "content");
    out.subject = member(out.root, "subject");
    return out;
}

Result<Json> inflection_create(std::string_view, const Metadata &metadata, const Content &content) {
    // The name needs three bytes after trimming: " ab " counts two and is refused. create_body has
    // already checked subject, name and preview, so only the sender fields and this stricter name
    // rule are left.
    if (support::trim_unicode(metadata.name).size() < 3 || !plain_field(metadata.sender) ||
        !address(metadata.from_email) || !address(metadata.reply_to))
        return fail("invalid_sender");
    Json body = Json::object();
    body["fromEmail"] = Json{{"email", metadata.from_email}, {"name", metadata.sender}};
    body["html"] = content.html;
    body["name"] = metadata.name;
    if (!metadata.preview.empty())
        body["preheader"] = metadata.preview;
    body["replyTo"] = metadata.reply_to;
    body["subject"] = metadata.subject;
    return body;
}

// ---- Kit

Result<std::string> kit_collection(std::string_view) {
    // The destination is a template and has no place in the path: kit_create puts its id in the
    // body, and the broadcasts of all templates share this collection.
    return std::string("/v4/broadcasts");
}

Probe kit_probe(bool template_picker) {
    if (template_picker)
        return {{{"per_page", "1"}}, "/v4/email_templates", "email_templates"};
    return {{{"per_page", "1"}, {"slim", "true"}}, "/v4/broadcasts", "broadcasts"};
}

Result<ParsedDraft> kit_parse(std::string_view destination, const Json &detail, const Json &) {
    ParsedDraft out;
    out.root = member(detail, "broadcast");
    // The template id may sit at the top level or inside email_template. A broadcast that gives
    // neither is accepted, as there is nothing to compare; template 7 against destination 8 is
    // refused.
    auto template_id = text(member(out.root, "email_template_id"));
    if (!template_id)
        template_id = text(member(member(out.root, "email_template"), "id"));
    if (template_id && *template_id != destination)
        return fail("wrong_destination");
    out.name = member(out.root, "subject");
    out.subject = member(out.root, "subject");
    out.status = member(out.root, "status");
    out.html = member(out.root, "content");
    const auto &is_public = member(out.root, "public");
    // Editable needs positive proof that the broadcast is private and unsent: public has to be the
    // boolean false, so a value of another type rules it out, and the send time, publish time and
    // A/B test have to be null.
    out.editable = is_string(out.status, "draft") && is_public.is_boolean() && !is_public.get<bool>() &&
                   member(out.root, "send_at").is_null() && member(out.root, "published_at").is_null() &&
                   member(out.root, "ab_test").is_null();
    return out;
}

Result<Json> kit_create(std::string_view destination, const Metadata &metadata, const Content &content) {
    auto template_id = unsigned_64(destination);
    if (!template_id)
        return fail("invalid_destination");
    Json body = Json::object();
    body["content"] = content.html;
    body["email_template_id"] = *template_id;
    if (!metadata.preview.empty())
        body["preview_text"] = metadata.preview;
    // These values make the new broadcast a private draft with no send time, and they are the ones
    // kit_parse asks for before it calls a broadcast editable.
    body["public"] = false;
    body["published_at"] = nullptr;
    body["send_at"] = nullptr;
    body["subject"] = metadata.subject;
    return body;
}

Result<Json> kit_update(const Content &content) {
    return Json{{"content", content.html}};
}

// ---- beehiiv

Result<std::string> beehiiv_collection(std::string_view destination) {
    if (!destination.starts_with("pub_"))
        return fail("invalid_destination");
    return "/v2/publications/" + std::string(destination) + "/posts";
}

Probe beehiiv_probe(bool) {
    return {{{"limit", "1"}}, "/v2/publications", "data"};
}

Result<ParsedDraft> beehiiv_parse(std::string_view, const Json &detail, const Json &) {
    ParsedDraft out;
    out.root = member(detail, "data");
    out.name = member(out.root, "title");
    out.status = member(out.root, "status");
    out.html = member(member(member(out.root, "content"), "free"), "email");
    // A top-level subject_line wins whenever the key exists, even with a null value;
    // email_settings is looked at only when the key is absent.
    if (out.root.is_object() && out.root.contains("subject_line")) {
        out.subject = out.root["subject_line"];
    } else {
        auto settings = member(out.root, "email_settings");
        if (settings.is_object() && settings.contains("email_subject_line"))
            out.subject = settings["email_subject_line"];
    }
    out.editable = out.testable = is_string(out.status, "draft");
    return out;
}

// Create and update share this. Absent CSS leaves the field out of the body, which differs from
// sending an empty string.
void head_css(Json &body, const Content &content) {
    if (content.head_css)
        body["header_custom_css"] = *content.head_css;
}

Result<Json> beehiiv_create(std::string_view, const Metadata &metadata, const Content &content) {
    Json body = Json::object();
    body["body_content"] = content.html;
    body["email_settings"] = Json{{"email_subject_line", metadata.subject}};
    head_css(body, content);
    body["status"] = "draft";
    body["title"] = metadata.name;
    return body;
}

Result<Json> beehiiv_update(const Content &content) {
    Json body = Json::object();
    body["body_content"] = content.html;
    body["content_merge_strategy"] = "replace";
    head_css(body, content);
    return body;
}

Json beehiiv_test(const std::vector<std::string> &recipients) {
    return Json{{"recipient_emails", recipients}};
}

Pairs beehiiv_latest(std::string_view) {
    return {{"status", "draft"}, {"order_by", "created"}, {"direction", "desc"}, {"limit", "1"}};
}

// ---- Mailchimp

Result<std::string> mailchimp_collection(std::string_view) {
    return std::string("/3.0/campaigns");
}

Probe mailchimp_probe(bool) {
    return {{{"count", "1"}, {"fields", "lists.id,total_items"}}, "/3.0/lists", "lists"};
}

// Two replies are combined: detail is the campaign itself, and content holds its HTML. The list id
// is compared first, so a campaign of another audience is refused before its other fields are
// used.
Result<ParsedDraft> mailchimp_parse(std::string_view destination, const Json &detail, const Json &content) {
    if (!is_string(member(member(detail, "recipients"), "list_id"), destination))
        return fail("wrong_destination");
    ParsedDraft out;
    out.root = detail;
    out.name = member(member(detail, "settings"), "title");
    out.status = member(detail, "status");
    out.html = member(content, "html");
    const auto &settings = member(detail, "settings");
    if (settings.is_object() && settings.contains("subject_line"))
        out.subject = settings["subject_line"];
    bool eligible = is_string(member(detail, "type"), "regular") && is_string(out.status, "save");
    const auto &kind = member(detail, "content_type");
    out.editable = out.testable = eligible && is_string(kind, "html");
    // awaiting_content takes more kinds than editable. For an unsent regular campaign, html sets
    // both; template, an empty string or a value that is no string sets only awaiting_content;
    // another string such as url sets neither.
    out.awaiting_content = eligible && (!kind.is_string() || is_string(kind, "") || is_string(kind, "html") ||
                                        is_string(kind, "template"));
    return out;
}

// The content parameter goes unused because Mailchimp takes campaign settings and HTML in separate
// requests; mailchimp_update builds the body of the second.
Result<Json> mailchimp_create(std::string_view destination, const Metadata &metadata, const Content &) {
    if (!plain_field(metadata.sender) || !address(metadata.reply_to))
        return fail("invalid_sender");
    Json settings = Json::object();
    settings["from_name"] = metadata.sender;
    settings["reply_to"] = metadata.reply_to;
    settings["subject_line"] = metadata.subject;
    settings["title"] = metadata.name;
    Json body = Json::object();
    body["recipients"] = Json{{"list_id", destination}};
    body["settings"] = std::move(settings);
    body["type"] = "regular";
    return body;
}

Result<Json> mailchimp_update(const Content &content) {
    return Json{{"html", content.html}};
}

Json mailchimp_test(const std::vector<std::string> &recipients) {
    return Json{{"send_type", "html"}, {"test_emails", recipients}};
}

Pairs mailchimp_latest(std::string_view destination) {
    return {{"type", "regular"},           {"status", "save"},   {"list_id", std::string(destination)},
            {"sort_field", "create_time"}, {"sort_dir", "DESC"}, {"count", "1"}};
}

// Asks beehiiv to include the email HTML that beehiiv_parse reads at content.free.email, so the
// two have to change together.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> BEEHIIV_DETAIL = {
    std::pair<std::string_view, std::string_view>{"expand[]", "free_email_content"}};

} // namespace

// C++20 requires designated initializers in the order in which the members are declared, so a new
// entry has to go in its matching place. No update, test or latest function is given here, and the
// payload and query functions below test for that.
const DraftAdapter INFLECTION{
    .provider = "inflection",
    .destinations = AccountDestination{},
    .update_method = "PATCH",
    .collection = inflection_collection,
    .probe = inflection_probe,
    .detail_query = {},
    .id_key = "templateId",
    .parse = inflection_parse,
    .latest_key = "",
    .draft_status = "",
    .create = inflection_create,
    .created_id = "/data/templateId",
    .requires_name = true,
    .exact_readback = true,
};

// The destinations are templates and not a Listed set, so destination_query and destination_page
// refuse Kit, and its pages go through kit_template_page. account_destination lets a broadcast be
// read without naming a template.
const DraftAdapter KIT{
    .provider = "kit",
    .destinations = Templates{"/v4/email_templates", "/v4/broadcasts", kit_template_page},
    .update_method = "PUT",
    .collection = kit_collection,
    .probe = kit_probe,
    .detail_query = {},
    .id_key = "id",
    .parse = kit_parse,
    .latest_key = "",
    .draft_status = "",
    .create = kit_create,
    .created_id = "/broadcast/id",
    .update = kit_update,
    .account_destination = true,
    .requires_name = false,
    .exact_readback = true,
};

const DraftAdapter BEEHIIV{
    .provider = "beehiiv",
    .destinations = Listed{Pages{"page", "total_pages"}, "/v2/publications", "data"},
    .update_method = "PATCH",
    .collection = beehiiv_collection,
    .probe = beehiiv_probe,
    .detail_query = BEEHIIV_DETAIL,
    .id_key = "id",
    .parse = beehiiv_parse,
    .latest_key = "data",
    .draft_status = "draft",
    .create = beehiiv_create,
    .created_id = "/data/id",
    .update = beehiiv_update,
    .test = beehiiv_test,
    .test_suffix = "/test_sends",
    .latest = beehiiv_latest,
    .permissions_path = "/v2/workspaces/permissions",
    .requires_name = true,
    .exact_readback = false,
};

// draft_status, mailchimp_parse and mailchimp_latest all use save, Mailchimp's word for an unsent
// draft, and must stay in step. The field list in Offset has to keep the id, name and total_items
// that destination_page reads.
const DraftAdapter MAILCHIMP{
    .provider = "mailchimp",
    .destinations = Listed{Offset{"lists.id,lists.name,total_items", "total_items"}, "/3.0/lists", "lists"},
    .update_method = "PUT",
    .collection = mailchimp_collection,
    .probe = mailchimp_probe,
    .detail_query = {},
    .id_key = "id",
    .parse = mailchimp_parse,
    .latest_key = "campaigns",
    .draft_status = "save",
    .create = mailchimp_create,
    .created_id = "/id",
    .update = mailchimp_update,
    .content_suffix = "/content",
    .test = mailchimp_test,
    .test_suffix = "/actions/test",
    .latest = mailchimp_latest,
    .requires_name = true,
    .exact_readback = true,
};

Result<Json> DraftAdapter::create_body(std::string_view destination, const Metadata &metadata,
                                       const Content &content) const {
    // The subject is required. A name is checked only if the adapter requires one, and a preview
    // only if it is not empty, so "" passes as a preview but " " does not.
    if (!plain_field(metadata.subject) || (requires_name && !plain_field(metadata.name)) ||
        (!metadata.preview.empty() && !plain_field(metadata.preview)))
        return fail("invalid_metadata");
    if (!create)
        return fail("operation_disabled");
    return support::sort_keys(LX_TRY(create(destination, metadata, content)));
}

// Destination and remote id each pass identifier before the path is put together. For Kit an empty
// destination becomes account, and remote 42 gives /v4/broadcasts/42; without account_destination
// the empty text goes to identifier as it is.
Result<std::string> DraftAdapter::detail_path(std::string_view destination, std::string_view remote) const {
    if (account_destination && destination.empty())
        destination = "account";
    LX_TRY(identifier(destination));
    auto path = LX_TRY(collection(destination));
    LX_TRY(identifier(remote));
    return path + "/" + std::string(remote);
}

Pairs DraftAdapter::detail_pairs() const {
    Pairs out;
    for (auto [key, value] : detail_query)
        out.emplace_back(key, value);
    return out;
}

bool kit_id(std::string_view text) {
    auto value = unsigned_64(text);
    return value && *value >= 1;
}

} // namespace provider_drafts::wire

namespace provider_drafts {

using support::Json;

// One malformed row refuses the whole page instead of being skipped, so a template cannot drop out
// of the list unnoticed.
Result<wire::TemplatePage> kit_template_page(const Json &reply) {
    auto unexpected = [] { return fail("unexpected_response"); };
    // The conditional yields a temporary copy, and binding it to a const reference keeps that copy
    // alive to the end of the scope. The same holds for pagination, has_next and cursor below.
    const auto &list =
        reply.is_object() && reply.contains("email_templates") ? reply["email_templates"] : Json();
    if (!list.is_array())
        return unexpected();
    wire::TemplatePage out;
    for (const auto &entry : list) {
        if (!entry.is_object())
            return unexpected();
        auto id = text(entry.contains("id") ? entry["id"] : Json());
        if (!id || !wire::kit_id(*id))
            return unexpected();
        auto name = entry.contains("name") ? entry["name"] : Json();
        if (!name.is_string())
            return unexpected();
        auto row = wire::DestinationRow{*id, name.get<std::string>()};
        if (auto category = entry.contains("category") ? entry["category"] : Json();
            category.is_string() && !category.get_ref<const std::string &>().empty())
            row.name += " \u00b7 " + category.get<std::string>();
        out.rows.push_back(std::move(row));
    }
    const auto &pagination = reply.contains("pagination") ? reply["pagination"] : Json();
    const auto &has_next =
        pagination.is_object() && pagination.contains("has_next_page") ? pagination["has_next_page"] : Json();
    if (!has_next.is_boolean())
        return unexpected();
    // A further page must come with a cursor of 1 to 2048 bytes. On the last page the cursor is
    // not looked at and out.next is not assigned.
    if (has_next.get<bool>()) {
        const auto &cursor = pagination.contains("end_cursor") ? pagination["end_cursor"] : Json();
        if (!cursor.is_string() || cursor.get_ref<const std::string &>().empty() ||
            cursor.get_ref<const std::string &>().size() > 2048)
            return unexpected();
        out.next = cursor.get<std::string>();
    }
    return out;
}

namespace {

// A non-negative integer count; null and absent are none; anything else is refused.
Result<std::optional<std::uint64_t>> count_at(const Json &reply, std::string_view key) {
    if (!reply.contains(key) || reply[std::string(key)].is_null())
        return std::optional<std::uint64_t>();
    const auto &v = reply[std::string(key)];
    if (v.is_number_unsigned())
        return std::optional<std::uint64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return std::optional<std::uint64_t>(std::uint64_t(v.get<std::int64_t>()));
    return fail("unexpected_response");
}

} // namespace

// Pages count from 1, so page 1 gives offset 0 and page 3 gives 200. Widening to 64 bits comes
// before the multiplication because page 50000000 gives 4999999900, more than 32 bits can hold.
Result<wire::Pairs> destination_query(const Provider &provider, std::uint32_t page) {
    const auto *listed = std::get_if<wire::Listed>(&provider.wire().destinations);
    if (!listed)
        return fail("operation_disabled");
    if (const auto *offset = std::get_if<wire::Offset>(&listed->paging))
        return wire::Pairs{{"count", "100"},
                           {"offset", std::to_string((std::uint64_t(page) - 1) * 100)},
                           {"fields", std::string(offset->fields)}};
    return wire::Pairs{{"limit", "100"}, {"page", std::to_string(page)}};
}

// Turns one reply into rows and decides whether another page follows. The reply must fit what
// destination_query asked for: at most 100 rows and, where a page number is given, the one
// requested.
Result<DestinationPage> destination_page(const Provider &provider, std::uint32_t page, const Json &reply) {
    const auto *listed = std::get_if<wire::Listed>(&provider.wire().destinations);
    if (!listed)
        return fail("operation_disabled");
    auto unexpected = [] { return fail("unexpected_response"); };
    if (!reply.is_object())
        return unexpected();
    auto list_key = std::string(listed->list_key);
    if (!reply.contains(list_key) || !reply[list_key].is_array() || reply[list_key].size() > 100)
        return unexpected();
    const auto &list = reply[list_key];
    DestinationPage out;
    if (const auto *pages = std::get_if<wire::Pages>(&listed->paging)) {
        auto number = LX_TRY(count_at(reply, pages->page_key));
        if (number && *number != page)
            return unexpected();
        auto total = LX_TRY(count_at(reply, pages->total_key));
        // Without a total, a full page is the sole hint of more: 100 rows set more, 99 do not. A
        // listing of exactly 100 rows therefore leads to one further, empty page.
        if (!total) {
            out.more = list.size() == 100;
        } else if (page < *total) {
            if (list.empty())
                return unexpected();
            out.more = true;
        } else if (page > *total && !(page == 1 && list.empty())) {
            // The condition lets page 1 with no rows through, since a listing with nothing in it
            // can report a total of 0.
            return unexpected();
        }
    } else {
        const auto &offset = std::get<wire::Offset>(listed->paging);
        // Here the total counts rows, not pages. With a total of 250, page 2 with 100 rows reaches
        // 200, so more follows; page 3 with 50 rows reaches 250 and ends the listing.
        auto total = LX_TRY(count_at(reply, offset.total_key));
        if (!total) {
            out.more = list.size() == 100;
        } else if ((std::uint64_t(page) - 1) * 100 + list.size() < *total) {
            if (list.empty())
                return unexpected();
            out.more = true;
        }
    }
    for (const auto &entry : list) {
        auto id = text(entry.is_object() && entry.contains("id") ? entry["id"] : Json());
        if (!id || !identifier(*id))
            return unexpected();
        // A row without a usable name is kept and shown under its id, while a bad id refuses the
        // whole page.
        auto name = entry.is_object() && entry.contains("name") ? text(entry["name"]) : std::nullopt;
        bool blank = !name || support::trim_unicode(*name).empty();
        out.rows.push_back({*id, blank ? *id : *name});
    }
    return out;
}

Result<Json> create_payload(const Provider &provider, std::string_view destination, const Metadata &metadata,
                            const Content &content) {
    return provider.wire().create_body(destination, metadata, content);
}

Result<Json> update_payload(const Provider &provider, const Content &content) {
    if (!provider.wire().update)
        return fail("operation_disabled");
    return support::sort_keys(LX_TRY(provider.wire().update(content)));
}

Result<Json> test_payload(const Provider &provider, const std::vector<std::string> &recipients) {
    // One to five recipients are allowed, and one bad address refuses them all. This comes before
    // the look at the adapter, so a bad list gives invalid_recipients even where tests are
    // disabled.
    if (recipients.empty() || recipients.size() > 5)
        return fail("invalid_recipients");
    for (const auto &recipient : recipients)
        if (!address(recipient))
            return fail("invalid_recipients");
    if (!provider.wire().test)
        return fail("operation_disabled");
    return support::sort_keys(provider.wire().test(recipients));
}

Result<wire::LatestRequest> latest_query(const Provider &provider, std::string_view destination) {
    // The destination is judged before the adapter, so a bad one is reported as such even if the
    // provider has no latest function.
    LX_TRY(identifier(destination));
    auto path = LX_TRY(provider.wire().collection(destination));
    if (!provider.wire().latest)
        return fail("operation_disabled");
    return wire::LatestRequest{std::move(path), provider.wire().latest(destination),
                               std::string(provider.wire().latest_key)};
}

std::string read_operation(const Provider &provider, std::string_view destination) {
    // This condition has to agree with the one in detail_path, which turns an empty destination
    // into account for the same adapters.
    return provider.wire().account_destination && destination.empty() ? "browseSaved" : "read";
}

wire::Probe connection_probe(const Provider &provider, bool template_picker) {
    return provider.wire().probe(template_picker);
}

} // namespace provider_drafts
