/*
 * Sends one test of a draft after a fixed row of checks: test_payload judges the recipients, the
 * busy key is taken, the draft is fetched and compared by check_review, and then the POST goes
 * out.
 */
#include "test_send.h"

#include "drafts/api.h"

namespace provider_drafts {

using support::Json;

Status check_review(const Snapshot &snapshot, std::string_view reviewed, bool editing) {
    if (snapshot.fingerprint != reviewed)
        return fail("stale_draft");
    // editing picks which flag counts, so a draft can be refused for an edit and still allow a
    // test, or the reverse.
    if (!(editing ? snapshot.editable : snapshot.testable))
        return fail("ineligible_draft");
    return {};
}

Result<Json> test_send(const Call &call, const action::Test &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "testSend"));
    auto payload = LX_TRY(test_payload(account.provider, request.recipients));
    auto collection = LX_TRY(account.provider.collection(request.destination));
    auto remote = LX_TRY(identifier(request.remote));
    auto path = collection + "/" + remote;
    // A push and a test of one destination exclude each other for the whole run.
    auto busy = LX_TRY(Operation::start(busy_key(account.id, request.destination)));
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, "testSend"));
    LX_TRY_VOID(api.authorize_write());
    auto read = LX_TRY(api.fetch(request.destination, remote));
    // A fetch that ends in Pending gives no snapshot to compare with the review, so the run stops
    // before the POST.
    if (std::holds_alternative<Pending>(read))
        return fail("verification_pending");
    LX_TRY_VOID(check_review(std::get<Snapshot>(read), request.reviewed, false));
    const auto &suffix = account.provider.wire().test_suffix;
    if (!suffix)
        return fail("operation_disabled");
    // Sent once: whatever fails after this point, the message may have gone out.
    auto sent = api.body("POST", path + std::string(*suffix), payload);
    if (!sent)
        return fail(test_delivery_error(sent.error()));
    return Json(nullptr);
}

} // namespace provider_drafts
