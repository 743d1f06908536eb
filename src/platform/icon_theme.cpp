/*
 * Keeps one process-wide string behind a mutex; reads return a copy, so no caller holds a
 * reference into it.
 */
#include "platform/icon_theme.h"

#include <mutex>

namespace platform::icon_theme {

namespace {
std::mutex mutex;
std::string current;
} // namespace

void set_name(std::string name) {
    std::lock_guard lock(mutex);
    current = std::move(name);
}

std::string name() {
    std::lock_guard lock(mutex);
    return current;
}

} // namespace platform::icon_theme
