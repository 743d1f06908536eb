/*
 * Describes five template backends as constant records and holds the shared code that reads
 * replies through them. A caller builds a list request with query, passes the reply to page, and
 * sends the cursor it gets back into the next query until none is returned. A detail reply goes to
 * snapshot, which finds the template object, reads it with the same resource function as list
 * rows, and adds the HTML, the offered action and a fingerprint. Differences between backends sit
 * in JSON pointers, flags and small hook functions, and a hook left null means the record does not
 * offer that operation.
 */
#include "wire.h"

#include <limits>

#include "providers/adapters.h"
#include "drafts/drafts.h"
#include "templates/preview.h"
#include "support/decimal.h"
#include "support/digest.h"
#include "support/json_pointer.h"
#include "support/url.h"

namespace providers::wire {

namespace {

using support::Json;

// Must agree with the "50" written as text in query: next works out page ends from this number, so
// changing only one of them would skip rows, repeat them or stop early.
constexpr std::uint64_t PAGE_SIZE = 50;

// A static value, so that member can return a reference that stays valid. Nested lookups then need
// no check at each level, since a missing step yields null and the next lookup on null yields null
// again.
const Json &null_json() {
    static const Json null;
    return null;
}

// A member of an object, or null when the value is no object or lacks it.
const Json &member(const Json &value, std::string_view name) {
    if (!value.is_object())
        return null_json();
    auto found = value.find(name);
    return found == value.end() ? null_json() : *found;
}

// Accepts a count whether it is stored as signed or unsigned. Negative numbers, fractions and
// numbers written as strings give nothing, which the paging code treats as the end of the list.
std::optional<std::uint64_t> unsigned_integer(const Json &value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::uint64_t(value.get<std::int64_t>());
    return std::nullopt;
}

// A cursor of the numeric paging kinds: decimal, 64 bits, an optional leading "+".
std::optional<std::uint64_t> decimal(std::string_view text) {
    return support::read_u64(text);
}

bool string_equal(const Json &value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string &>() == text;
}

// A JSON object built here holds its members in byte order of their names at every depth, so its
// text (and any digest of it) does not depend on the order the members were written in.
Json sorted(Json value) {
    return support::sort_keys(value);
}

// Takes only the cursor value out of the reply's link; query then puts it into a fresh request, so
// the link itself is not followed. The link must be https and name the expected host and the list
// path, otherwise paging ends. If the cursor name occurs twice, the first one wins.
std::optional<std::string> next_link(const Json &reply, const Paging &paging, std::string_view list_path) {
    const Json &link = member(member(reply, "links"), "next");
    if (!link.is_string() || !paging.host)
        return std::nullopt;
    auto url = support::url::parse(link.get_ref<const std::string &>());
    if (!url || url->scheme != "https" || !url->host || url->host->serialize() != paging.host() ||
        url->pathname() != list_path || !url->query)
        return std::nullopt;
    for (auto &[name, value] : support::url::parse_form(*url->query))
        if (name == "page[cursor]")
            return value;
    return std::nullopt;
}

std::string klaviyo_host() {
    return provider_adapters::hosts().klaviyo;
}

// Hooks of the five records.

Json customer_io_update(std::string_view, std::string_view html) {
    return sorted({{"content", {{"html", html}}}});
}
Json brevo_update(std::string_view, std::string_view html) {
    return sorted({{"htmlContent", html}});
}
Json resend_update(std::string_view, std::string_view html) {
    return sorted({{"html", html}});
}
// The only update hook that uses the id: this body must name the template it changes, while the
// others send just the HTML.
Json klaviyo_update(std::string_view id, std::string_view html) {
    return sorted({{"data", {{"type", "template"}, {"id", id}, {"attributes", {{"html", html}}}}}});
}

bool always(const Json &, const Resource &) {
    return true;
}
bool never(const Json &, const Resource &) {
    return false;
}
// Editable when the reply says outright that no unpublished versions exist, or when the status is
// "draft". A missing flag is not read as false: a template with status "published" and no flag is
// not editable.
bool resend_editable(const Json &object, const Resource &resource) {
    const Json &unpublished = member(object, "has_unpublished_versions");
    if (unpublished.is_boolean() && !unpublished.get<bool>())
        return true;
    return resource.status == "draft";
}
// Relies on kind holding the row's editor_type, which resource fills in only because the KLAVIYO
// record sets no kind_label. Giving that record a label would make its templates uneditable.
bool klaviyo_editable(const Json &, const Resource &resource) {
    return resource.kind == "CODE";
}

std::optional<std::string> no_rendered_html(const Json &, std::string_view) {
    return std::nullopt;
}
// The reply must name the template that was asked for, so HTML belonging to another id is dropped.
// An empty HTML string still counts as a rendering; a value that is not a string does not.
std::optional<std::string> customer_io_rendered(const Json &reply, std::string_view id) {
    if (!string_equal(member(reply, "node_id"), id))
        return std::nullopt;
    const Json &html = member(reply, "html");
    return html.is_string() ? std::optional(html.get<std::string>()) : std::nullopt;
}
std::optional<std::string> klaviyo_rendered(const Json &reply, std::string_view id) {
    const Json &data = member(reply, "data");
    if (!string_equal(member(data, "id"), id))
        return std::nullopt;
    const Json &html = member(member(data, "attributes"), "html");
    return html.is_string() ? std::optional(html.get<std::string>()) : std::nullopt;
}

bool accepted_always(const Json &, std::string_view) {
    return true;
}
// Needs both a literal true and the matching id; a reply with "accepted" as the string "true" is
// refused.
bool customer_io_accepted(const Json &reply, std::string_view id) {
    const Json &accepted = member(reply, "accepted");
    return accepted.is_boolean() && accepted.get<bool>() && string_equal(member(reply, "node_id"), id);
}

// A missing plain text is sent as an empty string here, whereas resend_create leaves the member
// out.
Json customer_io_create(const templates::Metadata &metadata, std::string_view html,
                        std::optional<std::string_view> text, const std::set<std::string> &) {
    return sorted(
        {{"name", metadata.name},
         {"is_template", true},
         {"content", {{"subject", metadata.subject}, {"html", html}, {"text", text.value_or("")}}}});
}
Json brevo_create(const templates::Metadata &metadata, std::string_view html, std::optional<std::string_view>,
                  const std::set<std::string> &) {
    Json body = {{"templateName", metadata.name},
                 {"subject", metadata.subject},
                 {"htmlContent", html},
                 {"isActive", false}};
    // Without a sender the member is left out altogether, not sent as null.
    if (metadata.sender)
        body["sender"] = {{"id", *metadata.sender}};
    return sorted(std::move(body));
}
// Declares each variable name with type "string". With no variables the body still carries an
// empty array.
Json resend_create(const templates::Metadata &metadata, std::string_view html,
                   std::optional<std::string_view> text, const std::set<std::string> &variables) {
    Json list = Json::array();
    for (const auto &name : variables) // a std::set: byte order of the names
        list.push_back({{"key", name}, {"type", "string"}});
    Json body = {{"name", metadata.name}, {"subject", metadata.subject}, {"html", html}, {"variables", list}};
    if (text)
        body["text"] = *text;
    return sorted(std::move(body));
}
// Creates with editor_type "CODE", the same value klaviyo_editable asks for before an update is
// offered.
Json klaviyo_create(const templates::Metadata &metadata, std::string_view html,
                    std::optional<std::string_view>, const std::set<std::string> &) {
    return sorted({{"data",
                    {{"type", "template"},
                     {"attributes", {{"name", metadata.name}, {"editor_type", "CODE"}, {"html", html}}}}}});
}

Request customer_io_render(std::string_view detail_path, std::string_view) {
    return {std::string(detail_path) + "/render", "GET", std::nullopt};
}
// Unlike customer_io_render, this posts to one fixed path and names the template in the body, so
// the detail path is unused. The context is an empty object: no values are supplied for the
// template's variables.
Request klaviyo_render(std::string_view, std::string_view id) {
    return {"/api/template-render", "POST",
            sorted({{"data",
                     {{"type", "template"}, {"id", id}, {"attributes", {{"context", Json::object()}}}}}})};
}

Request customer_io_test(std::string_view detail_path, const std::vector<std::string> &recipients) {
    return {std::string(detail_path) + "/test_send", "POST",
            sorted({{"to", recipients}, {"prepend_test", true}})};
}
Request brevo_test(std::string_view detail_path, const std::vector<std::string> &recipients) {
    return {std::string(detail_path) + "/sendTest", "POST", sorted({{"emailTo", recipients}})};
}

} // namespace

// html_pointer starts at the template object, because snapshot has already stepped into "/email".
// subject_pointer spells that step out and so starts at the whole reply.
const TemplateAdapter CUSTOMER_IO{
    .paging = {Paging::Kind::PageNumber},
    .update_method = "PUT",
    .update_action = "draft",
    .update_body = customer_io_update,
    .list_path = "/v1/design_studio/emails",
    .list_key = "emails",
    .detail_prefix = "/email",
    .attributes_prefix = "",
    .html_pointer = "/content/html",
    .editable = always,
    .rendered_html = customer_io_rendered,
    .test_accepted = customer_io_accepted,
    .kind_label = "Design Studio",
    .subject_pointer = "/email/content/subject",
    .create_body = customer_io_create,
    .render_request = customer_io_render,
    .test_request = customer_io_test,
    .previews = true,
};

// A read-only record: with no update method, update answers "operation_disabled", and the create,
// render and test hooks stay null, so a caller must check them before calling.
const TemplateAdapter HELO{
    .paging = {Paging::Kind::OffsetTotalCount},
    .list_path = "/templates",
    .list_key = "results",
    .detail_prefix = "",
    .attributes_prefix = "",
    .html_pointer = "/html",
    .editable = never,
    .rendered_html = no_rendered_html,
    .test_accepted = accepted_always,
    .kind_label = "Template",
};

// Because editable is never, snapshot offers no action for this record, although update can still
// build its request. Rows come from brevo_template_rows, not from list_key, when brevo_rows is
// set.
const TemplateAdapter BREVO{
    .paging = {Paging::Kind::OffsetCount},
    .update_method = "PUT",
    .update_action = "update",
    .update_body = brevo_update,
    .list_path = "/v3/smtp/templates",
    .list_key = "templates",
    .detail_prefix = "",
    .attributes_prefix = "",
    .html_pointer = "/htmlContent",
    .editable = never,
    .rendered_html = no_rendered_html,
    .test_accepted = accepted_always,
    .kind_label = "Transactional",
    .subject_pointer = "/subject",
    .create_body = brevo_create,
    .test_request = brevo_test,
    .brevo_rows = true,
    .editor_lookup = true,
    .previews = true,
};

// with_variables makes snapshot copy the template's declared variables, the counterpart of the
// list that resend_create sends.
const TemplateAdapter RESEND{
    .paging = {Paging::Kind::After},
    .update_method = "PATCH",
    .update_action = "draft",
    .update_body = resend_update,
    .list_path = "/templates",
    .list_key = "data",
    .detail_prefix = "",
    .attributes_prefix = "",
    .html_pointer = "/html",
    .editable = resend_editable,
    .rendered_html = no_rendered_html,
    .test_accepted = accepted_always,
    .kind_label = "Template",
    .subject_pointer = "/subject",
    .create_body = resend_create,
    .previews = true,
    .with_variables = true,
};

// Name, status and editor type sit one level down, under "/attributes". html_pointer repeats that
// step because it is resolved from the template object and not from the attributes.
const TemplateAdapter KLAVIYO{
    .paging = {Paging::Kind::NextLink, klaviyo_host},
    .update_method = "PATCH",
    .update_action = "update",
    .update_body = klaviyo_update,
    .list_path = "/api/templates",
    .list_key = "data",
    .detail_prefix = "/data",
    .attributes_prefix = "/attributes",
    .html_pointer = "/attributes/html",
    .editable = klaviyo_editable,
    .rendered_html = klaviyo_rendered,
    .test_accepted = accepted_always,
    .create_body = klaviyo_create,
    .render_request = klaviyo_render,
    .previews = true,
    .with_preview_fingerprint = true,
};

// Without a cursor this asks for the first page, which is "1" for page numbers and "0" for
// offsets. The link kind sends no limit, so the page size there is the provider's choice.
Query TemplateAdapter::query(Paging::Kind paging, const std::optional<std::string> &cursor) {
    switch (paging) {
    case Paging::Kind::NextLink:
        return cursor ? Query{{"page[cursor]", *cursor}} : Query{};
    case Paging::Kind::PageNumber:
        return {{"page", cursor.value_or("1")}, {"limit", "50"}};
    case Paging::Kind::OffsetTotalCount:
    case Paging::Kind::OffsetCount:
        return {{"offset", cursor.value_or("0")}, {"limit", "50"}};
    case Paging::Kind::After:
        if (cursor)
            return {{"limit", "50"}, {"after", *cursor}};
        return {{"limit", "50"}};
    }
    return {};
}

// Returns the cursor for the following page, or nothing at the end of the list. A reply lacking
// the expected members also ends paging instead of raising an error, so a malformed total shortens
// the list silently.
std::optional<std::string> TemplateAdapter::next(const Json &reply,
                                                 const std::optional<std::string> &cursor) const {
    // Stays empty for the two kinds whose cursors are opaque text. For the numeric kinds, a cursor
    // that does not parse leaves it empty too, and then no next page is given.
    std::optional<std::uint64_t> at;
    if (paging.kind == Paging::Kind::PageNumber)
        at = decimal(cursor.value_or("1"));
    else if (paging.kind == Paging::Kind::OffsetTotalCount || paging.kind == Paging::Kind::OffsetCount)
        at = decimal(cursor.value_or("0"));
    std::optional<std::string> out;
    switch (paging.kind) {
    case Paging::Kind::NextLink:
        out = next_link(reply, paging, list_path);
        break;
    case Paging::Kind::PageNumber: {
        auto total = unsigned_integer(member(member(reply, "pagination"), "total"));
        // The division keeps the multiplication below from wrapping around. With a total of 120,
        // page 2 covers 100 rows and leads to "3"; page 3 covers 150 and ends the list.
        if (at && total && *at <= std::numeric_limits<std::uint64_t>::max() / PAGE_SIZE &&
            *at * PAGE_SIZE < *total)
            out = std::to_string(*at + 1);
        break;
    }
    case Paging::Kind::OffsetTotalCount: {
        const Json &rows = member(reply, list_key);
        auto total = unsigned_integer(member(reply, "totalCount"));
        if (!at || !rows.is_array() || !total ||
            rows.size() > std::numeric_limits<std::uint64_t>::max() - *at)
            break;
        // Advances by the rows actually received, so a short page skips nothing: offset 50 with 30
        // rows and a total of 100 continues at "80". An empty page leaves the end equal to the
        // start, and the test below stops there.
        std::uint64_t end = *at + rows.size();
        if (*at < end && end < *total)
            out = std::to_string(end);
        break;
    }
    case Paging::Kind::OffsetCount: {
        auto count = unsigned_integer(member(reply, "count"));
        // Advances by the full page size whatever number of rows came back. From offset 50, a
        // count of 101 gives "100", while a count of 100 ends the list. The first comparison
        // guards the addition against overflow.
        if (at && count && *at <= std::numeric_limits<std::uint64_t>::max() - PAGE_SIZE &&
            *at + PAGE_SIZE < *count)
            out = std::to_string(*at + PAGE_SIZE);
        break;
    }
    case Paging::Kind::After: {
        const Json &has_more = member(reply, "has_more");
        const Json &rows = member(reply, list_key);
        // The cursor is the id of the last row, so an empty page ends the list even if has_more is
        // true.
        if (has_more.is_boolean() && has_more.get<bool>() && rows.is_array() && !rows.empty())
            out = provider_drafts::text(member(rows.back(), "id"));
        break;
    }
    }
    // A provider that answers with the cursor it was sent would page forever.
    if (out && cursor && *out == *cursor)
        return std::nullopt;
    return out;
}

// A list that is not an array is an error, unlike an empty array, which is a valid page with no
// rows.
Result<std::vector<Json>> TemplateAdapter::list_rows(const Json &reply) const {
    if (brevo_rows)
        return brevo_template_rows(reply);
    const Json &rows = member(reply, list_key);
    if (!rows.is_array())
        return fail("Provider returned an unexpected template list");
    return std::vector<Json>(rows.begin(), rows.end());
}

// Serves both list rows and the detail object. The id is the only required member: without it page
// drops the row, while snapshot fails.
std::optional<Resource> TemplateAdapter::resource(const Json &row) const {
    auto id = provider_drafts::text(member(row, "id"));
    if (!id)
        return std::nullopt;
    // If the attributes are missing, the lookups below run on null, so the name falls back to the
    // id and the status stays unset.
    const Json *found = support::find_pointer(row, attributes_prefix);
    const Json &attributes = found ? *found : null_json();
    Resource out;
    out.id = *id;
    out.name = provider_drafts::text(member(attributes, "name")).value_or(*id);
    if (kind_label)
        out.kind = *kind_label;
    else
        out.kind = provider_drafts::text(member(attributes, "editor_type")).value_or("");
    out.status = provider_drafts::text(member(attributes, "status"));
    // Only without a status text does the boolean isActive stand in, giving "active" or
    // "inactive".
    if (!out.status) {
        const Json &active = member(attributes, "isActive");
        if (active.is_boolean())
            out.status = active.get<bool>() ? "active" : "inactive";
    }
    return out;
}

Result<Page> TemplateAdapter::page(const Json &reply, const std::optional<std::string> &cursor) const {
    Page out;
    for (const Json &row : LX_TRY(list_rows(reply)))
        if (auto found = resource(row))
            out.resources.push_back(std::move(*found));
    // Worked out from the raw reply, not from the resources kept, so rows dropped for lacking an
    // id still count towards the offset.
    out.next = next(reply, cursor);
    return out;
}

// Missing HTML does not fail the snapshot; it only leaves html unset. A missing template object
// does fail it, because null has no id.
Result<Snapshot> TemplateAdapter::snapshot(const Json &reply) const {
    const Json *found = support::find_pointer(reply, detail_prefix);
    const Json &object = found ? *found : null_json();
    auto head = resource(object);
    if (!head)
        return fail("Provider returned an unexpected resource");
    Snapshot out;
    out.resource = std::move(*head);
    if (const Json *html = support::find_pointer(object, html_pointer); html && html->is_string())
        out.html = html->get<std::string>();
    // Needs the resource filled in first, since some editable hooks judge by its kind or status.
    // Without HTML no action is offered, even for an editable template.
    if (out.html && update_method && update_action && editable && editable(object, out.resource))
        out.actions.emplace_back(*update_action);
    // Covers the whole template object, so a changed name alters it as much as changed HTML.
    // Sorting the keys first keeps a reply with reordered members from looking like a change.
    // Anything outside detail_prefix has no effect.
    out.fingerprint = support::sha256_hex(support::dump(support::sort_keys(object)));
    if (with_preview_fingerprint)
        out.preview_fingerprint = preview::fingerprint(object);
    const Json &variables = member(object, "variables");
    if (with_variables && variables.is_array())
        out.variables.assign(variables.begin(), variables.end());
    const Json &linked = member(object, "is_linked");
    out.linked = linked.is_boolean() && linked.get<bool>();
    const Json &languages = member(object, "available_languages");
    // A single language does not count: the list needs at least two entries.
    out.multiple_languages = languages.is_array() && languages.size() > 1;
    const Json &unpublished = member(object, "has_unpublished_versions");
    // Set only from a real boolean, so a reply without the flag leaves the field at its default.
    if (unpublished.is_boolean())
        out.unpublished = unpublished.get<bool>();
    return out;
}

// Does not consult editable, because it has no template object to judge. Whether the update should
// be offered is answered by the actions in a snapshot.
Result<Update> TemplateAdapter::update(std::string_view id, std::string_view html) const {
    if (!update_method || !update_body)
        return fail("operation_disabled");
    return Update{std::string(*update_method), std::string(update_action.value_or("")),
                  update_body(id, html)};
}

} // namespace providers::wire
