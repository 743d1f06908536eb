#pragma once
// The limits of the .eml import in force: those of eml.h, unless a test lowered them (eml_testing.h).
// Shared by the message reader and the queues of the windows.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "editor/eml.h"

namespace eml::limits {

inline std::atomic<std::size_t> section_fields{SECTION_FIELD_LIMIT};
inline std::atomic<std::size_t> parse{PARSE_LIMIT};
inline std::atomic<std::uint64_t> boundary_work{BOUNDARY_WORK};
inline std::atomic<std::uint64_t> answer{ANSWER_LIMIT};
inline std::atomic<std::uint64_t> queue{QUEUE_LIMIT};
inline std::atomic<std::uint64_t> read_time{UINT64_MAX}; // nanoseconds; none lower than the message's own
inline std::atomic<std::uint64_t> trip_at{0};            // the clock reading that spends a budget; none

// A build instrumented by the sanitizers, or not optimised, does the same work several times slower:
// its reads get as much more time, so that it reads whole what the shipped build reads whole.
#if defined(__SANITIZE_ADDRESS__)
#define LX_EML_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LX_EML_INSTRUMENTED 1
#endif
#endif
#if defined(LX_EML_INSTRUMENTED)
inline constexpr std::uint64_t SANITIZED_SCALE = 8;
#else
inline constexpr std::uint64_t SANITIZED_SCALE = 1;
#endif
#if defined(__OPTIMIZE__)
inline constexpr std::uint64_t READ_TIME_SCALE = SANITIZED_SCALE;
#else
inline constexpr std::uint64_t READ_TIME_SCALE = SANITIZED_SCALE * 4;
#endif

// The processor time a read of `bytes` bytes may take.
inline std::uint64_t read_time_for(std::uint64_t bytes) {
    const std::uint64_t allowance =
        READ_TIME_SCALE * (READ_TIME_BASE + READ_TIME_PER_MIB * (bytes >> 10) / 1024);
    return std::min(allowance, read_time.load());
}

} // namespace eml::limits
