#pragma once
// What may stand where a settings or state file is expected and must never be waited on: a FIFO,
// whose open waits for a writer that never comes, and a link to a device that never ends.
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

struct NonRegularFile {
    const char *name;
    int (*place)(const char *path); // 0, or -1 with errno
};

inline constexpr NonRegularFile NON_REGULAR_FILES[] = {
    {"FIFO", [](const char *path) { return ::mkfifo(path, 0600); }},
    {"link to /dev/zero", [](const char *path) { return ::symlink("/dev/zero", path); }},
};

} // namespace testing_support
