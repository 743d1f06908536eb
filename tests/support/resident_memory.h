#pragma once
// The resident memory of the test process, for tests that hold growth to a bound.
#include <unistd.h>

#include <cstddef>
#include <fstream>

inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
