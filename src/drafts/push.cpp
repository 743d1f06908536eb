/*
 * Creates or updates a remote draft, writes its content and reads it back, keeping a receipt on
 * disk that says how far the push got. `create`, `update` and `resume` each prepare a receipt and
 * an authorised client and hand them to `continue_save`, which does the steps still open and ends
 * in `verify`. The stage moves from creating through upload and verify to saved; it is stored
 * ahead of a remote write, so a later call can tell what may already have happened. `receipts` and
 * `capture` only read.
 */
#include "push.h"

#include <limits>
#include <system_error>

#include "providers/requests.h"
#include "support/json_pointer.h"

namespace provider_drafts {

namespace fs = std::filesystem;
using support::Json;

namespace {

// The sum is capped instead of wrapping: at time 1000 a wait of 60 gives 1060, while a wait that
// would pass the 64-bit maximum gives that maximum. A wrapped time could lie in the past and end
// the wait at once.
std::uint64_t retry_time(std::uint64_t seconds) {
    auto now = now_seconds();
    return now > std::numeric_limits<std::uint64_t>::max() - seconds
               ? std::numeric_limits<std::uint64_t>::max()
               : now + seconds;
}

// The read-back asked to wait: remember when to ask again.
Result<Json> pending(const fs::path &path, Receipt &receipt, const Pending &wait) {
    receipt.retry_at = retry_time(wait.seconds);
    LX_TRY_VOID(save(path, receipt));
    return outcome(receipt, "verification_pending", std::nullopt);
}

// A failed read, missing HTML or a mismatch is answered as a state, not an error, and leaves the
// stage as it is, so `resume` can repeat the check without writing the content again.
Result<Json> verify(const fs::path &path, const Api &api, Receipt &receipt, const Content &content) {
    auto read = api.fetch(receipt.destination, *receipt.remote);
    if (!read)
        return outcome(receipt, "verification_failed", std::nullopt);
    if (const auto *wait = std::get_if<Pending>(&*read))
        return pending(path, receipt, *wait);
    const auto &back = std::get<Snapshot>(*read);
    if (!back.html)
        return outcome(receipt, "verification_failed", std::nullopt);
    if (receipt.provider.wire().exact_readback && *back.html != content.html)
        return outcome(receipt, "verification_failed", back);
    receipt.stage = Stage::saved;
    receipt.retry_at.reset();
    LX_TRY_VOID(save(path, receipt));
    return outcome(receipt, "verified", back);
}

// The id of a new draft in the create reply.
Result<std::string> created_id(const Provider &provider, const Json &reply) {
    const Json *value = support::find_pointer(reply, provider.wire().created_id);
    auto id = value ? text(*value) : std::nullopt;
    if (!id)
        return fail("unexpected_response");
    return identifier(*id);
}

// Links are not followed, so a dangling link counts as a receipt. A path that cannot be examined
// has another type than `not_found` and counts too: in doubt, `start` refuses the id.
bool receipt_exists(const fs::path &path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// What a create and an update share before their first remote write: the busy key of the account
// and destination, a receipt id not used before, an authorised client that may write, and the
// receipt's fields that come from the request.
struct Push {
    Operation busy;
    fs::path path;
    Api api;
    Receipt receipt;
};

// The busy key is taken before the receipt path is checked, so that check and the caller's first
// save both happen while it is held. No receipt is saved here, so a later failure leaves the id
// free.
Result<Push> start(const Call &call, const Account &account, const std::string &id,
                   const std::string &destination, const provider_drafts::Source &source,
                   const Content &content, std::string operation) {
    auto busy = LX_TRY(Operation::start(busy_key(account.id, destination)));
    auto path = call.receipts / id;
    if (receipt_exists(path))
        return fail("resume_existing");
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, std::move(operation)));
    LX_TRY_VOID(api.authorize_write());
    Receipt receipt;
    receipt.id = id;
    receipt.connection = account.id;
    receipt.provider = account.provider;
    receipt.destination = destination;
    receipt.source = source;
    receipt.content_digest = digest(content);
    receipt.include_head_css = content.head_css.has_value();
    return Push{std::move(busy), std::move(path), std::move(api), std::move(receipt)};
}

} // namespace

Json outcome(const Receipt &receipt, std::string_view state, const std::optional<Snapshot> &snapshot) {
    Json out = Json::object();
    out["receipt"] = receipt;
    out["state"] = state;
    out["snapshot"] = snapshot ? Json(*snapshot) : Json(nullptr);
    return out;
}

