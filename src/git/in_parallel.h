#pragma once
// Work spread over the calling thread and helpers from the blocking pool, as git spreads its stat
// calls and hashing over threads. Private to the git module.
#include <cstddef>
#include <functional>

namespace git {

// Runs `job(k)` for every k below `count` and returns when all have run; the calling thread takes
// jobs too. A helper that starts after all are taken returns at once, touching only what it holds.
void in_parallel(std::size_t count, std::function<void(std::size_t)> job);

} // namespace git
