#pragma once
// A set of keys naming operations in progress, and the guard that holds one key for the life of
// an operation. Nothing ever waits for a key: a second taker is refused at once.
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "support/guarded.h"

namespace support {

class BusyKeys {
public:
    // Frees its key when dropped (left in place when the set became unusable meanwhile).
    class Held {
    public:
        Held(Held &&other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
        Held &operator=(Held &&) = delete;
        ~Held() {
            if (!owner_)
                return;
            if (auto keys = owner_->keys_.lock())
                (*keys)->erase(key_);
        }
        const std::string &key() const { return key_; }

    private:
        friend class BusyKeys;
        Held(BusyKeys *owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        BusyKeys *owner_;
        std::string key_;
    };

    // None when the key is held already, or when a holder left by an exception.
    std::optional<Held> take(std::string key) {
        auto keys = keys_.lock();
        if (!keys || !(*keys)->insert(key).second)
            return std::nullopt;
        return Held(this, std::move(key));
    }

private:
    Guarded<std::set<std::string, std::less<>>> keys_;
};

} // namespace support
