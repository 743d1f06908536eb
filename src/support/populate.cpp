#include "support/populate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace support {

void populate(char *buffer, std::size_t size) {
    constexpr std::size_t LARGE = 256 * 1024;
    if (size < LARGE)
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t first = (at + page - 1) & ~(page - 1), end = (at + size) & ~(page - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
}

} // namespace support
