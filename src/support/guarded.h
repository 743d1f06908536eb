#pragma once
// A value behind a mutex. C++ mutexes do not poison, so a guard released while an exception
// unwinds marks the value poisoned, and later lockers are refused: the caller maps that to its
// own "... is unavailable" error instead of working on a half-updated value.
//
// A lock held over work beside the value (a command's whole run under the project lock, which
// serialises file operations and changes the value only at a few points) is `spare`d: an exception
// from that work leaves nothing half-updated in the value, so it ends the command (its answer is the
// exception's text) without making the value unavailable to every later command. Such a holder
// poisons the value itself where its own change of the value fails part way.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace support {

template <class T> class Guarded {
public:
    class Lock {
    public:
        Lock(Lock &&other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_), spared_(other.spared_) {}
        Lock &operator=(Lock &&) = delete;
        ~Lock() {
            if (owner_ && !spared_ && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
        }
        T &operator*() const { return owner_->value_; }
        T *operator->() const { return &owner_->value_; }
        // From here, an exception unwinding through this lock does not poison the value.
        void spare() { spared_ = true; }
        // The holder's own change of the value failed part way.
        void poison() {
            if (owner_)
                owner_->poisoned_ = true;
        }

    private:
        friend class Guarded;
        Lock(Guarded *owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Guarded *owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool spared_ = false;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args &&...args) : value_(std::forward<Args>(args)...) {}

    // None when a previous holder left by an exception.
    std::optional<Lock> lock() {
        std::unique_lock<std::mutex> l(mutex_);
        if (poisoned_)
            return std::nullopt;
        return Lock(this, std::move(l));
    }
    // As lock, but none at once when another thread holds the value.
    std::optional<Lock> try_lock() {
        std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
        if (!l.owns_lock() || poisoned_)
            return std::nullopt;
        return Lock(this, std::move(l));
    }
    bool poisoned() const {
        std::lock_guard<std::mutex> l(mutex_);
        return poisoned_;
    }
    // Tests simulate a holder that panicked.
    void poison_for_test() {
        std::lock_guard<std::mutex> l(mutex_);
        poisoned_ = true;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

} // namespace support
