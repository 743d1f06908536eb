/*
 * Lists Mailchimp's HTML user templates, reads one template or a draft campaign built from it, and
 * changes a single section in either. handle finds the account and its backup folder, then run
 * picks the action by the request's type. Both pushes take busy keys, read the remote state,
 * compare its fingerprint with the reviewed one, run check, write, and read back before they
 * answer. push_draft also keeps the campaign's old plain text in a file named after the campaign,
 * until that text is confirmed to be in place.
 */
#include "sections.h"

#include <system_error>

#include "cloud/connection_profiles.h"
#include "project/project.h"
#include "drafts/records.h"
#include "support/unicode.h"

namespace provider_drafts::mailchimp_sections {

namespace fs = std::filesystem;
using support::Json;

namespace {

// Names and values are measured in bytes, and each limit is itself still allowed: 2'097'152 is 2 *
// 1024 * 1024, so a section of exactly that size passes and one byte more is refused.
inline constexpr std::size_t SECTION_LIMIT = 200;
inline constexpr std::size_t NAME_LIMIT = 255;
inline constexpr std::size_t VALUE_LIMIT = 2'097'152;
// A backup holds one campaign's plain text; anything near this size is not one of ours.
inline constexpr std::uint64_t BACKUP_LIMIT = 64ull << 20;
inline constexpr std::string_view LIST_FIELDS =
    "total_items,templates.id,templates.name,templates.type,templates.content_type";

bool is_string(const Json &value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string &>() == expected;
}

// 3 gives 3 whether it is held as signed or unsigned; -1, 3.0 and the string "3" give none.
std::optional<std::uint64_t> unsigned_of(const Json &value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::uint64_t(value.get<std::int64_t>());
    return std::nullopt;
}

std::string template_path(std::uint64_t id) {
    return "/3.0/templates/" + std::to_string(id);
}
std::string campaign_path(std::string_view id) {
    return "/3.0/campaigns/" + std::string(id);
}

Json optional_json(const std::optional<std::string> &value) {
    return value ? Json(*value) : Json(nullptr);
}

// The stored plain text of a campaign before a section write, or none.
Result<std::optional<std::string>> load_backup(const fs::path &folder, std::string_view campaign) {
    auto path = folder / std::string(campaign);
    std::error_code error;
    // Only not_found means that there is no backup. symlink_status does not follow links, so a
    // link whose target is gone does not count as missing, and a status that fails for another
    // reason goes on to the read too.
    if (fs::symlink_status(path, error).type() == fs::file_type::not_found)
        return std::optional<std::string>();
    auto bytes = project::bounded_read(path, BACKUP_LIMIT);
    if (!bytes)
        return fail("storage_unavailable");
    auto value = support::parse_json(*bytes);
    // Content that is not a JSON string is an error and not an absent backup, since push_draft
    // would take absence as leave to write a new one over it.
    if (!value || !value->is_string())
        return fail("storage_unavailable");
    return std::optional<std::string>(value->get<std::string>());
}

Status save_backup(const fs::path &folder, std::string_view campaign, const std::string &plain_text) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error ||
        !project::atomic_write(folder / std::string(campaign), support::dump(Json(plain_text)), true))
        return fail("storage_unavailable");
    return {};
}

Status remove_backup(const fs::path &folder, std::string_view campaign) {
    std::error_code error;
    fs::remove(folder / std::string(campaign), error);
    if (error)
        return fail("storage_unavailable");
    return {};
}

// Holds the busy keys of one push; each is freed when the push ends.
struct Held {
    // The keys are optional because they are taken one after the other: push_draft must learn the
    // audience from a first read before it can start that key. If the second start fails, leaving
    // the function frees the first.
    std::optional<Operation> audience;
    std::optional<Operation> template_key;
};

std::string template_key(const Api &api, std::uint64_t id) {
    return api.account().id + ":template:" + std::to_string(id);
}

// Returns one page of up to 100 templates from offset on. total is handed on as Mailchimp reported
// it, while entries that fail the checks below are skipped, so items can hold fewer rows than
// total suggests.
Result<Json> list(const Api &api, std::uint32_t offset) {
    auto reply = LX_TRY(api.call("GET", "/3.0/templates",
                                 {{"type", "user"},
                                  {"content_type", "html"},
                                  {"count", "100"},
                                  {"offset", std::to_string(offset)},
                                  {"fields", std::string(LIST_FIELDS)}},
                                 std::nullopt));
    if (reply.status == 429)
        return fail("rate_limited");
    const auto &templates = member(reply.body, "templates");
    if (!templates.is_array())
        return fail("unexpected_response");
    Json items = Json::array();
    for (const auto &entry : templates) {
        auto id = unsigned_of(member(entry, "id"));
        const auto &name = member(entry, "name");
        if (is_string(member(entry, "type"), "user") && is_string(member(entry, "content_type"), "html") &&
            id && name.is_string())
            items.push_back(Json{{"id", *id}, {"name", name}});
    }
    return Json{{"items", std::move(items)}, {"total", member(reply.body, "total_items")}};
}

