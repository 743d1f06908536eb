/*
 * Runs the browser sign-in, an OAuth authorization code flow with PKCE and a loopback redirect.
 * cloud_connect notes the cancellation count and the connection generation, binds the listener,
 * opens the browser, waits for the redirect, trades the code for tokens and records them under the
 * refresh lock. The wait reads many connections side by side and hands each finished request to
 * parse_callback, which accepts only one carrying the expected state. The ticket is compared
 * during the wait and on both sides of the token request, the generation just before the record is
 * stored.
 */
#include "cloud/sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/oauth_return.h"
#include "cloud/access_tokens.h"
#include "cloud/client.h"
#include "cloud/endpoints.h"
#include "cloud/shared_connection.h"
#include "context/build_info.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "platform/shell.h"
#include "support/base64.h"
#include "support/digest.h"
#include "support/random.h"
#include "support/text.h"
#include "support/utf8.h"

namespace cloud {

using Clock = std::chrono::steady_clock;
using support::Json;

namespace {

// How long the wait sleeps between two looks at the listener, at most.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{80};

std::string os_error(int error) {
    return std::strerror(error);
}

// Rounds up, so that 0.3 ms left gives poll 1 and not 0, which would make the caller spin until
// the time is reached. A time already past gives 0, and the upper bound keeps the value within
// int.
int remaining_ms(Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 60'000));
}

// Form decoding of one key or value: "+" is a space, "%XY" a byte; a "%" without two hexadecimal
// digits stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            // Both digits must lie inside the text: in "a%4" the percent sign at index 1 fails 3 <
            // 3 and is copied as it is. "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && support::hex_value(text[i + 1]) >= 0 &&
                   support::hex_value(text[i + 2]) >= 0) {
            out += char(support::hex_value(text[i + 1]) * 16 + support::hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool is_word_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// How many connections are read at once; past it the oldest is dropped unanswered, so that a crowd
// of idle connections cannot keep a new one (the browser's) from being read.
constexpr std::size_t MOST_PENDING = 128;

// A connection whose request is still arriving: its bytes so far and the end of its time.
struct Pending {
    // Owned: the destructor closes it, and -1 marks a moved-from value with nothing to close.
    int fd = -1;
    std::string request;
    Clock::time_point until;
    Pending(int fd, Clock::time_point until) : fd(fd), until(until) {}
    Pending(Pending &&other) noexcept
        : fd(std::exchange(other.fd, -1)), request(std::move(other.request)), until(other.until) {}
    // Swapping hands the old descriptor to the other side, whose destructor closes it. Erasing the
    // first element of the pending list relies on this: the dropped descriptor travels to the last
    // slot and is closed there.
    Pending &operator=(Pending &&other) noexcept {
        std::swap(fd, other.fd);
        request.swap(other.request);
        until = other.until;
        return *this;
    }
    ~Pending() {
        if (fd >= 0)
            ::close(fd);
    }
    // Reads what has arrived; true once the request is whole: the end of its head, LONGEST_REQUEST
    // bytes, the peer's end or an error.
    bool read() {
        char buffer[LONGEST_REQUEST];
        for (;;) {
            // Asks only for what is left up to LONGEST_REQUEST. Some room is always left, since a
            // request that reaches the limit counts as whole and is not read again.
            ssize_t n = ::recv(fd, buffer, LONGEST_REQUEST - request.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Having nothing to read yet keeps the connection waiting. Any other error counts as
            // whole, so that the loop finishes with the connection instead of polling it again.
            if (n < 0)
                return errno != EAGAIN && errno != EWOULDBLOCK;
            if (n == 0)
                return true;
            request.append(buffer, std::size_t(n));
            // Searches the whole request and not just the new bytes, because the blank line may be
            // split between two reads.
            return request.size() >= LONGEST_REQUEST || request.find("\r\n\r\n") != std::string::npos;
        }
    }
};

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error; the default SIGPIPE
        // would end the process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the browser left: nothing to tell it
        bytes.remove_prefix(std::size_t(n));
    }
}

// Any difference from the ticket counts, whatever its size; without a ticket there is nothing to
// cancel.
bool cancelled(std::optional<std::uint64_t> ticket,
               const std::atomic<std::uint64_t> &counter = CONNECT_CANCELLATION) {
    return ticket && counter.load() != *ticket;
}

} // namespace

// Two UUIDs without their hyphens give 2 * 32 = 64 hexadecimal characters, within the 43 to 128
// that PKCE allows for a verifier.
std::string secret() {
    std::string out;
    for (int i = 0; i < 2; ++i)
        for (char c : support::uuid_v4())
            if (c != '-')
                out += c;
    return out;
}

// Encodes the raw digest bytes, not their hexadecimal form, as the S256 method requires. Only this
// value goes into the browser's URL; the verifier itself is first sent with the token request.
std::string challenge(std::string_view verifier) {
    auto digest = support::sha256(verifier);
    return support::base64url_encode(
        std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

Result<std::string> authorize_url(std::string_view state, std::string_view verifier) {
    std::string endpoint = endpoints::web_app("/oauth/authorize");
    // The origin is a compiled-in (or test) setting; anything but an absolute https URL without
    // a query or fragment is a broken build, not a URL to open.
    if (!endpoint.starts_with("https://") || endpoint.size() <= 8 ||
        endpoint.find_first_of("?# \t\r\n") != std::string::npos)
        return fail("Invalid authorize URL");
    // The redirect URI and the resource are sent again with the token request, and the two
    // requests have to agree: change them together.
    return endpoint + "?" +
           platform::http_client::form_encode({
               {"client_id", std::string(endpoints::CLIENT_ID)},
               {"response_type", "code"},
               {"state", std::string(state)},
               {"redirect_uri", std::string(REDIRECT_URI)},
               {"resource", endpoints::mcp_origin()},
               {"scope", std::string(SCOPE)},
               {"code_challenge_method", "S256"},
               {"code_challenge", challenge(verifier)},
           });
}

Listener &Listener::operator=(Listener &&other) noexcept {
    // Without this test, assigning a listener to itself would close the socket it is meant to
    // keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Listener::~Listener() {
    close();
}

void Listener::close() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

Result<Listener> bind_loopback(std::uint16_t port) {
    // The descriptor is owned from the start, so the failing returns below close it.
    Listener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd() < 0)
        return fail("lanternix_oauth_busy");
    // Lets a new sign-in bind the port while connections of an earlier one are still in TIME_WAIT.
    int on = 1;
    (void)::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Listening on the loopback address alone keeps other machines from connecting.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.fd(), 16) != 0)
        return fail("lanternix_oauth_busy");
    return listener;
}

