#include "support/populate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace support {

void populate(char *buffer, std::size_t size) {
    constexpr std::size_t LARGE = 256 * 1024;
    constexpr std::uintptr_t HUGE_PAGE = 2 * 1024 * 1024;
    if (size < LARGE)
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(buffer);
    // Whole huge pages inside the buffer are asked for as such: one page to map instead of 512,
    // where the system offers them on request (elsewhere the advice changes nothing). The buffer
    // is about to be filled, so no memory is spent on pages nobody writes.
    const std::uintptr_t huge_first = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1),
                         huge_end = (at + size) & ~(HUGE_PAGE - 1);
    if (huge_end > huge_first)
        ::madvise(reinterpret_cast<void *>(huge_first), huge_end - huge_first, MADV_HUGEPAGE);
    const std::uintptr_t first = (at + page - 1) & ~(page - 1), end = (at + size) & ~(page - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
}

} // namespace support