// The request carries the whole template HTML and, apart from it, the content expected in the
// reviewed section. The first goes out in the PATCH; the second is what the read-back is compared
// with. The current name is sent along unchanged.
Result<Json> push_template(const Api &api, const PushTemplate &request,
                           const std::function<Status()> &check) {
    if (request.html.empty() || request.html.size() > VALUE_LIMIT)
        return fail("source_mismatch");
    auto busy = LX_TRY(Operation::start(template_key(api, request.template_id)));
    auto before = LX_TRY(template_of(api, request.template_id));
    LX_TRY_VOID(check_section(before, request.reviewed, request.section, request.content));
    LX_TRY_VOID(check());
    auto written = api.body("PATCH", template_path(request.template_id),
                            Json{{"name", before.name}, {"html", request.html}});
    if (!written)
        return fail(write_error(written.error()));
    auto after = template_of(api, request.template_id);
    // The template may have changed by now, so a failed read is not passed on under its own code
    // but reported as an unverified write.
    if (!after)
        return fail("section_write_unverified");
    // Mailchimp may add line breaks around a section it stores; other sections must not move.
    bool same = after->sections.size() == before.sections.size();
    // Equal sizes plus every old name found again mean that the names are the same. If {a, b}
    // became {a, c}, the sizes match but b is missing. get_ref cannot throw here, since
    // template_of refuses a section that is not a string.
    for (auto it = before.sections.begin(); same && it != before.sections.end(); ++it) {
        if (!after->sections.contains(it.key())) {
            same = false;
        } else if (it.key() == request.section) {
            const auto &got = after->sections[it.key()].get_ref<const std::string &>();
            same = support::trim_unicode(got) == support::trim_unicode(request.content);
        } else {
            same = after->sections[it.key()] == it.value();
        }
    }
    if (!same)
        return fail("section_write_unverified");
    return Json(*after);
}

Result<Json> push_draft(const Api &api, const PushDraft &request, const fs::path &folder,
                        const std::function<Status()> &check) {
    auto campaign = LX_TRY(identifier(request.campaign));
    // This first read serves to learn the audience, which the busy key needs. Nothing is held yet,
    // so draft reads the campaign again once both keys are taken.
    auto read = LX_TRY(api.body("GET", campaign_path(campaign), std::nullopt));
    auto audience = LX_TRY(draft_audience(read, request.template_id));
    Held held;
    held.audience.emplace(LX_TRY(Operation::start(busy_key(api.account().id, audience))));
    held.template_key.emplace(LX_TRY(Operation::start(template_key(api, request.template_id))));

    auto base = LX_TRY(template_of(api, request.template_id));
    LX_TRY_VOID(check_section(base, request.reviewed_template, request.section, request.content));
    auto first = LX_TRY(draft(api, campaign, request.template_id));
    // The audience is compared too because the held key was built from the earlier read; a
    // campaign moved to another list in between would be written under the wrong key.
    if (first.fingerprint != request.reviewed || first.audience != audience)
        return fail("stale_draft");
    LX_TRY_VOID(check());
    auto backup = LX_TRY(load_backup(folder, campaign));
    // A backup still here comes from a push that did not finish. If the file says A and the
    // campaign now says B, going on would overwrite A and lose it, so the push stops, as it does
    // when the campaign has no plain text. When both say A it goes on.
    if (backup && first.plain_text != backup)
        return fail("section_recovery_required");
    // The plain text is on disk before the write that may replace it.
    if (first.plain_text)
        LX_TRY_VOID(save_backup(folder, campaign, *first.plain_text));

    auto reply = api.body("PUT", campaign_path(campaign) + "/content",
                          draft_payload(request.template_id, request.section, request.content));
    if (!reply)
        return fail(write_error(reply.error()));
    auto second = draft(api, campaign, request.template_id);
    if (!second)
        return fail("section_write_unverified");
    // With no plain text before, no backup was saved and there is nothing to put back, so plain
    // text that the write produced stays as it is.
    if (!first.plain_text)
        return Json(*second);
    if (second->plain_text == first.plain_text) {
        LX_TRY_VOID(remove_backup(folder, campaign));
        return Json(*second);
    }
    // The write changed the plain text: its reply must be what was read back, then the old plain
    // text goes back.
    const auto &plain = member(*reply, "plain_text");
    // If the read-back has no plain text, the reply must not carry one either. A mismatch can mean
    // that the campaign changed again after the write, and the old text is then not written over
    // it.
    bool consistent = is_string(member(*reply, "html"), second->html) &&
                      (second->plain_text ? is_string(plain, *second->plain_text) : !plain.is_string());
    if (!consistent)
        return fail("section_write_unverified");
    LX_TRY_VOID(check());
    // The section is already written at this point, so every failure here is unverified, even one
    // whose code write_error would hand on unchanged.
    if (!api.body("PUT", campaign_path(campaign) + "/content", Json{{"plain_text", *first.plain_text}}))
        return fail("section_write_unverified");
    auto third = draft(api, campaign, request.template_id);
    // Restoring the plain text must leave the HTML exactly as the section write made it; only then
    // is the backup removed. If that removal fails the push reports storage_unavailable, but a
    // leftover backup equal to the campaign's text does not block the next push.
    if (!third || third->html != second->html || third->plain_text != first.plain_text)
        return fail("section_write_unverified");
    LX_TRY_VOID(remove_backup(folder, campaign));
    return Json(*third);
}

} // namespace