// The whole request must be UTF-8, but beyond that only its first line counts; headers are
// ignored. The state is compared before a denial is accepted, so an error reply without the right
// state is refused too.
Callback parse_callback(std::string_view request, std::string_view expected_state) {
    Callback refused;
    if (!support::is_utf8(request))
        return refused;
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.size() < request.size() && line.ends_with('\r'))
        line.remove_suffix(1);
    if (!line.starts_with("GET "))
        return refused;
    std::string_view rest = line.substr(4);
    auto start = std::find_if_not(rest.begin(), rest.end(), is_word_separator);
    auto end = std::find_if(start, rest.end(), is_word_separator);
    std::string_view target(start, end);
    // The prefix with its question mark is 10 characters long, the same 10 that are cut off below;
    // a target without a query is refused.
    if (target.size() < 10 || !target.starts_with("/callback?"))
        return refused;

    std::optional<std::string> code, state, error;
    std::string_view query = target.substr(10);
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        // Removes the ampersand along with the pair. The last pair has none: with 7 characters
        // left, min(7, 8) removes just those 7.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        if (pair.empty())
            continue;
        auto equals = pair.find('=');
        std::string key = form_decode(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
        std::optional<std::string> *slot = key == "code"    ? &code
                                           : key == "state" ? &state
                                           : key == "error" ? &error
                                                            : nullptr;
        if (!slot)
            continue;
        // A repeated code, state or error is refused, even with equal values, instead of choosing
        // one of the two.
        if (*slot)
            return refused;
        *slot = std::move(value);
    }
    if (code && (code->empty() || code->size() > LONGEST_CODE))
        return refused;
    if (!state || *state != expected_state)
        return refused;
    // Exactly one of code and error must be present; both or neither is refused.
    if (code.has_value() == error.has_value())
        return refused;
    if (error)
        return Callback{Callback::Kind::denied, {}};
    return Callback{Callback::Kind::code, std::move(*code)};
}

