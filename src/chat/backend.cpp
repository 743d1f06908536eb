/*
 * Runs one assistant turn against a model and returns its answer text or an error code.
 * Backend::of maps the service to a kind, and respond then either posts a request to a hosted API
 * or passes the turn and the located program to the local agent adapter. On the hosted path the
 * status has to reach ReplyBody before the first body bytes, because it sets how many may be kept.
 * The endpoint override is shared by all turns and guarded by a mutex.
 */
#include "chat/backend.h"

#include "agents/chat_adapters.h"

#include <limits>
#include <mutex>

#include "chat/instructions.h"
#include "chat/messages.h"
#include "chat/provider_replies.h"
#include "chat/response_schema.h"
#include "platform/http_client.h"

namespace chat {
namespace {

using support::Json;
namespace http = platform::http_client;

constexpr std::size_t REPLY_CAP = 1'000'000;
constexpr std::size_t ERROR_CAP = 16'000;
constexpr int MAX_OUTPUT_TOKENS = 8000;

std::mutex endpoints_mutex;
std::optional<HostedEndpoints> endpoints_override;

// Returned by value, so a turn keeps one set of addresses and one time limit even if the override
// is replaced while its request runs.
HostedEndpoints endpoints() {
    std::lock_guard lock(endpoints_mutex);
    return endpoints_override.value_or(HostedEndpoints{});
}

// A reply body collected up to a cap chosen by the status once the headers are in; a body that
// would pass the cap stops the transfer at once.
struct ReplyBody {
    long status = 0; // 0 until the headers arrived
    std::size_t cap = 0;
    std::string bytes;
    bool over_cap = false;

    void headers(long code) {
        status = code;
        // A success may hold 1,000,000 bytes; a 400 or 422 gets 16,000 because its body is parsed
        // for the error. Other statuses get 0, so the first non-empty chunk of a 500 ends the
        // transfer.
        cap = code >= 200 && code <= 299 ? REPLY_CAP : code == 400 || code == 422 ? ERROR_CAP : 0;
    }
    bool accept(std::string_view chunk) {
        // Tested before the append, so bytes never outgrows cap: with 15,000 of 16,000 held, a
        // chunk of 1,500 is refused whole, while one of 1,000 still fits.
        if (bytes.size() + chunk.size() > cap) {
            over_cap = true;
            return false;
        }
        bytes.append(chunk);
        return true;
    }
};

// The collected body as JSON, or "chat_invalid_response" when it was cut short, passed its cap or
// does not parse.
Result<Json> read_provider_json(const ReplyBody &body, bool complete) {
    if (!complete || body.over_cap)
        return fail("chat_invalid_response");
    auto json = support::parse_json(body.bytes);
    if (!json)
        return fail("chat_invalid_response");
    return std::move(*json);
}

http::Request request_for(Api api, const HostedEndpoints &where, const std::string &key,
                          std::string_view instructions, Json input) {
    http::Request request;
    request.method = "POST";
    Json body;
    // Both bodies keep the instructions apart from the conversation, under different member names;
    // the reply schema goes into the OpenAI body alone.
    if (api == Api::openai) {
        request.url = where.openai + "/v1/responses";
        request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
        body = Json{{"input", std::move(input)},
                    {"instructions", instructions},
                    {"max_output_tokens", MAX_OUTPUT_TOKENS},
                    {"model", "gpt-6-luna"},
                    {"store", false},
                    {"text",
                     {{"format",
                       {{"name", "lanternix_chat"},
                        {"schema", response_schema()},
                        {"strict", true},
                        {"type", "json_schema"}}}}}};
    } else {
        request.url = where.anthropic + "/v1/messages";
        request.headers = {
            {"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
        body = Json{{"max_tokens", MAX_OUTPUT_TOKENS},
                    {"messages", std::move(input)},
                    {"model", "claude-sonnet-5-5"},
                    {"system", instructions}};
    }
    request.body = support::dump(body);
    return request;
}

Result<std::string> hosted(Api api, const Service &service, const adapters::TurnInput &input) {
    if (!input.scope)
        return fail("lanternix_profile_required");
    std::string key = LX_TRY(service.key(*input.scope));
    const HostedEndpoints where = endpoints();
    // Redirects are not followed, so a 3xx ends as a failure status below and the key header goes
    // to no second address. With max_body this large, ReplyBody's cap is the limit that takes
    // effect.
    http::Client client(http::Options{.timeout = where.timeout,
                                      .max_body = std::numeric_limits<std::uint32_t>::max(),
                                      .follow_redirects = false});
    Json conversation = LX_TRY(model_input(api, input.model_input, input.messages, input.context));
    http::Request request = request_for(api, where, key, input.instructions, std::move(conversation));
    ReplyBody body;
    request.on_status = [&body](long status) { body.headers(status); };
    request.on_body = [&body](std::string_view chunk) { return body.accept(chunk); };
    request.cancel = input.cancel;
    auto sent = client.send(request);

    // The status is examined before the transfer's own result: a timeout before the headers gives
    // chat_timeout, but one halfway through a 200 body gives chat_invalid_response.
    if (body.status == 0) {
        // Nothing of a reply arrived.
        if (!sent && sent.error().kind == http::Error::Kind::timeout)
            return fail("chat_timeout");
        return fail("chat_unavailable");
    }
    if (body.status >= 200 && body.status <= 299) {
        Json reply = LX_TRY(read_provider_json(body, sent.has_value()));
        return provider_reply(api, reply);
    }
    Json error_body;
    // An error body that is cut short, too long or not JSON becomes a null value, so the turn
    // still fails by its status and not with chat_invalid_response.
    if (body.status == 400 || body.status == 422)
        error_body = read_provider_json(body, sent.has_value()).value_or(Json());
    return fail(provider_http_failure(api, body.status, error_body));
}

} // namespace

HostedEndpoints hosted_endpoints() {
    return endpoints();
}

namespace testing {
void set_hosted_endpoints(std::optional<HostedEndpoints> replacement) {
    std::lock_guard lock(endpoints_mutex);
    endpoints_override = std::move(replacement);
}
} // namespace testing

} // namespace chat

namespace chat::adapters {

Backend Backend::of(chat::Service service) {
    switch (service.kind) {
    case Service::openai:
    case Service::claude:
        return {Kind::api, service};
    case Service::gemini:
        return {Kind::antigravity, service};
    // A service kind without a case above is treated as a command-line tool.
    default:
        return {Kind::cli, service};
    }
}

Result<std::string> Backend::respond(const TurnInput &input) const {
    switch (kind) {
    case Kind::api:
        // Relies on the pairing made in of: an api backend whose service is not openai is sent to
        // Anthropic.
        return hosted(service.kind == Service::openai ? Api::openai : Api::anthropic, service, input);
    case Kind::cli:
    case Kind::antigravity: {
        auto program = LX_TRY(executable());
        return local_response(*this, input, program);
    }
    }
    return fail("chat_unavailable");
}

} // namespace chat::adapters