void to_json(Json &out, const SectionTemplate &value) {
    out = Json::object();
    out["name"] = value.name;
    out["edited_at"] = value.edited_at;
    out["sections"] = value.sections;
    out["fingerprint"] = value.fingerprint;
}

void to_json(Json &out, const SectionDraft &value) {
    out = Json::object();
    out["name"] = value.name;
    out["html"] = value.html;
    out["audience"] = value.audience;
    out["plain_text"] = optional_json(value.plain_text);
    out["plain_text_backup"] = optional_json(value.plain_text_backup);
    out["fingerprint"] = value.fingerprint;
}

// Lets through only an active HTML user template that is not drag-and-drop. Both flags must be
// real booleans; another type is refused, not converted. An id that is no number also fails,
// because an empty optional never equals a value.
Result<SectionTemplate> template_of(const Api &api, std::uint64_t id) {
    auto path = template_path(id);
    auto reply = LX_TRY(api.body("GET", path, std::nullopt));
    const auto &drag = member(reply, "drag_and_drop");
    const auto &active = member(reply, "active");
    if (unsigned_of(member(reply, "id")) != id || !is_string(member(reply, "type"), "user") ||
        !is_string(member(reply, "content_type"), "html") || !drag.is_boolean() || drag.get<bool>() ||
        !active.is_boolean() || !active.get<bool>())
        return fail("unsupported_template");
    const auto &edited = member(reply, "date_edited");
    const auto &name = member(reply, "name");
    if (!edited.is_string() || edited.get_ref<const std::string &>().empty() || !name.is_string())
        return fail("unexpected_response");
    auto content = LX_TRY(api.body("GET", path + "/default-content", std::nullopt));
    const auto &sections = member(content, "sections");
    if (!sections.is_object() || sections.size() > SECTION_LIMIT)
        return fail("unsupported_section");
    for (auto it = sections.begin(); it != sections.end(); ++it)
        if (!it.value().is_string() || it.key().empty() || it.key().size() > NAME_LIMIT ||
            it.value().get_ref<const std::string &>().size() > VALUE_LIMIT)
            return fail("unsupported_section");
    SectionTemplate out;
    out.name = name.get<std::string>();
    out.edited_at = edited.get<std::string>();
    // Sorted keys make the digest independent of the order in which the reply lists the sections.
    // Name and folder are hashed as well, so renaming or moving the template makes an earlier
    // review stale.
    out.sections = support::sort_keys(sections);
    out.fingerprint = project::digest(
        support::dump(Json::array({id, out.name, member(reply, "folder_id"), out.edited_at, out.sections})));
    return out;
}

Result<std::string> draft_audience(const Json &campaign, std::uint64_t template_id) {
    if (!is_string(member(campaign, "type"), "regular") || !is_string(member(campaign, "status"), "save") ||
        !is_string(member(campaign, "content_type"), "template") ||
        unsigned_of(member(member(campaign, "settings"), "template_id")) != template_id)
        return fail("ineligible_section_draft");
    const auto &list = member(member(campaign, "recipients"), "list_id");
    if (!list.is_string())
        return fail("unexpected_response");
    return identifier(list.get_ref<const std::string &>());
}

