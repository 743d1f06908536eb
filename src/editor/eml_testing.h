#pragma once
// Test-only: lowers the limits of the .eml reader inside the running process, so that a test
// reaches them with small messages. They can only be lowered, and nothing outside the process can
// reach this.
#include <cstddef>

namespace eml::testing {

// Keeps the limits on a header list's fields and on what the parser builds of one message at most
// at these values for the life of the object.
class ScopedLimits {
public:
    ScopedLimits(std::size_t section_fields, std::size_t parse);
    ~ScopedLimits();
    ScopedLimits(const ScopedLimits &) = delete;
    ScopedLimits &operator=(const ScopedLimits &) = delete;

private:
    std::size_t section_fields_;
    std::size_t parse_;
};

} // namespace eml::testing
