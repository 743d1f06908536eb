// Local drafts made from library templates, and the preview of an entry as beehiiv holds it.
#include "project/project.h"
#include "library/remote.h"
#include "templates/preview.h"
#include "support/random.h"

namespace provider_drafts::library {

using support::Json;

// Creates a local draft record and its HTML file from a template, in one commit together with the
// template's source. Nothing is sent to beehiiv here; the returned record has had no remote id
// assigned.
Result<Record> create_draft(const fs::path &root, std::string_view template_id, std::string_view name,
                            std::string_view subject_text) {
    auto first = LX_TRY(read_record(root, template_id));
    // A draft cannot serve as a template, and neither can a record that still has something
    // pending.
    if (first.kind == Kind::Draft || first.pending)
        return fail("invalid_source");
    LX_TRY_VOID(valid_name(name));
    LX_TRY_VOID(valid_name(subject_text));
    LX_TRY_VOID(room_for(root, 1, 1));
    LX_TRY(repository(root));
    // The record is read a second time after repository has run, so the fields copied below do not
    // come from the earlier reading.
    auto source_template = LX_TRY(read_record(root, template_id));
    auto template_source = LX_TRY(project::read(root, source_template.path));
    Record draft;
    draft.id = support::uuid_v4();
    draft.connection = source_template.connection;
    draft.publication = source_template.publication;
    draft.kind = Kind::Draft;
    // The id keeps two drafts of the same name apart. "Spring News!" gives
    // beehiiv/drafts/spring-news-, then the id and .html.
    draft.path = "beehiiv/drafts/" + slug(name) + "-" + draft.id + ".html";
    draft.name = std::string(name);
    draft.subject = std::string(subject_text);
    // Stores the template's remote id, not the local record id that the caller passed in.
    draft.template_id = source_template.remote;
    draft.details = source_template.details;
    LX_TRY_VOID(validate(draft));
    auto record_file = LX_TRY(record_text(draft));
    // The template's source goes into the commit with the text read here, so that the draft is made
    // from exactly what the commit records.
    std::vector<git::Edit> edits;
    // The content is copied here and moved two lines below; swapping the two edits would give the
    // draft moved-out text.
    edits.push_back(LX_TRY(edit(root, draft.path, template_source.content)));
    edits.push_back(LX_TRY(edit(root, record_path(draft.id), std::move(record_file))));
    edits.push_back(LX_TRY(edit(root, source_template.path, std::move(template_source.content))));
    LX_TRY(commit(root, "Create beehiiv draft from template: " + std::string(name), edits));
    return draft;
}

// Turns a fetched object into the preview shown to the user. The id must match the requested one,
// and a given fingerprint must equal the current one, so a preview cannot silently show content
// that changed after review.
Result<Json> preview_value(Kind kind, std::string_view remote, const Json &object,
                           const std::optional<std::string> &reviewed) {
    LX_TRY_VOID(kind_id(kind, remote));
    const Json &id = member(object, "id");
    if (!id.is_string() || id.get_ref<const std::string &>() != remote)
        return fail("unexpected_response");
    auto fp = fingerprint(object);
    if (reviewed && *reviewed != fp)
        return fail("remote_changed");
    const Json &email = member(member(member(object, "content"), "free"), "email");
    if (!email.is_string())
        return fail("no_editable_provider_html");
    // The HTML is bounded for display, while the fingerprint above was taken from the object as it
    // was fetched.
    auto bounded = LX_TRY(providers::preview::bounded_html(email.get_ref<const std::string &>()));
    return Json{{"remote", std::string(remote)},
                {"name", title(object)},
                {"subject", subject(object)},
                {"html", std::move(bounded)},
                {"fingerprint", fp}};
}

} // namespace provider_drafts::library
