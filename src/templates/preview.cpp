/*
 * Builds the preview of a remote template either from HTML the provider renders on request or from
 * the HTML in the template's own detail reply. run drives both ways through a Transport: it
 * compares the fingerprint it reads with the reviewed one, and after a remote render it reads
 * again so that a change made meanwhile is noticed. provider_preview prepares the command: it
 * checks the switches, loads the saved connection and its key, and gives run a Network that guards
 * its requests. Failures are short string codes, and the first one ends the call.
 */
#include "preview.h"

#include "context/build_info.h"
#include "providers/adapters.h"
#include "providers/registry.h"
#include "providers/requests.h"
#include "templates/writeback.h"
#include "support/digest.h"
#include "support/json_pointer.h"
#include "support/unicode.h"

namespace providers::preview {

namespace {

using support::Json;

} // namespace

void to_json(Json &out, const Preview &preview) {
    out = Json::object();
    out["html"] = preview.html;
    out["name"] = preview.name;
    if (preview.subject)
        out["subject"] = *preview.subject;
    out["fingerprint"] = preview.fingerprint;
    out["rendered"] = preview.rendered;
    out["empty_context"] = preview.empty_context;
}

Status require(std::string_view provider, std::string_view operation) {
    const auto *definition = LX_TRY(provider_registry::definition(provider));
    if (definition->backend != "template")
        return fail("operation_disabled");
    auto record = provider_adapters::template_adapter(provider);
    if (!record) {
        if (record.error() == "operation_disabled")
            return fail("operation_disabled");
        return fail(record.error());
    }
    // The adapter's flag, the general switch and a switch for this provider must all be on. A
    // definition whose flag is "x" is looked up as integrations.providers.previews.x.enabled.
    if (!(*record)->previews || (operation != "render" && operation != "screenshotQa") ||
        !build_info::enabled("integrations.providers.previews.enabled") ||
        !build_info::enabled("integrations.providers.previews." + definition->flag + ".enabled"))
        return fail("operation_disabled");
    return provider_registry::require_with(provider, operation);
}

Result<Readback> readback(std::string_view provider, const Json &reply) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    Readback out;
    out.snapshot = LX_TRY(record->snapshot(reply));
    out.fingerprint = out.snapshot.preview_fingerprint.value_or(out.snapshot.fingerprint);
    // A subject that is missing, not a string or blank leaves the field empty and is no error. The
    // trimmed text serves only for the blank test; the subject itself keeps its outer spaces.
    if (record->subject_pointer) {
        const Json *subject = support::find_pointer(reply, *record->subject_pointer);
        if (subject && subject->is_string() &&
            !support::trim_unicode(subject->get_ref<const std::string &>()).empty())
            out.subject = subject->get<std::string>();
    }
    return out;
}

Result<std::optional<wire::Request>> render_request(std::string_view provider, std::string_view resource) {
    auto path = LX_TRY(detail_path(provider, resource));
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    if (!record->previews)
        return fail("operation_disabled");
    // An empty optional is a success here: run then takes the stored HTML, while an error would
    // end the preview.
    if (!record->render_request)
        return std::optional<wire::Request>();
    return std::optional(record->render_request(path, resource));
}

Result<std::string> rendered_html(std::string_view provider, std::string_view resource, const Json &reply) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    // An adapter without this function and one that finds no HTML in the reply end the same way,
    // with an error rather than an empty preview.
    auto html = record->rendered_html ? record->rendered_html(reply, resource) : std::nullopt;
    if (!html)
        return fail("unexpected_response");
    return bounded_html(*html);
}

Result<std::string> bounded_html(std::string_view html) {
    if (support::trim_unicode(html).empty())
        return fail("no_editable_provider_html");
    // The limit is in bytes: 2,097,152 pass and one more is refused.
    if (html.size() > HTML_LIMIT)
        return fail("template_output_too_large");
    return std::string(html);
}

// context_ is held by reference, so the request context must outlive this object. The connection,
// key and operation are its own.
Network::Network(const requests::RequestContext &context, Connection connection, std::string key,
                 std::string operation)
    : context_(context), connection_(std::move(connection)), key_(std::move(key)),
      operation_(std::move(operation)) {}

Status Network::guard() const {
    return context_.current(connection_, operation_);
}

Result<Readback> Network::read(std::string_view resource) {
    auto path = LX_TRY(detail_path(connection_.provider, resource));
    auto check = [this] { return guard(); };
    auto reply = LX_TRY(requests::checked(
        [&] { return request(connection_, key_, "GET", path, {}, std::nullopt); }, check, check));
    return readback(connection_.provider, reply);
}

Result<Json> Network::render(const wire::Request &call) {
    auto check = [this] { return guard(); };
    return requests::checked(
        [&] { return request(connection_, key_, call.method, call.path, {}, call.body); }, check, check);
}

Result<Preview> run(Transport &transport, std::string_view provider, std::string_view resource,
                    std::string_view reviewed) {
    auto first = LX_TRY(transport.read(resource));
    if (first.snapshot.resource.id != resource)
        return fail("unexpected_response");
    // Compared before the render call, so a template that has changed since the review costs no
    // render.
    if (first.fingerprint != reviewed)
        return fail("stale_provider_template");
    auto render = LX_TRY(render_request(provider, resource));
    Preview out{
        .name = first.snapshot.resource.name, .subject = first.subject, .fingerprint = first.fingerprint};
    // One read is enough on this path, because the HTML and the fingerprint come from the same
    // reply. rendered and empty_context stay false.
    if (!render) {
        if (!first.snapshot.html)
            return fail("no_editable_provider_html");
        out.html = LX_TRY(bounded_html(*first.snapshot.html));
        return out;
    }
    auto reply = LX_TRY(transport.render(*render));
    out.html = LX_TRY(rendered_html(provider, resource, reply));
    // The render is a separate request, so the template could change between the first read and
    // the render. If the fingerprint was A before and is B now, the HTML may belong to either
    // version and is dropped.
    auto second = LX_TRY(transport.read(resource));
    if (second.snapshot.resource.id != resource)
        return fail("unexpected_response");
    if (second.fingerprint != first.fingerprint)
        return fail("stale_provider_template");
    out.rendered = true;
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    out.empty_context = record->with_preview_fingerprint;
    return out;
}

Result<Preview> provider_preview(std::string_view window, project::Workspace &workspace, std::string_view id,
                                 std::string_view resource, std::string_view reviewed,
                                 std::string_view operation) {
    // require repeats this test and the next one; here they refuse the call before a request
    // context is made or the saved connection is looked up.
    if (operation != "render" && operation != "screenshotQa")
        return fail("operation_disabled");
    if (!build_info::enabled("integrations.providers.previews.enabled"))
        return fail("operation_disabled");
    auto context = LX_TRY(requests::RequestContext::make(window, workspace));
    auto found = LX_TRY(saved(context.directory(), id));
    LX_TRY_VOID(require(found.provider, operation));
    auto [connection, key] = LX_TRY(legacy_credentials(context.directory(), id, operation));
    Network network(context, connection, key, std::string(operation));
    auto preview = LX_TRY(run(network, connection.provider, resource, reviewed));
    // Checks the context once more after run has finished, before the preview is handed out.
    LX_TRY_VOID(context.current(connection, operation));
    return preview;
}

} // namespace providers::preview
