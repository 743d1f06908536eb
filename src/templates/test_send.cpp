/*
 * Sends a test message of a provider's template to a short list of recipients, provided the
 * template still matches the one reviewed. The command checks the build switch, provider support
 * and input, then loads credentials and hands a transport to the run step. That step reads the
 * template, compares fingerprints and posts once, so nothing is posted when the read or a
 * comparison fails.
 */
#include "templates/test_send.h"

#include "context/build_info.h"
#include "providers/adapters.h"
#include "drafts/drafts.h"
#include "providers/registry.h"
#include "providers/requests.h"
#include "templates/writeback.h"

namespace providers::test_send {

namespace {

using support::Json;

Result<const wire::TemplateAdapter *> test_adapter(std::string_view provider) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    // An adapter may leave this callback empty; returning an error here lets plan call it without
    // a test of its own.
    if (!record->test_request)
        return fail("operation_disabled");
    return record;
}

} // namespace

Status require(std::string_view provider) {
    if (!build_info::enabled("integrations.providers.testSends.enabled"))
        return fail("operation_disabled");
    LX_TRY(test_adapter(provider));
    return provider_registry::require_with(provider, "testSend");
}

Result<Plan> plan(std::string_view provider, std::string_view resource,
                  const std::vector<std::string> &recipients) {
    // The limit is inclusive, and one bad address rejects the whole list rather than being dropped
    // from it.
    if (recipients.empty() || recipients.size() > RECIPIENT_LIMIT)
        return fail("invalid_recipients");
    for (const auto &recipient : recipients)
        if (!provider_drafts::address(recipient))
            return fail("invalid_recipients");
    const auto *record = LX_TRY(test_adapter(provider));
    auto path = LX_TRY(detail_path(provider, resource));
    auto request = record->test_request(path, recipients);
    // A request without a body is posted as an empty JSON object, so Plan always carries one.
    return Plan{std::move(request.path), request.body.value_or(Json::object())};
}

Network::Network(const requests::RequestContext &context, Connection connection, std::string key)
    : context_(context), connection_(std::move(connection)), key_(std::move(key)) {}

Status Network::guard() const {
    return context_.current(connection_, "testSend");
}

Result<Json> Network::read(const std::string &path) {
    auto check = [this] { return guard(); };
    return requests::checked([&] { return request(connection_, key_, "GET", path, {}, std::nullopt); }, check,
                             check);
}

Result<Json> Network::send(const Plan &plan) {
    auto check = [this] { return guard(); };
    return requests::checked([&] { return request(connection_, key_, "POST", plan.path, {}, plan.body); },
                             check, check);
}

Status run(Transport &transport, std::string_view provider, std::string_view resource,
           std::string_view reviewed, const std::vector<std::string> &recipients) {
    // Planning comes before the read, so bad recipients or an unsupported provider fail without a
    // provider call.
    auto planned = LX_TRY(plan(provider, resource, recipients));
    auto path = LX_TRY(detail_path(provider, resource));
    auto reply = LX_TRY(transport.read(path));
    auto current = LX_TRY(snapshot(provider, reply));
    if (current.resource.id != resource)
        return fail("unexpected_response");
    // The fingerprint is of the template as just read; if reviewed was "a1" and the read gives
    // "b2", the run ends before the send.
    if (current.fingerprint != reviewed)
        return fail("stale_provider_template");
    // Sent once: a lost or unreadable answer may still mean the message went out.
    auto answer = transport.send(planned);
    if (!answer)
        return fail(provider_drafts::test_delivery_error(answer.error()));
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    // The message may already be out here, so an adapter without this callback, or a reply it
    // rejects, gives an unknown outcome rather than a plain failure.
    if (!record->test_accepted || !record->test_accepted(*answer, resource))
        return fail("test_send_unknown");
    return {};
}

Status provider_template_test(std::string_view window, project::Workspace &workspace, std::string_view id,
                              std::string_view resource, std::string_view reviewed,
                              const std::vector<std::string> &recipients) {
    if (!build_info::enabled("integrations.providers.testSends.enabled"))
        return fail("operation_disabled");
    auto context = LX_TRY(requests::RequestContext::make(window, workspace));
    auto found = LX_TRY(saved(context.directory(), id));
    LX_TRY_VOID(require(found.provider));
    // The result is dropped: this call only rejects bad input before the operation starts and
    // credentials are loaded. The run step plans again with the loaded connection's provider.
    LX_TRY(plan(found.provider, resource, recipients));
    // The key joins connection and template, so id "a" with resource "7" gives
    // "template-test:a:7", and another template has its own key. The local must stay in scope
    // across both provider calls.
    auto busy = LX_TRY(
        provider_drafts::Operation::start("template-test:" + std::string(id) + ":" + std::string(resource)));
    auto [connection, key] = LX_TRY(legacy_credentials(context.directory(), id, "testSend"));
    Network network(context, connection, key);
    LX_TRY_VOID(run(network, connection.provider, resource, reviewed, recipients));
    // The provider has accepted the test by now, so an error from this last check does not mean
    // that nothing was sent.
    return context.current(connection, "testSend");
}

} // namespace providers::test_send
