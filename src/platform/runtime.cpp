#include "platform/runtime.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <thread>

namespace runtime {

namespace {

// A task that throws ends that task only: the failure is printed and the pool goes on.
void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lanternix: task failed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "lanternix: task failed\n");
    }
}

std::size_t pick_worker_count() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// The pools live for the whole process and are never torn down: tasks may still be running
// while static objects are destroyed at exit, and joining them there could hang the exit.
asio::thread_pool& workers() {
    static auto* pool = new asio::thread_pool(pick_worker_count());
    return *pool;
}

// Grows by one thread whenever every thread is busy; idle threads leave after a while.
class BlockingPool {
public:
    void spawn(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (tasks_.size() > idle_ && threads_ < MAX_THREADS) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

private:
    static constexpr std::size_t MAX_THREADS = 512;
    static constexpr auto KEEP_ALIVE = std::chrono::seconds(10);

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool woke = ready_.wait_for(lock, KEEP_ALIVE, [&] { return !tasks_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            run_guarded(task);
            task = nullptr; // release captures before taking the lock again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

BlockingPool& blocking() {
    static auto* pool = new BlockingPool();
    return *pool;
}

} // namespace

void spawn(std::function<void()> task) {
    asio::post(workers(), [task = std::move(task)] { run_guarded(task); });
}

void spawn_blocking(std::function<void()> task) { blocking().spawn(std::move(task)); }

std::size_t worker_count() {
    static const std::size_t count = pick_worker_count();
    return count;
}

// --- Timer -----------------------------------------------------------------------------------------

// Every touch of the asio timer happens on its strand, so cancel() from any thread is safe.
struct Timer::State {
    explicit State(asio::strand<asio::thread_pool::executor_type> strand) : strand(strand), timer(strand) {}
    std::mutex mutex;
    bool cancelled = false;
    bool started = false;
    std::function<void()> callback;
    asio::strand<asio::thread_pool::executor_type> strand;
    asio::steady_timer timer;
};

Timer after(std::chrono::milliseconds delay, std::function<void()> callback) {
    auto state = std::make_shared<Timer::State>(asio::make_strand(workers().get_executor()));
    state->callback = std::move(callback);
    asio::post(state->strand, [state, delay] {
        state->timer.expires_after(delay);
        state->timer.async_wait([state](const std::error_code& error) {
            if (error)
                return;
            std::function<void()> callback;
            {
                std::lock_guard lock(state->mutex);
                if (state->cancelled)
                    return;
                state->started = true;
                callback = std::move(state->callback);
            }
            run_guarded(callback);
        });
    });
    return Timer(std::move(state));
}

void Timer::cancel() {
    if (!state_)
        return;
    std::function<void()> dropped; // destroyed outside the lock
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled || state_->started)
            return;
        state_->cancelled = true;
        dropped = std::move(state_->callback);
    }
    asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

bool Timer::fired() const {
    if (!state_)
        return false;
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

} // namespace runtime
