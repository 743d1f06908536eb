// Work spread over threads (in_parallel.h).
#include "git/in_parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/runtime.h"

namespace git {

void in_parallel(std::size_t count, std::function<void(std::size_t)> job) {
    if (count == 0)
        return;
    struct Work {
        std::size_t count;
        std::function<void(std::size_t)> job;
        std::atomic<std::size_t> next = 0, done = 0;
        std::mutex mutex;
        std::condition_variable finished;
        void run() {
            for (std::size_t k; (k = next++) < count;) {
                job(k);
                if (++done == count) {
                    // Locking before the notify keeps it from falling between the waiter's check
                    // of done and its sleep, where it would be lost.
                    std::lock_guard lock(mutex);
                    finished.notify_all();
                }
            }
        }
    };
    // Held jointly with the helpers, as one may first run after this call has returned.
    auto work = std::make_shared<Work>();
    work->count = count;
    work->job = std::move(job);
    // Four hardware threads give 3 helpers, sixteen give 7, and an unknown number (0) gives none;
    // the loop also stops at count - 1.
    unsigned helpers = std::min(8u, std::max(1u, std::thread::hardware_concurrency())) - 1;
    for (unsigned h = 0; h < helpers && h + 1 < count; ++h)
        runtime::spawn_blocking([work] { work->run(); });
    work->run();
    std::unique_lock lock(work->mutex);
    work->finished.wait(lock, [&] { return work->done == work->count; });
}

} // namespace git
