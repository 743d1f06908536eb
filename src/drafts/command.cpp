/*
 * Takes a draft request from the project check to its answer. `provider_draft` first confirms that
 * the given root is the window's project and applies the browse gates, then answers account
 * actions, Mailchimp sections and source lookups directly. The remaining kinds get a `Call`, which
 * bundles the request context with the folders they work in, and `handle` routes them by the type
 * the variant holds. The workspace is checked on both sides of that routing, so an answer is
 * returned only if the second check also passes.
 */
#include "command.h"

#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "git/git.h"
#include "drafts/accounts.h"
#include "drafts/browse.h"
#include "drafts/push.h"
#include "drafts/records.h"
#include "drafts/sections.h"
#include "drafts/test_send.h"
#include "providers/requests.h"

namespace provider_drafts {

namespace fs = std::filesystem;
using support::Json;

fs::path drafts_folder(const fs::path &profile) {
    return profile / "provider-drafts";
}

namespace {

Status gate(const Action &action) {
    if (std::holds_alternative<action::Browse>(action) &&
        !build_info::enabled("integrations.providers.inflection.browse"))
        return fail("operation_disabled");
    // This kind serves two providers, so it is refused only when both keys are off. With the Kit
    // key on and the Mailchimp key off, a request passes here whichever provider it names.
    if (std::holds_alternative<action::BrowseSaved>(action) &&
        !build_info::enabled("integrations.providers.mailchimp.campaignBrowser") &&
        !build_info::enabled("integrations.providers.kit.broadcastBrowser"))
        return fail("operation_disabled");
    return {};
}

Result<Json> source(const fs::path &root, const action::Source &request) {
    // The extension is tested only when no commit is named; with a commit the path goes straight
    // to the git lookup.
    if (!request.commit && !email_path(request.path))
        return fail("invalid_source");
    auto commit = request.commit ? std::optional<std::string_view>(*request.commit) : std::nullopt;
    auto revision = git::committed_provider_source(root, request.path, commit);
    if (!revision)
        return fail("invalid_source");
    // A lookup that worked but found no revision is answered with null, not with an error, so
    // callers can tell it from a refused path.
    if (!*revision)
        return Json(nullptr);
    return Json(**revision);
}

// These kinds are answered without a `RequestContext`. A new account kind has to be listed here,
// or it runs on to `handle` and is refused there.
bool account_kind(const Action &action) {
    return std::holds_alternative<action::Accounts>(action) ||
           std::holds_alternative<action::AuthOptions>(action) ||
           std::holds_alternative<action::ConnectOauth>(action) ||
           std::holds_alternative<action::Connect>(action) ||
           std::holds_alternative<action::Disconnect>(action);
}

// The variant holds one alternative at a time, so the order of the tests does not matter. Account,
// section and source kinds have no branch because `provider_draft` returns before reaching this
// point; a kind without a branch ends as "operation_disabled".
Result<Json> handle(const Call &call, const Action &action) {
    if (const auto *request = std::get_if<action::Create>(&action))
        return create(call, *request);
    if (const auto *request = std::get_if<action::Update>(&action))
        return update(call, *request);
    if (const auto *request = std::get_if<action::Resume>(&action))
        return resume(call, *request);
    if (const auto *request = std::get_if<action::Receipts>(&action))
        return receipts(call, *request);
    if (const auto *request = std::get_if<action::Capture>(&action))
        return capture(call, *request);
    if (const auto *request = std::get_if<action::Destinations>(&action))
        return destinations(call, *request);
    if (const auto *request = std::get_if<action::Read>(&action))
        return read(call, *request);
    if (const auto *request = std::get_if<action::Latest>(&action))
        return latest(call, *request);
    if (const auto *request = std::get_if<action::Browse>(&action))
        return browse(call, *request);
    if (const auto *request = std::get_if<action::BrowseSaved>(&action))
        return browse_saved(call, *request);
    if (const auto *request = std::get_if<action::Test>(&action))
        return test_send(call, *request);
    return fail("operation_disabled");
}

} // namespace

namespace mailchimp_sections {

// The general section key is the base and the push keys can only narrow it: with
// `sections.enabled` off, a template push is refused even if `templatePush` is on. Other section
// requests need the general key alone.
Status require(const Action &request) {
    bool on = build_info::enabled("integrations.providers.mailchimp.sections.enabled");
    if (std::holds_alternative<Draft>(request) || std::holds_alternative<PushDraft>(request))
        on = on && build_info::enabled("integrations.providers.mailchimp.sections.draftPush");
    if (std::holds_alternative<PushTemplate>(request))
        on = on && build_info::enabled("integrations.providers.mailchimp.sections.templatePush");
    if (!on)
        return fail("operation_disabled");
    return {};
}

} // namespace mailchimp_sections

Result<Json> provider_draft(shell::App &app, std::string_view window, project::Workspace &workspace,
                            std::string_view root, const Action &action) {
    auto project_root = LX_TRY(root_for(window, workspace, root));
    LX_TRY_VOID(gate(action));
    if (account_kind(action))
        return account_action(action, app, window);
    if (const auto *sections = std::get_if<action::MailchimpSections>(&action)) {
        LX_TRY_VOID(mailchimp_sections::require(sections->request));
        return mailchimp_sections::handle(window, workspace, root, sections->request, sections->connection);
    }
    if (const auto *request = std::get_if<action::Source>(&action))
        return source(project_root, *request);

    auto context = LX_TRY(providers::requests::RequestContext::make(window, workspace));
    // The root is resolved a second time because the project may have changed while the context
    // was made; a changed project ends here as "wrong_workspace".
    project_root = LX_TRY(root_for(window, workspace, root));
    // `context` is held by reference and `root_text` is a view of the caller's text, so a handler
    // must not keep the `Call` after it returns. The receipt folder is filled in afterwards
    // because it is derived from `call.drafts`.
    Call call{context, drafts_folder(context.directory()), {}, project_root, root};
    call.receipts = receipt_dir(call.drafts, root);
    LX_TRY_VOID(context.workspace_current());
    auto answer = handle(call, action);
    // A failure here replaces the handler's answer, even a successful one. Only the answer is
    // dropped: nothing here undoes what the handler has already done.
    LX_TRY_VOID(context.workspace_current());
    return answer;
}

} // namespace provider_drafts