Result<Json> continue_save(const fs::path &path, const Api &api, Receipt receipt, const Content &content) {
    // Without a remote id there is nothing to read or write. A create whose reply was lost ends
    // here when resumed, instead of posting a second draft.
    if (!receipt.remote)
        return fail("creation_unknown");
    // No request is made before the time the provider asked for: with `retry_at` 1060, a call at
    // 1059 answers at once and one at 1060 goes on.
    if (receipt.retry_at && now_seconds() < *receipt.retry_at)
        return outcome(receipt, "verification_pending", std::nullopt);
    const auto &adapter = receipt.provider.wire();
    if (receipt.stage == Stage::upload) {
        auto read = api.fetch(receipt.destination, *receipt.remote);
        if (!read)
            return outcome(receipt, "upload_pending", std::nullopt);
        if (const auto *wait = std::get_if<Pending>(&*read))
            return pending(path, receipt, *wait);
        const auto &back = std::get<Snapshot>(*read);
        // The content is already there (an upload whose answer was lost): verify it.
        bool present = adapter.content_suffix && back.editable && back.html == content.html;
        if (!present) {
            // An update starts with the reviewed fingerprint, so an edit made since then stops it.
            // A new draft has none until its first read, and a resumed upload is then held to the
            // one recorded below.
            if (receipt.fingerprint && *receipt.fingerprint != back.fingerprint)
                return outcome(receipt, "stale_draft", back);
            // `snapshot` sets `editable` only when there is HTML and `awaiting_content` only when
            // there is none. An empty draft therefore passes only if this push created it; for an
            // update it is refused.
            if (!back.editable && !(receipt.created && back.awaiting_content))
                return outcome(receipt, "ineligible_draft", back);
            // Stored before the write, so that a resumed push compares the draft with the state
            // this write was based on.
            receipt.fingerprint = back.fingerprint;
            LX_TRY_VOID(save(path, receipt));
            auto collection = receipt.provider.collection(receipt.destination);
            auto remote = identifier(*receipt.remote);
            auto body = update_payload(receipt.provider, content);
            if (!collection || !remote || !body)
                return outcome(receipt, "upload_pending", std::nullopt);
            auto target = *collection + "/" + *remote + std::string(adapter.content_suffix.value_or(""));
            Remote arrived;
            if (auto put = api.body(adapter.update_method, target, *body, &arrived); !put) {
                // Written, but the window or profile changed meanwhile: keep that the content is
                // there before reporting the change.
                if (arrived.status >= 200 && arrived.status < 300) {
                    // With the stage moved on, `resume` only reads the draft back; left at upload,
                    // it could send the content again.
                    receipt.stage = Stage::verify;
                    LX_TRY_VOID(save(path, receipt));
                    return fail(put.error());
                }
                return outcome(receipt, "upload_pending", std::nullopt);
            }
        }
        receipt.stage = Stage::verify;
        LX_TRY_VOID(save(path, receipt));
    }
    return verify(path, api, receipt, content);
}

Result<Json> create(const Call &call, const action::Create &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "create"));
    auto collection = LX_TRY(account.provider.collection(request.destination));
    LX_TRY_VOID(checked_source(call.root, request.source, request.content));
    auto payload =
        LX_TRY(create_payload(account.provider, request.destination, request.metadata, request.content));
    auto push = LX_TRY(
        start(call, account, request.id, request.destination, request.source, request.content, "create"));
    auto &[busy, path, api, receipt] = push;
    receipt.stage = Stage::creating;
    receipt.created = true;
    // This must be on disk before the POST. If the process stops in between, the file says
    // creating with no remote id, and `resume` answers `creation_unknown` rather than posting
    // again.
    LX_TRY_VOID(save(path, receipt));

    Remote arrived;
    auto reply = api.body("POST", collection, payload, &arrived);
    // The provider answered but the window or profile changed meanwhile: record what it made
    // before reporting the change, so the next push resumes instead of creating a second draft.
    if (!reply && arrived.status >= 200 && arrived.status < 300) {
        if (auto id = created_id(account.provider, arrived.body)) {
            receipt.remote = *id;
            receipt.stage = account.provider.wire().content_suffix ? Stage::upload : Stage::verify;
            LX_TRY_VOID(save(path, receipt));
        }
        return fail(reply.error());
    }
    Result<std::string> id = reply ? created_id(account.provider, *reply) : fail(reply.error());
    if (!id) {
        const auto &code = id.error();
        // These codes are taken to mean that no draft was made, so the receipt is removed and its
        // id can be used again. A file that cannot be removed would block that, hence
        // `storage_unavailable` instead.
        if (code == "rate_limited" || code == "provider_rejected" || code == "provider_permission") {
            std::error_code error;
            fs::remove(path, error);
            return fail(error ? "storage_unavailable" : code);
        }
        // A guard's code says the world changed, not what the provider did: report it as it is.
        if (code == "lanternix_profile_changed" || code == "wrong_workspace" || code == "account_missing")
            return fail(code);
        return outcome(receipt, "creation_unknown", std::nullopt);
    }
    receipt.remote = *id;
    receipt.stage = account.provider.wire().content_suffix ? Stage::upload : Stage::verify;
    LX_TRY_VOID(save(path, receipt));
    return continue_save(path, api, std::move(receipt), request.content);
}

