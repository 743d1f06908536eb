#pragma once
// Test-only: lowers the limits of the .eml reader inside the running process, so that a test
// reaches them with small messages, and stops a read where a test chooses. They can only be
// lowered, and nothing outside the process can reach this.
#include <cstddef>
#include <cstdint>

namespace eml::testing {

// Keeps the limits on a header list's fields, on what the parser builds of one message, on its
// comparisons with boundaries and on an answer's size (and a window's queue, at twice the answer)
// at most at these values for the life of the object.
class ScopedLimits {
public:
    ScopedLimits(std::size_t section_fields, std::size_t parse, std::uint64_t boundary_work = UINT64_MAX,
                 std::uint64_t answer = UINT64_MAX);
    ~ScopedLimits();
    ScopedLimits(const ScopedLimits &) = delete;
    ScopedLimits &operator=(const ScopedLimits &) = delete;

private:
    std::size_t section_fields_;
    std::size_t parse_;
    std::uint64_t boundary_work_;
    std::uint64_t answer_;
    std::uint64_t queue_;
};

// Keeps the processor time of every read at most `nanoseconds` for the life of the object; with
// `trip_at`, a read's budget is spent at that reading of its clock (counted from 1) whatever the
// clock says, so that a test stops a read at each place it checks.
class ScopedReadTime {
public:
    explicit ScopedReadTime(std::uint64_t nanoseconds, std::uint64_t trip_at = 0);
    ~ScopedReadTime();
    ScopedReadTime(const ScopedReadTime &) = delete;
    ScopedReadTime &operator=(const ScopedReadTime &) = delete;

private:
    std::uint64_t read_time_;
    std::uint64_t trip_at_;
};

} // namespace eml::testing
