#pragma once
// The memory the test process holds, for tests that hold growth to a bound. AddressSanitizer keeps
// freed blocks in quarantine (up to 256 MB) before it reuses them, so the resident set grows there
// whatever the code frees: under it, the bytes its allocator counts as still allocated.
#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (this compiler ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

inline std::size_t resident_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// The bytes of address space the test process has mapped, for children that bound it.
inline std::size_t address_space() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
