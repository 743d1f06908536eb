// The cloud account's wall clock: token expiry and the service's expiry times are measured on it,
// and tests fix it.
#include <atomic>
#include <chrono>

#include "cloud/testing.h"
#include "cloud/tokens.h"

namespace cloud {

namespace {

std::atomic<std::int64_t> fixed_now{-1};

} // namespace

std::uint64_t now_seconds() {
    if (auto fixed = fixed_now.load(); fixed >= 0)
        return std::uint64_t(fixed);
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : std::uint64_t(seconds);
}

namespace testing {

void set_now(std::optional<std::uint64_t> seconds) {
    fixed_now.store(seconds ? std::int64_t(*seconds) : -1);
}

} // namespace testing

} // namespace cloud
