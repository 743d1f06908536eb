/*
 * Holds one process-wide hook behind a mutex, and an atomic flag set with it that lets fault()
 * answer success without locking while no hook is there.
 */
#include "git/fault.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace git {

namespace {
std::mutex hook_mutex;
std::shared_ptr<const FaultHook> installed;
std::atomic<bool> any_hook{false};
} // namespace

void set_fault_hook(FaultHook hook) {
    std::lock_guard lock(hook_mutex);
    installed = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
    any_hook = static_cast<bool>(installed);
}

Status fault(std::string_view step, std::size_t index) {
    // Production runs never install a hook; skip the lock entirely then.
    if (!any_hook.load(std::memory_order_acquire))
        return {};
    std::shared_ptr<const FaultHook> hook;
    {
        // Copies the pointer alone: the hook runs after the lock is released, so it may itself
        // call set_fault_hook, and the copy keeps it alive if it is replaced meanwhile.
        std::lock_guard lock(hook_mutex);
        hook = installed;
    }
    return hook ? (*hook)(step, index) : Status{};
}

} // namespace git
