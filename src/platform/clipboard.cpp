/*
 * Picks clipboard data by the caller's order of preference and keeps the in-memory clipboard,
 * whose items and read counter share one mutex.
 */
#include "platform/clipboard.h"

namespace platform::clipboard {

// The requested types form the outer loop, so their order decides: offered text then PNG, asked
// for PNG then text, yields the PNG.
std::optional<Data> first_of(const std::vector<Data> &offered, std::span<const std::string_view> types) {
    for (auto type : types)
        for (const auto &data : offered)
            if (data.mime == type)
                return data;
    return std::nullopt;
}

void MemoryClipboard::set(Data data) {
    std::lock_guard lock(mutex_);
    items_.assign(1, std::move(data));
}

void MemoryClipboard::clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
}

std::size_t MemoryClipboard::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

void MemoryClipboard::request(std::vector<std::string> types, Done done) {
    std::optional<Data> found;
    {
        std::lock_guard lock(mutex_);
        ++reads_;
        std::vector<std::string_view> wanted(types.begin(), types.end());
        found = first_of(items_, wanted);
    }
    // Called after the lock is released, so the callback may use this clipboard again without
    // deadlocking.
    done(std::move(found));
}

} // namespace platform::clipboard
