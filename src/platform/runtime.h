#pragma once
// The asynchronous runtime: a worker pool for short tasks, a separate blocking pool for work that
// waits (disk walks, child processes, dialogs), steady one-shot timers, one-shot replies and
// ordered channels. Asio stays inside runtime.cpp; this header is cheap to include.
//
// Work leaves the main thread through spawn / spawn_blocking and comes back through
// shell::App::post with a one-shot reply. Never start a raw std::thread for this.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/result.h"

namespace runtime {

// Runs `task` on the worker pool. Tasks should not block for long: use spawn_blocking for that.
void spawn(std::function<void()> task);

// Runs `task` on the blocking pool, which grows with demand so that long waits never starve the
// worker pool or each other.
void spawn_blocking(std::function<void()> task);

// Number of worker threads (fixed at first use).
std::size_t worker_count();

// ---------------------------------------------------------------------------------------------
// One-shot replies: a Sender delivers exactly one value; a Receiver waits for it. A sender
// dropped without sending closes the reply, and the receiver answers "closed".

namespace detail {
template <class T> struct OneshotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false; // the sender is gone
    bool receiver_gone = false;
};
} // namespace detail

template <class T> class Sender;
template <class T> class Receiver;
template <class T> std::pair<Sender<T>, Receiver<T>> oneshot();

template <class T> class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Delivers the value; false when it was already sent or the receiver is gone.
    bool send(T value) {
        if (!state_)
            return false;
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone)
            return false;
        state->value.emplace(std::move(value));
        state->ready.notify_all();
        return true;
    }
    bool is_closed() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> oneshot();
    explicit Sender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    void close() {
        if (!state_)
            return;
        // Own the state locally so it outlives the lock below.
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->closed = true;
        state->ready.notify_all();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T> class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // Blocks until the value arrives: "closed" when the sender was dropped without sending.
    Result<T> wait() {
        if (!state_)
            return fail("closed");
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->value.has_value() || state_->closed; });
        return take(lock);
    }

    // As wait, but gives up after `timeout`: "timed out".
    Result<T> wait_for(std::chrono::milliseconds timeout) {
        if (!state_)
            return fail("closed");
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->closed; }))
            return fail("timed out");
        return take(lock);
    }

    // True once wait() would not block (a value arrived, or the reply is closed).
    bool ready() const {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value() || state_->closed;
    }

    // The value when it has arrived, "closed" when it never will, none while it is pending.
    std::optional<Result<T>> try_recv() {
        if (!state_)
            return Result<T>(fail("closed"));
        std::unique_lock lock(state_->mutex);
        if (!state_->value && !state_->closed)
            return std::nullopt;
        return take(lock);
    }

private:
    template <class U> friend std::pair<Sender<U>, Receiver<U>> oneshot();
    explicit Receiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    Result<T> take(std::unique_lock<std::mutex>&) {
        if (state_->value) {
            T value = std::move(*state_->value);
            state_->value.reset();
            state_->closed = true; // a value is delivered once
            return value;
        }
        return fail("closed");
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------
// Ordered multi-producer channel: values arrive in the order they were sent. A copy of the
// Channel is another handle on the same queue.
template <class T> class Channel {
public:
    Channel() : state_(std::make_shared<State>()) {}

    // False once the channel is closed.
    bool send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return false;
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return true;
    }
    // Blocks for the next value; none once the channel is closed and drained.
    std::optional<T> recv() const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->closed; });
        return pop();
    }
    // As recv, but none after `timeout` as well.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->closed; });
        return pop();
    }
    std::optional<T> try_recv() const {
        std::lock_guard lock(state_->mutex);
        return pop();
    }
    // Refuses further sends; values already queued can still be received.
    void close() const {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->ready.notify_all();
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        bool closed = false;
    };
    std::optional<T> pop() const {
        if (state_->queue.empty())
            return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Steady one-shot timer whose callback runs on the worker pool. Once cancel() returns the
// callback will not start (it may already be running). Destroying the Timer cancels it.
class Timer {
public:
    struct State;
    Timer() = default;
    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void cancel();
    // The callback has started (or finished).
    bool fired() const;
    // Keeps the timer running after this handle is destroyed.
    void detach() { state_.reset(); }

private:
    std::shared_ptr<State> state_;
};

Timer after(std::chrono::milliseconds delay, std::function<void()> callback);

// ---------------------------------------------------------------------------------------------
// Injectable clock: time-out logic takes a Clock& so tests can move time by hand.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    // The process-wide instance that production code passes around.
    static SystemClock& instance();
};

class ManualClock final : public Clock {
public:
    ManualClock() : now_(std::chrono::steady_clock::now()) {}
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    void set(time_point to) {
        std::lock_guard lock(mutex_);
        now_ = to;
    }

private:
    mutable std::mutex mutex_;
    time_point now_;
};

} // namespace runtime

namespace platform {
namespace runtime = ::runtime;
}
