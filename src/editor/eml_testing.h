#pragma once
// Test-only: lowers the limits of the .eml reader inside the running process, so that a test
// reaches them with small messages. They can only be lowered, and nothing outside the process can
// reach this.
#include <cstddef>
#include <cstdint>

namespace eml::testing {

// Keeps the limits on a header list's fields, on what the parser builds of one message, on its
// comparisons with boundaries and on an answer's size at most at these values for the life of the
// object.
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
};

} // namespace eml::testing
