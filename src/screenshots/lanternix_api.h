#pragma once
// The client of the maker's screenshot-testing API: one authenticated JSON request, a reply of at
// most 2,000,000 bytes, and every other outcome as one fixed error code. The caller learns nothing
// the service wrote outside a 2xx reply, and a failed POST (the only call that starts a run) is
// "lanternix_start_uncertain": the run may or may not have started, so it is never retried here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace lanternix_api {

inline constexpr std::string_view API_ORIGIN = "https://api.lanternix.app";
inline constexpr std::size_t LONGEST_REPLY = 2'000'000;

// base + path (joined as text, the path not re-encoded), with the bearer token and
// "Content-Type: application/json" on every request. Blocks for up to the time limit (30 s): call
// it on the blocking pool.
Result<support::Json> request_at(std::string_view base, std::string_view method, std::string_view path,
                                 std::string_view access_token, const std::optional<support::Json> &body);
Result<support::Json> request(std::string_view method, std::string_view path, std::string_view access_token,
                              const std::optional<support::Json> &body);

// The wait of a 429 reply in seconds, from its first Retry-After value: an optional "+" and
// decimal digits that fit 64 bits, else 30; then kept between 1 and 3600.
std::uint64_t retry_after_seconds(std::optional<std::string_view> value);

namespace testing {
// Replaces the 30-second time limit (none: the built-in one again).
void set_time_limit(std::optional<std::chrono::milliseconds> limit);
} // namespace testing

} // namespace lanternix_api
