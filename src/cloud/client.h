#pragma once
// What every cloud account operation shares: the two feature gates, the HTTP client for the
// maker's cloud service and its JSON replies, and the process-wide locks.
//
// Lock order, for sign-in, renewal, the identity write-back and disconnect alike:
// refresh_lock::LOCK, then connection_lock::LOCK, then api_sessions::SESSIONS, then a session's
// record; the shared connection's own mutex is taken and released innermost, inside the calls
// made under them. No thread-blocking lock but the refresh lock is held while a reply from the
// network is awaited, and the refresh lock is only ever waited for on the blocking pool, so a
// waiting renewal never pins a worker.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <variant>

#include "platform/http_client.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace cloud {

// Nothing, or lanternix_api_disabled when a key of the cloud account is off.
Status require_account();
// require_account plus the connection settings and identity keys.
Status require_identity();

// A new client for one request to the cloud service: no redirects followed, 22 seconds for the
// whole request, https only, no proxy. TLS is set up on the first call in the process.
Result<platform::http_client::Client> client();

// Sends the request and reads the reply as JSON of any type: "Could not reach Lanternix" (no
// reply), "Lanternix returned HTTP <status>" (outside 200 to 299, redirects included),
// "Lanternix returned an unexpected response" (not JSON, an empty body included). Blocks: call it
// from the blocking pool.
Result<support::Json> response_json(const platform::http_client::Client &client,
                                    const platform::http_client::Request &request);

namespace refresh_lock {
// Serialises token renewal with the store step of sign-in and with disconnect. Held across a
// network round trip, so it is taken only on the blocking pool.
inline std::mutex LOCK;
} // namespace refresh_lock

namespace connection_lock {
// Held while a stored connection is read, rebuilt and written back as one step. A holder that
// leaves by an exception poisons it: later takers answer lanternix_unavailable.
inline support::Guarded<std::monostate> LOCK;
} // namespace connection_lock

// Moved on by a successful disconnect; a sign-in in flight gives up when it moved.
inline std::atomic<std::uint64_t> CONNECT_CANCELLATION{0};

} // namespace cloud
