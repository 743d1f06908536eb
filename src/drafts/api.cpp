/*
 * Builds the client for one account and sends its requests, with a guard run around each of them.
 * The path starts in scoped_client(), which checks the context, has client() obtain the secret,
 * checks again and leaves the check in the client as its guard. From then on call() is the single
 * way out: body(), verify(), fetch() and authorize_write() go through it and differ in how they
 * judge the reply. A replaceable clock, shared by the whole process behind a mutex, lives here
 * too.
 */
#include "api.h"

#include <chrono>
#include <limits>
#include <mutex>

#include "platform/keychain.h"
#include "providers/adapters.h"
#include "drafts/oauth.h"
#include "providers/registry.h"
#include "providers/requests.h"
#include "support/utf8.h"

namespace provider_drafts {

using support::Json;

namespace {

// Protects clock_override, which may be replaced on one thread while another asks for the time.
std::mutex clock_mutex;
std::function<std::uint64_t()> clock_override;

} // namespace

// The replacement clock runs while the mutex is held, so it must not call now_seconds() or
// set_clock() itself; the mutex is not recursive.
std::uint64_t now_seconds() {
    {
        std::lock_guard lock(clock_mutex);
        if (clock_override)
            return clock_override();
    }
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A system time before the epoch gives 0 instead of wrapping to a huge unsigned number.
    return since.count() < 0 ? 0
                             : std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

namespace testing {
// Passing an empty function brings the system clock back.
void set_clock(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(clock);
}
} // namespace testing

Result<Api> Api::make(Account account, std::string secret) {
    const auto *adapter = LX_TRY(provider_adapters::get(account.provider.id()));
    // Only the success of this call matters; the URL is dropped. It makes a bad region fail here,
    // before the client exists.
    LX_TRY(adapter->base_url(std::optional<std::string>(account.region)));
    auto http = provider_http::client();
    if (!http)
        return fail("provider_unavailable");
    Api out;
    out.account_ = std::move(account);
    out.secret_ = std::move(secret);
    out.http_ = std::move(*http);
    return out;
}

Result<Remote> Api::call(std::string_view method, std::string_view path, const wire::Pairs &query,
                         const std::optional<Json> &body, Remote *arrived) const {
    const auto *adapter = LX_TRY(provider_adapters::get(account_.provider.id()));
    auto request = LX_TRY(
        adapter->request(http_, std::optional<std::string>(account_.region), secret_, method, path, body));
    request.add_query(query);
    // A refusal here stops the request before it is sent.
    if (guard)
        LX_TRY_VOID(guard());
    auto reply = provider_http::send_json(std::move(request), true);
    // The second check runs even when sending failed, and its code then replaces the send error.
    // `arrived` is written only if a reply came and the guard refused it; otherwise it is left
    // untouched, so callers must start with an empty record.
    if (guard) {
        if (auto checked = guard(); !checked) {
            if (reply && arrived)
                *arrived = Remote{std::move(reply->body), reply->status, reply->retry_after};
            return fail(checked.error());
        }
    }
    if (!reply)
        return fail(reply.error());
    return Remote{std::move(reply->body), reply->status, reply->retry_after};
}

Result<Json> Api::body(std::string_view method, std::string_view path, const std::optional<Json> &body,
                       Remote *arrived) const {
    auto reply = LX_TRY(call(method, path, {}, body, arrived));
    if (reply.status == 429)
        return fail("rate_limited");
    return std::move(reply.body);
}

Status Api::verify(const wire::Probe &probe) const {
    auto reply = LX_TRY(call("GET", probe.path, probe.query, std::nullopt));
    if (reply.status == 429)
        return fail("rate_limited");
    if (!member(reply.body, probe.key).is_array())
        return fail("unexpected_response");
    return {};
}

Result<Fetched> Api::fetch(std::string_view destination, std::string_view remote) const {
    const auto &adapter = account_.provider.wire();
    if (adapter.account_destination && destination.empty())
        LX_TRY_VOID(provider_registry::require_with(account_.provider.id(), "browseSaved"));
    auto path = LX_TRY(adapter.detail_path(destination, remote));
    auto detail = LX_TRY(call("GET", path, adapter.detail_pairs(), std::nullopt));
    // Both statuses mean "not yet". The wait is at least one second: a retry_after of 0 becomes 1,
    // 12 stays 12, and a missing one becomes 3.
    if (detail.status == 202 || detail.status == 429)
        return Fetched(Pending{detail.retry_after ? std::max<std::uint64_t>(*detail.retry_after, 1) : 3});
    Json content;
    if (adapter.content_suffix) {
        auto read = body("GET", path + std::string(*adapter.content_suffix), std::nullopt);
        if (!read) {
            // A regular campaign still in "save" status may have no content yet, so
            // "remote_missing" is accepted for it and the content stays null. Other errors,
            // including "rate_limited" on this second request, fail the whole fetch.
            bool saved_campaign = member(detail.body, "type") == Json("regular") &&
                                  member(detail.body, "status") == Json("save");
            if (read.error() != "remote_missing" || !saved_campaign)
                return fail(read.error());
        } else {
            content = std::move(*read);
        }
    }
    return Fetched(LX_TRY(snapshot(account_.provider, destination, remote, detail.body, content)));
}

Status Api::authorize_write() const {
    const auto &adapter = account_.provider.wire();
    // Providers without a permissions path pass without a request.
    if (!adapter.permissions_path)
        return {};
    auto reply = LX_TRY(body("GET", *adapter.permissions_path, std::nullopt));
    const auto &posts = member(member(reply, "data"), "posts");
    if (!posts.is_array())
        return fail("provider_permission");
    for (const auto &right : posts)
        if (right == Json("write"))
            return {};
    return fail("provider_permission");
}

Result<Api> client(const Account &account) {
    // An OAuth account's secret is its current access token, refreshed when due.
    if (account.oauth)
        return Api::make(account, LX_TRY(provider_oauth::access(keychain_service(), account.id)));
    auto secret = platform::keychain::read(keychain_service(), account.id);
    if (!secret || !support::is_utf8(*secret))
        return fail("keychain_unavailable");
    return Api::make(account, std::move(*secret));
}

Result<Api> scoped_client(const providers::requests::RequestContext &context,
                          const std::filesystem::path &drafts, const Account &account,
                          std::string operation) {
    // The context is captured by reference and must outlive the client that keeps this check; the
    // path, account and operation are copies.
    auto check = [&context, drafts, account, operation]() -> Status {
        LX_TRY_VOID(context.workspace_current());
        return check_account(drafts, account, operation);
    };
    LX_TRY_VOID(check());
    auto api = LX_TRY(client(account));
    // Obtaining the secret can take time, for instance to refresh a token, so the context is
    // checked again before the client is handed out.
    LX_TRY_VOID(check());
    api.guard = std::move(check);
    return api;
}

} // namespace provider_drafts