Result<SectionDraft> draft(const Api &api, std::string_view campaign, std::uint64_t template_id) {
    auto id = LX_TRY(identifier(campaign));
    auto detail = LX_TRY(api.body("GET", campaign_path(id), std::nullopt));
    auto audience = LX_TRY(draft_audience(detail, template_id));
    auto content = LX_TRY(api.body("GET", campaign_path(id) + "/content", std::nullopt));
    const auto &html = member(content, "html");
    if (!html.is_string() || html.get_ref<const std::string &>().empty() ||
        html.get_ref<const std::string &>().size() > VALUE_LIMIT)
        return fail("ineligible_section_draft");
    const auto &title = member(member(detail, "settings"), "title");
    if (!title.is_string())
        return fail("unexpected_response");
    const auto &plain = member(content, "plain_text");
    SectionDraft out;
    out.name = title.get<std::string>();
    out.html = html.get<std::string>();
    out.audience = audience;
    if (plain.is_string())
        out.plain_text = plain.get<std::string>();
    // The digest covers the content and not just the ids, so an edit to the title, HTML or plain
    // text, or a change of audience, makes a review stale. plain_text_backup is left out, being
    // local state that run adds later.
    out.fingerprint =
        project::digest(support::dump(Json::array({id, template_id, audience, title, html, plain})));
    return out;
}

// The fingerprint is compared first, so a section that vanished from a changed template is
// reported as stale_template. A push cannot add a section, as the name must be among those read.
Status check_section(const SectionTemplate &value, std::string_view reviewed, std::string_view section,
                     std::string_view content) {
    if (reviewed != value.fingerprint)
        return fail("stale_template");
    if (!value.sections.contains(section) || content.size() > VALUE_LIMIT)
        return fail("unsupported_section");
    return {};
}

Json draft_payload(std::uint64_t template_id, std::string_view section, std::string_view content) {
    Json sections = Json::object();
    sections[std::string(section)] = std::string(content);
    return Json{{"template", Json{{"id", template_id}, {"sections", std::move(sections)}}}};
}

std::string write_error(std::string_view code) {
    if (code == "provider_timeout" || code == "unexpected_response" || code == "provider_unavailable")
        return "section_write_unverified";
    return std::string(code);
}

Result<Json> run(const Action &request, const Api &api, const fs::path &folder,
                 const std::function<Status()> &check) {
    if (const auto *list_request = std::get_if<List>(&request))
        return list(api, list_request->offset);
    if (const auto *read = std::get_if<mailchimp_sections::Template>(&request))
        return Json(LX_TRY(template_of(api, read->template_id)));
    if (const auto *read = std::get_if<mailchimp_sections::Draft>(&request)) {
        auto out = LX_TRY(draft(api, read->campaign, read->template_id));
        // draft has already passed the campaign id through identifier, so it serves as a file name
        // only after that check.
        auto backup = LX_TRY(load_backup(folder, read->campaign));
        if (backup && out.plain_text != backup)
            out.plain_text_backup = backup;
        return Json(out);
    }
    if (const auto *push = std::get_if<PushTemplate>(&request))
        return push_template(api, *push, check);
    return push_draft(api, std::get<PushDraft>(request), folder, check);
}

Result<Json> handle(std::string_view window, project::Workspace &workspace, std::string_view root,
                    const Action &request, const std::string &connection) {
    auto scope = LX_TRY(connection_profiles::Scope::current(window));
    auto drafts = LX_TRY(scope.app_directory()) / "provider-drafts";
    auto account = LX_TRY(provider_drafts::account(drafts, connection, "read"));
    if (account.provider.id() != "mailchimp")
        return fail("invalid_connection");
    auto api = LX_TRY(client(account));
    auto folder = drafts / "mailchimp-sections" / account.id;
    // root_for and account are called for their failures alone; their values are dropped. The
    // captures are references to locals of handle, so the lambda must not outlive this call.
    auto check = [&]() -> Status {
        LX_TRY_VOID(scope.ensure_current(window));
        LX_TRY(root_for(window, workspace, root));
        LX_TRY(provider_drafts::account(drafts, connection, "read"));
        return {};
    };
    auto answer = LX_TRY(run(request, api, folder, check));
    // The state may have changed while run was at work. A failure here replaces the answer, even
    // after a push that has written.
    LX_TRY_VOID(check());
    return answer;
}

} // namespace provider_drafts::mailchimp_sections
