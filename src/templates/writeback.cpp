// Template read and write-back with read-back, and the write-back receipts.
#include "templates/writeback.h"

#include <algorithm>
#include <system_error>

#include "context/build_info.h"
#include "project/project.h"
#include "providers/adapters.h"
#include "drafts/drafts.h"
#include "templates/resend.h"
#include "support/digest.h"
#include "support/text.h"

namespace providers {

namespace {

namespace fs = std::filesystem;
using support::Json;

// Together these bound the Brevo listing search to 50 × 20 = 1000 templates. One listed beyond
// that is still read, but gains no "update" from the search.
constexpr std::size_t BREVO_PAGE = 50;
constexpr std::size_t BREVO_PAGES = 20;

bool offers(const Snapshot &snapshot, std::string_view action) {
    return std::find(snapshot.actions.begin(), snapshot.actions.end(), action) != snapshot.actions.end();
}

// A read after a remote change: the guard after it decides first, so a reply is never delivered for
// an account or project that changed meanwhile; any other failure is reported with `failed`,
// which tells the user the change itself was sent.
template <class Guard>
Result<Snapshot> read_back(const Connection &connection, const std::string &key, std::string_view resource,
                           const std::optional<std::string> &digest, const requests::RequestContext &context,
                           Guard &&guard, const char *failed) {
    // Checked before the read too, so a change of account or project ends here with the guard's
    // own error and no further request goes out.
    LX_TRY_VOID(guard());
    auto back = fetch("update", connection, key, resource, digest, context);
    LX_TRY_VOID(guard());
    if (!back)
        return fail(failed);
    return back;
}

} // namespace

Result<wire::Update> update(std::string_view provider, std::string_view resource, std::string_view html) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    return record->update(resource, html);
}

Result<Snapshot> snapshot(std::string_view provider, const Json &reply) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    return record->snapshot(reply);
}

bool matches_brevo_source(const Snapshot &snapshot, const std::optional<std::string> &digest) {
    return digest && snapshot.html && support::sha256_hex(*snapshot.html) == *digest;
}

Result<Snapshot> fetch(std::string_view operation, const Connection &connection, const std::string &key,
                       std::string_view resource, const std::optional<std::string> &digest,
                       const requests::RequestContext &context) {
    // The path is resolved before any request, so a provider or resource it refuses costs no
    // network call.
    auto path = LX_TRY(detail_path(connection.provider, resource));
    auto guard = [&] { return context.current(connection, operation); };
    auto reply = LX_TRY(requests::checked(
        [&] { return request(connection, key, "GET", path, {}, std::nullopt); }, guard, guard));
    auto out = LX_TRY(snapshot(connection.provider, reply));
    const auto *record = LX_TRY(provider_adapters::template_adapter(connection.provider));
    // Adapters without the lookup are finished here: their actions are the ones the snapshot
    // already carries. The rest of the function only decides whether to add "update".
    if (!record->editor_lookup)
        return out;
    // HTML that hashes to the given digest earns "update" straight away, which saves the listing
    // requests below.
    if (matches_brevo_source(out, digest)) {
        out.actions.emplace_back("update");
        return out;
    }
    if (!out.html)
        return out;
    // A failed check ends the search; asked once more, it either passes (no "update") or fails the read.
    auto settle = [&]() -> Result<Snapshot> {
        LX_TRY_VOID(guard());
        return out;
    };
    // Only templates of the rich-text editor take an HTML update; the listing says which those are.
    for (std::size_t page = 0; page < BREVO_PAGES; ++page) {
        // The offset counts templates, not pages: page 2 asks for offset 100. The context is
        // checked on both sides of each request, because up to twenty of them may run in a row.
        if (!guard())
            return settle();
        auto listing = request(connection, key, "GET", record->list_path,
                               {{"editorType", "richTextEditor"},
                                {"offset", std::to_string(page * BREVO_PAGE)},
                                {"limit", std::to_string(BREVO_PAGE)}},
                               std::nullopt);
        if (!guard())
            return settle();
        // The template itself has been read by now, so a failed or unreadable listing does not
        // fail the read; it only leaves "update" out.
        if (!listing)
            return out;
        auto rows = brevo_template_rows(*listing);
        if (!rows)
            return out;
        for (const auto &row : *rows) {
            if (!row.is_object())
                continue;
            // The listed id is turned into text first, since `resource` is a string. Rows that are
            // not objects or have no id are passed over.
            auto id = row.find("id");
            if (id != row.end() && provider_drafts::text(*id) == resource) {
                out.actions.emplace_back("update");
                return out;
            }
        }
        // A short page is the last one. With exactly 100 templates, pages 0 and 1 are full and the
        // empty page 2 ends the search.
        if (rows->size() < BREVO_PAGE)
            return out;
    }
    return out;
}