Result<std::string> loopback_code_until(Listener listener, std::string_view expected_state,
                                        std::optional<std::string_view> locale, bool page,
                                        std::chrono::milliseconds time_limit,
                                        std::optional<std::uint64_t> ticket) {
    // Fills in the process-wide counter; the other overload lets the caller bring its own.
    return loopback_code_until(std::move(listener), expected_state, locale, page, time_limit, ticket,
                               CONNECT_CANCELLATION);
}

Result<std::string> loopback_code_until(Listener listener, std::string_view expected_state,
                                        std::optional<std::string_view> locale, bool page,
                                        std::chrono::milliseconds time_limit,
                                        std::optional<std::uint64_t> ticket,
                                        const std::atomic<std::uint64_t> &counter) {
    int flags = ::fcntl(listener.fd(), F_GETFL);
    // With a blocking listener the accept loop would hang once the queue is empty, and neither the
    // deadline nor a cancellation would be noticed.
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(os_error(errno));
    auto deadline = Clock::now() + time_limit;
    // Every connection is read at once, each within its own second: one that sends nothing never
    // holds up the others, the browser's redirect among them.
    std::vector<Pending> pending;
    std::vector<pollfd> polled;
    for (;;) {
        if (Clock::now() >= deadline)
            return fail("lanternix_oauth_expired");
        if (cancelled(ticket, counter))
            return fail("lanternix_oauth_cancelled");
        for (;;) {
            // On Linux an accepted socket does not inherit the listener's O_NONBLOCK, so it is
            // asked for here.
            int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // A client that left before it was accepted is no reason to end the wait.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return fail("Lanternix authorization was interrupted");
                break;
            }
            // Takes effect when the connection is switched to blocking for the page: a send then
            // waits at most one second for a browser that does not read.
            timeval send_limit{1, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            if (pending.size() == MOST_PENDING)
                pending.erase(pending.begin());
            // The limit runs from the accept and does not grow as bytes arrive, so a slow sender
            // cannot extend its stay.
            pending.emplace_back(fd, std::min(deadline, Clock::now() + REQUEST_TIME_LIMIT));
        }

        // Sleeps until a connection or a request's bytes arrive, a request's time ends or the pause
        // ends, whichever is first.
        auto wake = std::min(deadline, Clock::now() + ACCEPT_PAUSE);
        // Slot 0 is the listener, so pending[i] belongs to polled[i + 1]; pending must keep its
        // order and size until the loop below has used the results.
        polled.assign(1, pollfd{listener.fd(), POLLIN, 0});
        for (const auto &connection : pending) {
            polled.push_back(pollfd{connection.fd, POLLIN, 0});
            wake = std::min(wake, connection.until);
        }
        if (::poll(polled.data(), polled.size(), remaining_ms(wake)) < 0 && errno != EINTR)
            return fail("Lanternix authorization was interrupted");

        std::vector<Pending> waiting;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            auto &connection = pending[i];
            // read is called only when poll reported something, hang-ups and errors included. A
            // connection whose time has run out is judged by the bytes it has sent so far.
            bool whole =
                (polled[i + 1].revents != 0 && connection.read()) || Clock::now() >= connection.until;
            if (!whole) {
                waiting.push_back(std::move(connection));
                continue;
            }
            Callback callback = parse_callback(connection.request, expected_state);
            // A request that is not the expected redirect gets its answer, but the wait goes on,
            // so a stray visitor to the port does not end the sign-in.
            if (callback.kind == Callback::Kind::bad_request) {
                write_all(connection.fd, BAD_REQUEST);
                continue;
            }
            // The page may not fit the socket's buffer at once: it is written blocking, within
            // the send limit.
            int connection_flags = ::fcntl(connection.fd, F_GETFL);
            if (connection_flags < 0 || ::fcntl(connection.fd, F_SETFL, connection_flags & ~O_NONBLOCK) != 0)
                return fail(os_error(errno));
            bool denied = callback.kind == Callback::Kind::denied;
            write_all(connection.fd, oauth_return::response(locale, denied, page));
            if (denied)
                return fail("lanternix_oauth_denied");
            // Returning closes the listener and the other pending connections, as this function
            // owns them all.
            return std::move(callback.code);
        }
        // Replacing the list destroys the connections that were answered, which closes them; those
        // that moved to waiting left -1 behind.
        pending = std::move(waiting);
    }
}

