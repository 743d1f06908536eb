#pragma once
// A part of the system that tests replace: the system's own, unless a test has put a fake in its
// place for as long as its `Scoped` lives. One slot per interface type, read from any thread.
#include <atomic>

namespace support {

template <class Interface> class Scoped {
public:
    explicit Scoped(Interface &fake) { slot().store(&fake); }
    ~Scoped() { slot().store(nullptr); }
    Scoped(const Scoped &) = delete;
    Scoped &operator=(const Scoped &) = delete;

    // The fake in place, else `system`.
    static Interface &current(Interface &system) {
        Interface *fake = slot().load();
        return fake ? *fake : system;
    }

private:
    static std::atomic<Interface *> &slot() {
        static std::atomic<Interface *> installed{nullptr};
        return installed;
    }
};

} // namespace support