Result<Snapshot> provider_read(std::string_view window, project::Workspace &workspace, std::string_view id,
                               std::string_view resource) {
    auto context = LX_TRY(requests::RequestContext::make(window, workspace));
    auto [connection, key] = LX_TRY(legacy_credentials(context.directory(), id, "read"));
    auto receipt = read_receipt(context.directory(), connection.id, resource);
    // Only a receipt that does not allow publishing supplies a digest to `fetch`. One that does
    // allow it is judged by its fingerprint below instead.
    std::optional<std::string> digest;
    if (receipt && !receipt->can_publish)
        digest = receipt->html_digest;
    auto out = LX_TRY(fetch("read", connection, key, resource, digest, context));
    // With write-back off the template can still be viewed, but no action is offered. Otherwise
    // "publish" needs the remote fingerprint to equal the one stored after the last verified
    // write, so an edit made elsewhere withdraws it.
    if (!build_info::enabled("integrations.providers.writeback"))
        out.actions.clear();
    else if (receipt && receipt->can_publish && receipt->fingerprint == out.fingerprint)
        out.actions.emplace_back("publish");
    return out;
}

// Checks everything local first, then re-reads the template and compares it with the reviewed
// fingerprint; only then does it branch into publishing the saved draft or sending an update. Both
// branches read the template back and succeed only if it holds exactly the prepared HTML.
Result<Snapshot> provider_write(std::string_view window, project::Workspace &workspace, std::string_view id,
                                std::string_view resource, std::string_view reviewed, std::string_view html,
                                std::string_view action, bool workflow_verified) {
    if (!build_info::enabled("integrations.providers.writeback"))
        return fail("operation_disabled");
    // Exactly 2,097,152 bytes still passes; one more is refused.
    if (html.empty() || html.size() > HTML_LIMIT)
        return fail("Provide valid output HTML");
    auto context = LX_TRY(requests::RequestContext::make(window, workspace));
    auto [connection, key] = LX_TRY(legacy_credentials(context.directory(), id, "update"));
    const bool resend = connection.provider == "resend";
    const bool customer_io = connection.provider == "customer_io";
    resend::Variables names;
    std::string prepared(html);
    // Preparation can change the length, so the limit is applied again to the result. From here on
    // `prepared`, not `html`, is what is hashed, sent and compared. `names` is needed later for
    // the update's variables.
    if (resend) {
        prepared = LX_TRY(resend::prepare(html, names));
        if (prepared.size() > HTML_LIMIT)
            return fail("template_output_too_large");
    }
    auto path = LX_TRY(detail_path(connection.provider, resource));
    auto receipt = read_receipt(context.directory(), connection.id, resource);
    std::optional<std::string> first_digest;
    if (receipt && !receipt->can_publish)
        first_digest = receipt->html_digest;
    auto current = LX_TRY(fetch("update", connection, key, resource, first_digest, context));
    // No change has been sent yet, so stopping here leaves the remote template as it was.
    if (current.fingerprint != reviewed)
        return fail("The remote template changed after review");
    const auto html_digest = project::digest(prepared);
    const auto receipt_file = receipt_path(context.directory(), connection.id, resource);
    auto guard = [&] { return context.current(connection, "update"); };
    // Each remote change is sent once; a lost reply is reported, never re-sent.
    auto send = [&](std::string_view method, const std::string &target, const std::optional<Json> &body) {
        return requests::checked([&] { return request(connection, key, method, target, {}, body); }, guard,
                                 guard);
    };

    if (action == "publish") {
        // The receipt is read again because the fetch above waited on the network, and the file
        // may have changed or gone since the first read.
        auto kept = read_receipt(context.directory(), connection.id, resource);
        if (!kept)
            return fail("Save and verify a Desktop draft first");
        // Resend qualifies outright. Customer.io also needs a verified workflow, a linked template
        // in a single language and standalone HTML. For other providers this stays false, so they
        // cannot be published from here.
        bool provider_ok = resend || (customer_io && workflow_verified && current.linked &&
                                      !current.multiple_languages && standalone_html(prepared));
        // Receipt, remote template and submitted HTML must all describe the same draft. If A was
        // saved and the caller now passes B, the digest differs and publishing is refused rather
        // than releasing A.
        if (!kept->can_publish || kept->fingerprint != current.fingerprint ||
            kept->html_digest != html_digest || current.html != prepared || !provider_ok)
            return fail("The provider draft is no longer eligible for in-app publication");
        auto reply = LX_TRY(send("POST", path + "/publish", std::nullopt));
        // For Customer.io an accepted request is not enough: a reply without the status "done"
        // counts as unconfirmed, and the receipt is kept.
        if (customer_io) {
            auto status = reply.is_object() ? reply.find("status") : reply.end();
            if (!reply.is_object() || status == reply.end() || *status != "done")
                return fail(
                    "The provider has not confirmed publication. Check the workflow before retrying.");
        }
        auto back =
            LX_TRY(read_back(connection, key, resource, std::nullopt, context, guard,
                             "Publish sent but readback failed. Check the provider before retrying."));
        if (back.html != prepared)
            return fail("Publish sent but the provider did not return the reviewed HTML");
        LX_TRY_VOID(guard());
        std::error_code ec;
        // Without the removal, a later read could offer "publish" again for a draft that is
        // already out. The error code is ignored because the publication has succeeded by now.
        fs::remove(receipt_file, ec);
        return back;
    }

    auto change = LX_TRY(update(connection.provider, resource, prepared));
    // The adapter's request must be of the kind the caller chose, and the template as just read
    // must offer it. This also rejects an unknown action name.
    if (change.action != action || !offers(current, action))
        return fail("This template does not support the selected write");
    if (resend) {
        // The body gets a "variables" member only when there is a list to send; otherwise the
        // adapter's request goes out unchanged.
        if (auto list = LX_TRY(resend::added_variables(names, current.variables)))
            change.body["variables"] = Json(std::move(*list));
    }
    // Asked before the write, so that the answer is about earlier edits and not this one. Only an
    // explicit boolean false counts as clean; a failed probe or a missing flag does not stop the
    // update, it just means the result cannot be published from the app.
    bool clean = false;
    if (customer_io && current.linked && !current.multiple_languages && standalone_html(prepared) &&
        current.html && standalone_html(*current.html)) {
        auto probe = send("GET", path + "/unpublished_changes", std::nullopt);
        if (probe && probe->is_object()) {
            auto flag = probe->find("has_unpublished_changes");
            clean = flag != probe->end() && flag->is_boolean() && !flag->get<bool>();
        }
    }
    // The reply's content is not used, because the read-back below is the proof. A failure here or
    // in the read-back returns before the receipt is touched.
    LX_TRY(send(change.method, path, change.body));
    // True when the Brevo template still held the HTML recorded in the receipt. The read-back is
    // then given the digest of the new HTML, since the old digest would no longer match, and so
    // keeps "update" without a listing search.
    const bool brevo_match = connection.provider == "brevo" && receipt && !receipt->can_publish &&
                             matches_brevo_source(current, receipt->html_digest);
    auto back = LX_TRY(read_back(connection, key, resource,
                                 brevo_match ? std::optional(html_digest) : std::nullopt, context, guard,
                                 "Update sent but readback failed. Check the provider before retrying."));
    if (back.html != prepared)
        return fail("Update sent but provider readback did not return the reviewed HTML. Check the provider "
                    "before retrying.");
    const bool can_publish = clean || resend;
    LX_TRY_VOID(guard());
    // The receipt stores the fingerprint from the read-back, not the reviewed one, as later reads
    // and publishing compare against the state after the write. When neither case holds, the old
    // receipt is deleted, because it describes content that has just been replaced.
    if (can_publish || brevo_match) {
        LX_TRY_VOID(project::atomic_write(receipt_file,
                                          receipt_text({back.fingerprint, html_digest, can_publish}), true));
    } else {
        std::error_code ec;
        fs::remove(receipt_file, ec);
    }
    if (can_publish)
        back.actions.emplace_back("publish");
    return back;
}

} // namespace providers
