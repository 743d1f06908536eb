#pragma once
// Signing in to the cloud service through the user's browser: the OAuth 2.0 authorization code
// grant with PKCE (S256). The authorization page opens in the browser, which comes back to a
// loopback listener on 127.0.0.1:57483; the code is exchanged at the token endpoint and the new
// record becomes the shared connection.
//
// Nothing of a sign-in outlives it: state, verifier and context are made per sign-in from the
// system's CSPRNG and are never logged. At most one sign-in listens at a time, because the port
// can be bound once; a disconnect moves CONNECT_CANCELLATION and the sign-in in flight gives up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/account.h"
#include "cloud/tokens.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace cloud {

inline constexpr std::uint16_t LOOPBACK_PORT = 57483;
inline constexpr std::string_view REDIRECT_URI = "http://127.0.0.1:57483/callback";
inline constexpr std::string_view SCOPE =
    "email_clients:read email_tests:read email_tests:create account_limits:read";
inline constexpr std::chrono::seconds SIGN_IN_TIME_LIMIT{180};
// The whole of one redirect request must arrive within this time (and before the deadline).
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{1};
inline constexpr std::size_t LONGEST_REQUEST = 8192;
inline constexpr std::size_t LONGEST_CODE = 2048;

// 64 lowercase hexadecimal characters: two random UUIDs without their hyphens.
std::string secret();
// The PKCE S256 challenge of a verifier: unpadded base64url of its SHA-256 (43 characters).
std::string challenge(std::string_view verifier);

// The authorization page with the sign-in's query, or "Invalid authorize URL".
Result<std::string> authorize_url(std::string_view state, std::string_view verifier);

// A bound TCP listener on 127.0.0.1, closed when dropped.
class Listener {
public:
    Listener() = default;
    explicit Listener(int fd) : fd_(fd) {}
    Listener(Listener &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Listener &operator=(Listener &&other) noexcept;
    ~Listener();
    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
};

// Binds 127.0.0.1:`port` with SO_REUSEADDR (a sign-in right after another must not wait for
// TIME_WAIT) and never SO_REUSEPORT (no other socket may share the port and take the redirect).
// lanternix_oauth_busy when the port cannot be bound.
Result<Listener> bind_loopback(std::uint16_t port = LOOPBACK_PORT);

// What one redirect request says.
struct Callback {
    enum class Kind { bad_request, code, denied };
    Kind kind = Kind::bad_request;
    std::string code; // Kind::code only
};
Callback parse_callback(std::string_view request, std::string_view expected_state);

// The answer to a refused request: 66 bytes, no body.
inline constexpr std::string_view BAD_REQUEST =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Waits for the redirect that carries `expected_state`: the code, or lanternix_oauth_denied,
// lanternix_oauth_expired (time limit), lanternix_oauth_cancelled (the counter moved from
// `ticket`). Refused requests get BAD_REQUEST and the wait goes on. Takes the listener and closes
// it before returning. Blocks for up to the time limit: run it on the blocking pool.
Result<std::string> loopback_code_until(Listener listener, std::string_view expected_state,
                                        std::optional<std::string_view> locale, bool page,
                                        std::chrono::milliseconds time_limit,
                                        std::optional<std::uint64_t> ticket);
// The same wait for another sign-in, cancelled when `counter` moves from `ticket`.
Result<std::string> loopback_code_until(Listener listener, std::string_view expected_state,
                                        std::optional<std::string_view> locale, bool page,
                                        std::chrono::milliseconds time_limit,
                                        std::optional<std::uint64_t> ticket,
                                        const std::atomic<std::uint64_t> &counter);

// Stores the token reply as the record of `account` under the connection lock, unless the shared
// connection changed generation since `expected_generation` (lanternix_connection_changed).
Result<Tokens> record_tokens(std::string_view account, support::Json reply, std::string context,
                             std::uint64_t expected_generation);

// The whole sign-in for the window `label`, answered with its status. Blocks on the browser and
// the network: run it on the blocking pool.
Result<CloudStatus> cloud_connect(shell::App &app, std::string_view label, std::optional<std::string> locale,
                                  std::optional<std::string> intent);

} // namespace cloud
