// The migration run: the whole source listing first, then one template at a time fetched, kept in
// the archive, converted and created at the destination. A receipt on disk before every create
// makes a repeated run skip what was saved and report, never resend, what may have been.
#include <algorithm>
#include <set>
#include <span>

#include "project/project.h"
#include "templates/migration.h"
#include "providers/adapters.h"
#include "drafts/drafts.h"
#include "templates/templates.h"
#include "providers/wire.h"
#include "support/digest.h"
#include "support/json_pointer.h"
#include "support/unicode.h"

namespace providers::migration {

namespace fs = std::filesystem;
using support::Json;

namespace {

// The receipt written just before a create. `go()` treats every parsed receipt whose state is not
// "saved" as an upload with an unknown outcome.
constexpr std::string_view UPLOADING = "{\"state\":\"uploading\"}\n";
constexpr std::uint64_t RECEIPT_LIMIT = 65'536;
// Codes after which `go()` leaves its loop, because the following templates would meet the same
// obstacle. Other codes mark one template and the run goes on.
constexpr std::string_view STOP_CODES[] = {
    "rate_limited",        "migration_limit",      "provider_timeout",         "provider_permission",
    "storage_unavailable", "provider_unavailable", "lanternix_profile_changed"};
// Codes by which the provider answered and declined, so nothing was created and the receipt can
// go. Time-outs and "provider_unavailable" must stay out: a template may exist after them, and
// removing the receipt would let the next run create it twice.
constexpr std::string_view REFUSALS[] = {"provider_permission", "provider_rejected", "rate_limited"};
// Variable names `create_payload()` refuses for a Resend destination. The comparison is
// case-sensitive.
constexpr std::string_view RESEND_RESERVED[] = {
    "this", "EMAIL", "contact", "LAST_NAME", "FIRST_NAME", "UNSUBSCRIBE_URL", "RESEND_UNSUBSCRIBE_URL"};

bool one_of(std::string_view code, std::span<const std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

using provider_drafts::member;

// A missing path gives a shared null instead of an error, so callers can test the type directly.
// Otherwise the reference points into `value` and lives only as long as it does.
const Json &at_pointer(const Json &value, std::string_view pointer) {
    static const Json null;
    const Json *found = support::find_pointer(value, pointer);
    return found ? *found : null;
}

std::optional<std::string> string_of(const Json &value) {
    if (value.is_string())
        return value.get<std::string>();
    return std::nullopt;
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// bytes C3 A9: the first counts, the second does not, so the result is 1.
std::size_t characters(std::string_view text) {
    return std::size_t(std::count_if(text.begin(), text.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

bool blank(std::string_view text) {
    return support::trim_unicode(text).empty();
}

// The object a detail or create reply holds the template in.
const Json &template_object(std::string_view provider, const Json &reply) {
    // The caller gets a reference into `reply` and must keep that alive. An unknown provider
    // yields null, in which no id is found.
    if (provider == "mailchimp")
        return reply;
    if (provider == "beehiiv")
        return member(reply, "data");
    auto adapter = provider_adapters::template_adapter(provider);
    if (!adapter) {
        static const Json null;
        return null;
    }
    return at_pointer(reply, (*adapter)->detail_prefix);
}

// Pretty JSON with its final line feed; text that cannot be written as UTF-8 JSON cannot be kept.
Result<std::string> pretty(const Json &value) {
    try {
        return project::final_newline(value.dump(2));
    } catch (const std::exception &) {
        return fail("storage_unavailable");
    }
}

Status write_json(const fs::path &path, const Json &value) {
    auto text = LX_TRY(pretty(value));
    return project::atomic_write(path, text, true);
}

// An existing folder is accepted, which a repeated run depends on.
Status make_folder(const fs::path &path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error || !fs::is_directory(path, error))
        return fail("storage_unavailable");
    return {};
}

// Removing a receipt that is not there counts as success; only a real file system error fails.
Status remove_receipt(const fs::path &path) {
    std::error_code error;
    fs::remove(path, error);
    if (error)
        return fail("storage_unavailable");
    return {};
}

// Replaces the uploading receipt. Once this state is on disk, later runs count the template as
// already copied and do not contact the provider about it.
Status save_receipt(const fs::path &path, std::string_view remote, std::string_view source) {
    std::string text;
    try {
        text = Json{{"remote", remote}, {"source", source}, {"state", "saved"}}.dump();
    } catch (const std::exception &) {
        return fail("storage_unavailable");
    }
    return project::atomic_write(path, project::final_newline(std::move(text)), true);
}

// One template's place in the run, carried along for progress events. `index` starts at 0, and
// `name` comes from the listing, so it may differ from the name later read from the detail.
struct Attempt {
    std::string id;
    std::string name;
    std::uint64_t index;
    std::uint64_t count;
};

// Serves a single run: the counters and the byte budget only grow, and a second `go()` would
// continue from them. It holds references, so the transport and the run must outlive it.
class Execution {
public:
    Execution(Transport &transport, const Run &run) : transport_(transport), run_(run) {}

    Result<Report> go() {
        LX_TRY_VOID(run_.check());
        report({"fetching", std::nullopt, 0, 0});
        // The listing is completed before the first copy, so the totals are known and a listing
        // failure ends the run without having created anything.
        auto items = LX_TRY(listing());
        result_.listed = items.size();
        LX_TRY_VOID(make_folder(run_.root));
        const std::uint64_t n = items.size();
        for (std::uint64_t i = 0; i < n; ++i) {
            LX_TRY_VOID(run_.check());
            auto id = provider_drafts::text(member(items[i], "id"));
            if (!id)
                return fail("unexpected_response");
            const std::string name = provider_drafts::text(member(items[i], "name")).value_or(*id);
            // The id is hashed into the folder name because it has not been validated yet at this
            // point; `safe_id()` runs later, in `copy()`.
            const fs::path folder = run_.root / support::sha256_hex(*id);
            LX_TRY_VOID(make_folder(folder));
            const fs::path receipt = folder / "receipt.json";
            std::error_code error;
            // An unreadable path must not pass for a missing receipt, because the template would
            // then be created a second time. The run stops instead.
            const bool exists = fs::exists(receipt, error);
            if (error)
                return fail("storage_unavailable");
            if (exists) {
                // A receipt that cannot be read or parsed stops the whole run, since nothing tells
                // whether its template was already created.
                auto text = project::bounded_read(receipt, RECEIPT_LIMIT);
                auto parsed = text ? support::parse_json(*text) : Result<Json>(fail("storage_unavailable"));
                if (!parsed)
                    return fail("storage_unavailable");
                if (member(*parsed, "state") == Json("saved")) {
                    ++result_.already_copied;
                } else {
                    // An earlier run recorded the start of an upload but not its result. The
                    // template is reported for the user to look at and left alone.
                    ++result_.needs_attention;
                    issue(name, "migration_upload_uncertain");
                }
                // Skipped templates send no progress event, so `done` can jump between two events.
                continue;
            }
            report({"fetching", name, i, n});
            auto copied = copy(Attempt{*id, name, i, n}, folder);
            std::string phase = "copied";
            if (copied) {
                ++result_.created;
            } else {
                const std::string code = copied.error();
                // A failed guard outranks the template's own error: it ends the run without a
                // report and leaves the receipt untouched for the next run.
                LX_TRY_VOID(run_.check());
                // A refusal can also come from fetching, before any receipt exists, hence the
                // existence test. With the receipt gone, a repeated request tries this template
                // again.
                if (one_of(code, REFUSALS) && fs::exists(receipt, error))
                    LX_TRY_VOID(remove_receipt(receipt));
                ++result_.needs_attention;
                issue(name, code);
                // The template that caused the stop is counted as needing attention, and those
                // after it become `remaining`. No "review" event is sent for it.
                if (one_of(code, STOP_CODES))
                    break;
                phase = "review";
            }
            report({phase, name, i + 1, n});
        }
        // After a full pass the three counters add up to `listed` and nothing remains. With 10
        // listed, 3 created and a stop on the fourth, 4 are dealt with and 6 remain. The
        // comparison keeps the unsigned subtraction from wrapping.
        const std::uint64_t dealt = result_.created + result_.already_copied + result_.needs_attention;
        result_.remaining = result_.listed > dealt ? result_.listed - dealt : 0;
        report({result_.needs_attention ? "partial" : "done", std::nullopt, n, n});
        return result_;
    }

private:
    void report(const Step &step) {
        if (run_.progress)
            run_.progress(step);
    }

    void issue(std::string_view name, std::string_view code) {
        if (result_.issues.size() < ISSUE_LIMIT)
            result_.issues.push_back(std::string(name) + ": " + std::string(code));
    }

    // Gathers the pages in provider order, with the guard checked before and after each request.
    Result<std::vector<Json>> listing() {
        std::vector<Json> items;
        std::set<std::string> ids, cursors;
        std::optional<std::string> cursor;
        for (;;) {
            LX_TRY_VOID(run_.check());
            auto page = LX_TRY(transport_.list(cursor));
            LX_TRY_VOID(run_.check());
            for (auto &item : page.items) {
                auto id = provider_drafts::text(member(item, "id"));
                if (!id)
                    return fail("unexpected_response");
                // A template that appears again on a later page, as happens when the library
                // changes while being paged, is kept once, from its first appearance.
                if (ids.insert(*id).second)
                    items.push_back(std::move(item));
            }
            // An oversized library is refused, not cut short: 2,000 different templates pass,
            // 2,001 fail.
            if (items.size() > TEMPLATE_LIMIT)
                return fail("migration_limit");
            if (!page.next)
                return items;
            // A cursor seen before would make the loop run forever. The 201st different cursor
            // fails too, so at most 201 pages are read: the first one without a cursor and 200
            // with one.
            if (!cursors.insert(*page.next).second || cursors.size() > CURSOR_LIMIT)
                return fail("migration_pagination");
            cursor = std::move(page.next);
        }
    }

    // The HTML of a Mailchimp template that keeps none: the newest campaign sent from it.
    Result<std::string> campaign_html(const std::string &id, Template &fetched,
                                      std::optional<std::string> &fallback_subject) {
        // Covers both a missing campaign list and a list without a campaign for this template. The
        // user then has to export the template.
        const Json *found = campaign(run_.campaigns, id);
        if (!found)
            return fail("migration_mailchimp_export_required");
        auto campaign_id = string_of(member(*found, "id"));
        if (!campaign_id)
            return fail("unexpected_response");
        // This id becomes part of a request path in `campaign_content()`, so it passes the same
        // test as template ids.
        if (!safe_id(*campaign_id))
            return fail("invalid_identifier");
        auto content = LX_TRY(transport_.campaign_content(*campaign_id));
        auto html = string_of(member(content, "html"));
        if (!html || blank(*html))
            return fail("no_editable_provider_html");
        // Recorded in both archived JSON files, because `copy()` starts the converted template
        // from the fetched one.
        fetched.origin =
            "Mailchimp campaign " + *campaign_id + "; campaign content, not original template export";
        // Handed back separately, since `read()` uses it only when the template detail has no
        // subject of its own.
        fallback_subject = string_of(at_pointer(*found, "/settings/subject_line"));
        return *html;
    }

    // Brings the providers' different detail shapes into one `Template`. It works on references
    // into `detail`, which stays alive for the whole method.
    Result<Template> read(const Attempt &attempt) {
        auto detail = LX_TRY(transport_.fetch(attempt.id));
        // Klaviyo nests its content under `attributes`, while the id and the flags below are read
        // from the outer object for every provider.
        const Json &fields = run_.source == "klaviyo" ? member(detail, "attributes") : detail;
        // A reply about another template, or one without an id, is refused; archiving it would
        // file foreign content under this id.
        if (provider_drafts::text(member(detail, "id")) != attempt.id)
            return fail("unexpected_response");
        // A copy would carry one language or lose the link, so these templates are left for the
        // user. A list with a single language passes.
        const Json &languages = member(detail, "available_languages");
        if (member(detail, "is_linked") == Json(true) || member(detail, "has_translations") == Json(true) ||
            (languages.is_array() && languages.size() > 1))
            return fail("migration_linked_or_multilingual");
        Template fetched;
        fetched.id = attempt.id;
        const Json &html = run_.source == "brevo"         ? member(fields, "htmlContent")
                           : run_.source == "beehiiv"     ? at_pointer(fields, "/content/free/email")
                           : run_.source == "customer_io" ? at_pointer(fields, "/content/html")
                                                          : member(fields, "html");
        std::optional<std::string> fallback_subject;
        // An absent or null value is not a string and falls through. Only Mailchimp has a second
        // place to look, the campaign.
        if (html.is_string())
            fetched.html = html.get<std::string>();
        else if (run_.source == "mailchimp")
            fetched.html = LX_TRY(campaign_html(attempt.id, fetched, fallback_subject));
        else
            return fail("no_editable_provider_html");
        // The first string among these three places wins, then the campaign's subject, then an
        // empty one. A missing subject does not fail the template.
        auto subject = string_of(member(fields, "subject"));
        if (!subject)
            subject = string_of(at_pointer(fields, "/content/subject"));
        if (!subject)
            subject = string_of(at_pointer(fields, "/email_settings/email_subject_line"));
        fetched.subject = subject.value_or(fallback_subject.value_or(""));
        // Falls back to the id, so a template without a name still gets a usable one at the
        // destination.
        auto name = string_of(member(fields, "name"));
        if (!name)
            name = string_of(member(fields, "templateName"));
        fetched.name = name.value_or(attempt.id);
        fetched.text = string_of(member(fields, "text"));
        return fetched;
    }

    // Adds this template's bytes to the total of the whole run. The total is capped one above the
    // limit, so it cannot overflow and stays over once exceeded: at 134,217,000 a further 1,000
    // bytes gives 134,217,729 and fails, while exactly 134,217,728 passes. The code is one of
    // `STOP_CODES`, so the run ends there.
    Status spend(const Template &fetched) {
        for (std::size_t size :
             {fetched.html.size(), fetched.subject.size(), fetched.text ? fetched.text->size() : 0})
            budget_ = size > BYTE_BUDGET ? BYTE_BUDGET + 1 : std::min(budget_ + size, BYTE_BUDGET + 1);
        if (budget_ > BYTE_BUDGET)
            return fail("migration_limit");
        return {};
    }

    // Fetches, archives, converts and creates one template. Every error return leaves the receipt
    // in the state `go()` and later runs rely on: absent when nothing was sent, saved when an id
    // is known, uploading otherwise.
    Status copy(const Attempt &attempt, const fs::path &folder) {
        // The id is appended to a request path by `fetch()`. A rejected one marks this template
        // alone, since the code does not stop the run.
        if (!safe_id(attempt.id))
            return fail("invalid_identifier");
        auto fetched = LX_TRY(read(attempt));
        LX_TRY_VOID(run_.check());
        LX_TRY_VOID(spend(fetched));
        // The original is kept before conversion, so a template whose merge tags cannot be
        // converted is still in the archive.
        LX_TRY_VOID(write_json(folder / "original.json", Json(fetched)));
        report({"transforming", attempt.name, attempt.index, attempt.count});

        Template converted = fetched;
        // The set merges the names from all parts, sorted and without repeats: b and a in the HTML
        // plus a in the subject give a, b.
        std::set<std::string> variables;
        auto html = LX_TRY(convert(fetched.html, run_.source, run_.destination));
        auto subject = LX_TRY(convert(fetched.subject, run_.source, run_.destination));
        converted.html = std::move(html.text);
        converted.subject = std::move(subject.text);
        variables.insert(html.variables.begin(), html.variables.end());
        variables.insert(subject.variables.begin(), subject.variables.end());
        if (fetched.text) {
            auto text = LX_TRY(convert(*fetched.text, run_.source, run_.destination));
            converted.text = std::move(text.text);
            variables.insert(text.variables.begin(), text.variables.end());
        }
        const std::vector<std::string> names(variables.begin(), variables.end());
        // Built before the converted files are written, so a template the destination cannot take
        // leaves only its original in the archive.
        auto payload = LX_TRY(create_payload(converted, run_.destination, names));
        LX_TRY_VOID(write_json(folder / "variables.json", Json(names)));
        LX_TRY_VOID(write_json(folder / "converted.json", Json(converted)));

        // Everything that can refuse without sending runs before the receipt, so a template is
        // marked uncertain only when a create request may really have gone out.
        LX_TRY_VOID(run_.check());
        report({"pushing", attempt.name, attempt.index, attempt.count});
        // The progress callback has just run outside this class, so the guard is checked again
        // right before the upload begins.
        LX_TRY_VOID(run_.check());
        // The sender belongs to the run, not to the template, so it is added here and the keys are
        // put back in order. This also comes before the receipt, because a missing sender means
        // nothing is sent.
        if (run_.destination == "brevo") {
            if (!run_.sender)
                return fail("migration_sender_required");
            payload["sender"] = *run_.sender;
            payload = support::sort_keys(payload);
        }
        const fs::path receipt = folder / "receipt.json";
        // If this write fails, nothing has been sent. Moving it after the create would open a gap
        // in which a crash loses all trace of a new template.
        LX_TRY_VOID(project::atomic_write(receipt, UPLOADING, true));
        Created created;
        auto remote = transport_.create(payload, created);
        // With a known id the receipt becomes saved; when the request never left, it is removed. A
        // request that went out without yielding an id keeps the uploading receipt, which `go()`
        // removes only for a clear refusal.
        if (!remote) {
            if (created.remote && !created.remote->empty()) {
                // Created, but the world changed before the reply was taken: keep what was made.
                LX_TRY_VOID(save_receipt(receipt, *created.remote, attempt.id));
            } else if (!created.sent) {
                LX_TRY_VOID(remove_receipt(receipt));
            }
            return fail(remote.error());
        }
        // The create was accepted but named no template. The uploading receipt stays, so the next
        // run reports the template as uncertain and does not send it again.
        if (!*remote || (*remote)->empty())
            return fail("unexpected_response");
        // The saved receipt first: a guard failure now must not lose the new template's id.
        LX_TRY_VOID(save_receipt(receipt, **remote, attempt.id));
        LX_TRY_VOID(run_.check());
        return {};
    }

    Transport &transport_;
    const Run &run_;
    Report result_;
    std::uint64_t budget_ = 0;
};

} // namespace

// An absent text or origin is written as null, which keeps it apart from an empty string.
void to_json(Json &out, const Template &value) {
    out = Json{{"id", value.id},
               {"name", value.name},
               {"subject", value.subject},
               {"html", value.html},
               {"text", value.text ? Json(*value.text) : Json(nullptr)},
               {"origin", value.origin ? Json(*value.origin) : Json(nullptr)}};
}

// The template is null in the events that concern the whole run, such as the listing and the end.
void to_json(Json &out, const Step &step) {
    out = Json{{"phase", step.phase},
               {"template", step.template_name ? Json(*step.template_name) : Json(nullptr)},
               {"done", step.done},
               {"total", step.total}};
}

// The ASCII set leaves out "/", ".", "%" and "?", so an accepted id stays a single path segment
// when appended to a request path.
bool safe_id(std::string_view id) {
    if (id.empty() || id.size() > 128)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

Result<Json> create_payload(const Template &converted, std::string_view destination,
                            const std::vector<std::string> &variables) {
    // A name or HTML of nothing but white space counts as missing. An empty subject is allowed.
    if (blank(converted.name) || blank(converted.html))
        return fail("no_editable_provider_html");
    const std::set<std::string> names(variables.begin(), variables.end());
    const templates::Metadata metadata{converted.name, converted.subject, std::nullopt};
    const std::optional<std::string_view> text =
        converted.text ? std::optional<std::string_view>(*converted.text) : std::nullopt;
    // These limits count characters, not bytes: a name of 64 "é" takes 128 bytes and still passes.
    if (destination == "helo") {
        if (characters(converted.name) > 64 || characters(converted.subject) > 256 ||
            characters(converted.html) > 500'000)
            return fail("migration_template_too_large");
        Json body{{"html", converted.html}, {"name", converted.name}, {"subject", converted.subject}};
        if (converted.text)
            body["text"] = *converted.text;
        return body;
    }
    // Exactly 50 different variables pass and 51 fail. A reserved name also refuses the template,
    // which is not renamed here.
    if (destination == "resend") {
        if (names.size() > 50 || std::any_of(names.begin(), names.end(), [](const std::string &name) {
                return one_of(name, RESEND_RESERVED);
            }))
            return fail("migration_unsupported_merge_tag");
        return templates::create_body(destination, metadata, converted.html, text, names);
    }
    if (destination == "brevo" || destination == "klaviyo" || destination == "customer_io")
        return templates::create_body(destination, metadata, converted.html, text, names);
    // The plain text has no place in this body and stays only in the archived converted file.
    if (destination == "beehiiv")
        return Json{{"body_content", converted.html},
                    {"email_settings", {{"email_subject_line", converted.subject}}},
                    {"name", converted.name}};
    // This body has no field for the subject or the plain text; both remain in the archived
    // converted file.
    if (destination == "mailchimp")
        return Json{{"html", converted.html}, {"name", converted.name}};
    return fail("migration_unsupported");
}

// The cursor is a page number from 1 for beehiiv and an offset from 0 for Mailchimp; for the
// others the adapter's paging kind decides. The cursor just used is also passed to `list_page()`,
// which returns the next one.
Result<ListPage> Remote::list(const std::optional<std::string> &cursor) {
    const std::string &provider = source_.provider();
    auto path = LX_TRY(collection(provider, source_publication_));
    Request request{"GET", std::move(path), {}, std::nullopt};
    if (provider == "beehiiv") {
        request.query = {{"limit", "100"}, {"page", cursor.value_or("1")}};
    } else if (provider == "mailchimp") {
        request.query = {{"type", "user"}, {"count", "100"}, {"offset", cursor.value_or("0")}};
    } else {
        const auto *adapter = LX_TRY(provider_adapters::template_adapter(provider));
        request.query = wire::TemplateAdapter::query(adapter->paging.kind, cursor);
        if (provider == "customer_io")
            request.query.emplace_back("is_template", "true");
    }
    auto reply = LX_TRY(source_.call(request));
    return list_page(provider, reply, cursor);
}

// The id goes into the path as it is, so the caller must have passed it through `safe_id()`, as
// `copy()` does.
Result<Json> Remote::fetch(std::string_view id) {
    const std::string &provider = source_.provider();
    auto path = LX_TRY(collection(provider, source_publication_)) + "/" + std::string(id);
    Request request{"GET", std::move(path), {}, std::nullopt};
    // Asks for the email content that `read()` later takes from `/content/free/email`.
    if (provider == "beehiiv")
        request.query = {{"expand[]", "free_email_content"}};
    auto reply = LX_TRY(source_.call(request));
    return template_object(provider, reply);
}

// If the collection path cannot be built, `created.sent` is still false, and `copy()` removes the
// receipt.
Result<std::optional<std::string>> Remote::create(const Json &payload, Created &created) {
    const std::string &provider = destination_.provider();
    auto path = LX_TRY(collection(provider, destination_publication_));
    Request request{"POST", std::move(path), {}, payload};
    std::optional<Json> arrived;
    auto reply = destination_.call(request, &arrived, &created.sent);
    if (!reply) {
        // The call failed, yet a reply had come in. Its id is passed on through `created`, so
        // `copy()` can save it in the receipt.
        if (arrived)
            created.remote = provider_drafts::text(member(template_object(provider, *arrived), "id"));
        return fail(reply.error());
    }
    return provider_drafts::text(member(template_object(provider, *reply), "id"));
}

// The campaign id must already have passed `safe_id()`, as it has in `campaign_html()`.
Result<Json> Remote::campaign_content(std::string_view campaign) {
    return source_.call(
        Request{"GET", "/3.0/campaigns/" + std::string(campaign) + "/content", {}, std::nullopt});
}

Result<Report> execute(Transport &transport, const Run &run) {
    return Execution(transport, run).go();
}

std::string summary(const Report &report, std::string_view source, std::string_view destination,
                    bool spanish) {
    const std::string from = name(source), to = name(destination);
    // Templates never attempted count here as well: with 1 failed and 6 remaining the text says 7
    // need attention. The opening words depend on `needs_attention` alone.
    const std::string attention = std::to_string(report.needs_attention + report.remaining);
    std::string out;
    if (spanish)
        out = std::string(report.needs_attention ? "La migración terminó con incidencias." : "¡Listo!") +
              " Se copiaron " + std::to_string(report.created) + " plantillas de " + from + " a " + to +
              ". " + std::to_string(report.already_copied) + " ya copiadas; " + attention +
              " necesitan atención.";
    else
        out = std::string(report.needs_attention ? "Migration finished with issues." : "Done!") + " Copied " +
              std::to_string(report.created) + " templates from " + from + " to " + to + ". " +
              std::to_string(report.already_copied) + " already copied; " + attention + " need attention.";
    if (source == "mailchimp")
        out += say(spanish,
                   "\nMailchimp copies use the most recent matching campaign HTML where available; campaign "
                   "content may differ from the saved template.",
                   "\nLas copias de Mailchimp usan el HTML de la campaña correspondiente más reciente cuando "
                   "está disponible; puede diferir de la plantilla guardada.");
    if (!report.issues.empty()) {
        out += "\n";
        for (const auto &line : report.issues) {
            // Splits at the last separator because a template name may contain one itself: "Promo:
            // June: rate_limited" gives the name "Promo: June" and the code "rate_limited".
            auto cut = line.rfind(": ");
            std::string_view part = line, code;
            if (cut != std::string::npos) {
                part = std::string_view(line).substr(0, cut);
                code = std::string_view(line).substr(cut + 2);
            }
            out += "\n- " + std::string(part) + ": " + explanation(code, spanish);
        }
    }
    if (report.remaining)
        out += spanish ? "\nSe detuvo antes de intentar otras " + std::to_string(report.remaining) +
                             " plantillas. Repite la solicitud para continuar."
                       : "\nStopped before attempting " + std::to_string(report.remaining) +
                             " remaining templates. Repeat the request to continue.";
    // `issue()` stops collecting at 30 lines while the counter goes on, so 35 affected templates
    // give 30 lines and "5 additional".
    if (report.needs_attention > report.issues.size()) {
        const std::string more = std::to_string(report.needs_attention - report.issues.size());
        out += spanish ? "\nOtras " + more + " plantillas necesitan atención."
                       : "\n" + more + " additional templates need attention.";
    }
    return out;
}

} // namespace providers::migration