Result<Tokens> record_tokens(std::string_view account, Json reply, std::string context,
                             std::uint64_t expected_generation) {
    // Held from the generation check to the store, so that cloud_disconnect, which takes the same
    // lock, cannot slip in between.
    auto lock = connection_lock::LOCK.lock();
    if (!lock)
        return fail("lanternix_unavailable");
    // A disconnect or another sign-in since the caller read the generation makes it differ, and
    // the new tokens are dropped.
    if (LX_TRY(shared::generation()) != expected_generation)
        return fail("lanternix_connection_changed");
    auto previous = stored(account);
    auto tokens =
        LX_TRY(decoded_tokens(std::move(reply), std::move(context), previous ? &*previous : nullptr));
    // Comes before the store: if it fails, the new record is not written.
    LX_TRY_VOID(sync_api_session(account, tokens));
    LX_TRY_VOID(store(account, tokens));
    return tokens;
}

Result<CloudStatus> cloud_connect(shell::App &app, std::string_view label, std::optional<std::string> locale,
                                  std::optional<std::string> intent) {
    LX_TRY_VOID(require_account());
    if (intent && *intent != "signup")
        return fail("operation_disabled");
    // Taken before the first slow step, so that a cancellation during any of the steps up to the
    // last check is noticed.
    std::uint64_t ticket = CONNECT_CANCELLATION.load();
    if (auto loaded = shared::load(label); !loaded) {
        // An item that holds neither a record nor null would otherwise stop every sign-in for
        // good; the new record replaces it. Any other failure to read still stops here.
        if (loaded.error() != "lanternix_auth_rejected")
            return fail(loaded.error());
    }
    // Read after the load on purpose: a migration raises the generation itself, from 0 to 1, and
    // happening later it would look like a change of connection and make record_tokens refuse.
    std::uint64_t expected_generation = LX_TRY(shared::generation());
    // Bound before the browser opens, so that the redirect finds a listener and a taken port stops
    // the sign-in before a page is shown.
    auto listener = LX_TRY(bind_loopback());
    std::string state = secret();
    std::string verifier = secret();
    std::string url = LX_TRY(authorize_url(state, verifier));
    if (!platform::desktop::current().open(url))
        return fail("Could not open the system browser");
    bool page = build_info::enabled("integrations.cloud.oauthCallbackPage");

    Result<std::string> code = fail("Could not receive Lanternix authorization");
    try {
        code = loopback_code_until(std::move(listener), state, locale, page, SIGN_IN_TIME_LIMIT, ticket);
    } catch (...) {
        // The listener was closed as the exception left it; the error above stands.
    }
    if (!code)
        return fail(code.error());
    // A cancellation can arrive after the wait's last look, for instance while the callback page
    // is being written.
    if (cancelled(ticket))
        return fail("lanternix_oauth_cancelled");

    auto http = LX_TRY(client());
    // The server hashes code_verifier and compares it with the challenge from the authorize URL,
    // so the code alone is not enough to obtain tokens.
    Json reply = LX_TRY(response_json(http, endpoints::token_request({
                                                {"grant_type", "authorization_code"},
                                                {"code", *code},
                                                {"code_verifier", verifier},
                                                {"client_id", std::string(endpoints::CLIENT_ID)},
                                                {"redirect_uri", std::string(REDIRECT_URI)},
                                                {"resource", endpoints::mcp_origin()},
                                            })));
    if (cancelled(ticket))
        return fail("lanternix_oauth_cancelled");

    // Taken only now, so that renewals are not held up while the user is in the browser. A
    // disconnect that comes after the last cancellation check is still caught by the generation in
    // record_tokens.
    std::lock_guard renewal(refresh_lock::LOCK);
    // Each sign-in gets a context of its own, which stored_connection compares to tell this
    // connection from an earlier one.
    LX_TRY_VOID(record_tokens(SHARED_ACCOUNT, std::move(reply), secret(), expected_generation));
    (void)app.emit_all("lanternix:oauth-changed", Json(nullptr));
    return cloud_status(label);
}

} // namespace cloud