// The draft already exists, so the receipt begins at upload with the caller's remote id, and
// `continue_save` stores it before sending the content.
Result<Json> update(const Call &call, const action::Update &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "update"));
    LX_TRY(account.provider.collection(request.destination));
    LX_TRY(identifier(request.remote));
    LX_TRY_VOID(checked_source(call.root, request.source, request.content));
    auto push = LX_TRY(
        start(call, account, request.id, request.destination, request.source, request.content, "update"));
    auto &[busy, path, api, receipt] = push;
    receipt.remote = request.remote;
    receipt.stage = Stage::upload;
    receipt.fingerprint = request.reviewed;
    return continue_save(path, api, std::move(receipt), request.content);
}

Result<Json> resume(const Call &call, const action::Resume &request) {
    auto path = call.receipts / request.id;
    auto loaded = LX_TRY(load(path));
    if (!loaded)
        return fail("receipt_missing");
    auto receipt = std::move(*loaded);
    // Only the upload stage writes: with `created` true it runs as create, with false as update,
    // while verify and saved run as read. A receipt at creating also runs as read; lacking a
    // remote id, it fails in `continue_save`.
    std::string operation = receipt.stage != Stage::upload ? "read" : receipt.created ? "create" : "update";
    auto account = LX_TRY(provider_drafts::account(call.drafts, receipt.connection, operation));
    // The receipt holds only a digest of the content, so the caller hands the content in again,
    // and it must be the same as when the push began.
    if (!(account.provider == receipt.provider) || digest(request.content) != receipt.content_digest)
        return fail("review_changed");
    auto busy = LX_TRY(Operation::start(busy_key(receipt.connection, receipt.destination)));
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, operation));
    if (receipt.stage == Stage::upload)
        LX_TRY_VOID(api.authorize_write());
    return continue_save(path, api, std::move(receipt), request.content);
}

Result<Json> receipts(const Call &call, const action::Receipts &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "read"));
    LX_TRY(account.provider.collection(request.destination));
    std::error_code error;
    auto status = fs::status(call.receipts, error);
    // Tested before `error`, because a missing folder may set that too; it means there are no
    // receipts yet, not a storage failure.
    if (status.type() == fs::file_type::not_found)
        return Json::array();
    if (error || status.type() != fs::file_type::directory)
        return fail("storage_unavailable");
    Json out = Json::array();
    for (const auto &receipt : list(call.receipts))
        if (receipt.connection == request.connection && receipt.destination == request.destination)
            out.push_back(receipt);
    return out;
}

Result<Json> capture(const Call &call, const action::Capture &request) {
    auto account = LX_TRY(provider_drafts::account(call.drafts, request.connection, "screenshotQa"));
    LX_TRY(account.provider.collection(request.destination));
    LX_TRY(identifier(request.remote));
    auto api = LX_TRY(scoped_client(call.context, call.drafts, account, "screenshotQa"));
    auto read = LX_TRY(api.fetch(request.destination, request.remote));
    if (std::holds_alternative<Pending>(read))
        return fail("verification_pending");
    const auto &back = std::get<Snapshot>(read);
    // The snapshot is handed out only for the state that was reviewed: a change to the hashed
    // record or HTML gives another fingerprint.
    if (back.fingerprint != request.reviewed || !back.html)
        return fail("stale_draft");
    return Json(back);
}

} // namespace provider_drafts
