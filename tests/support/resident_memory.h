#pragma once
// The memory the test process holds, for tests that hold growth to a bound. AddressSanitizer keeps
// freed blocks in quarantine (up to 256 MB) before it reuses them, so the resident set grows there
// whatever the code frees: under it, the bytes its allocator counts as still allocated.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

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

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM": the resident set now and at its peak).
inline std::uint64_t status_bytes(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1)) * 1024;
    return 0;
}

// Starts the peak of the resident set afresh from what is resident now; false where the kernel
// does not allow it.
inline bool restart_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}
