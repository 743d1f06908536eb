#pragma once
// The processor time one piece of work on outside input may take, on the clock of the thread doing
// it (CLOCK_THREAD_CPUTIME_ID): what other threads and processes do never counts against it, and a
// loaded machine, which stretches the work in wall time, leaves its cost as it is. The work checks
// the budget where it reads its input and in its own loops; once spent, the budget stays spent, and
// the work stops and refuses. Header-only: a module beside the executable (the MIME reader) checks
// the budget the core hands it.
#include <time.h>

#include <cstdint>

namespace support {

class CpuBudget {
public:
    // Reading the thread's clock is a system call (a few hundred nanoseconds); counted work reads
    // it once per this many units (a unit is about a byte looked at), tens of microseconds apart.
    static constexpr std::uint64_t STRIDE = 64 * 1024;

    // `allowance`: nanoseconds this thread may spend from now. `trip_at` (tests only): the reading
    // of the clock, counted from 1, at which the budget is spent whatever the clock says, so that a
    // test can stop the work at each place it checks.
    explicit CpuBudget(std::uint64_t allowance, std::uint64_t trip_at = 0)
        : allowance_(allowance), trip_at_(trip_at), start_(now()) {}
    CpuBudget(const CpuBudget &) = delete;
    CpuBudget &operator=(const CpuBudget &) = delete;

    // Counts `units` of work done; whether the budget is spent, reading the clock once the units
    // counted since the last reading pass STRIDE.
    bool spend(std::uint64_t units) {
        if (spent_)
            return true;
        pending_ += units;
        return pending_ >= STRIDE && check();
    }

    // Whether the budget is spent, the clock read now: where work costing more than a few units
    // comes next, or where an answer is about to be given.
    bool check() {
        if (spent_)
            return true;
        pending_ = 0;
        ++readings_;
        spent_ = readings_ == trip_at_ || elapsed() > allowance_;
        return spent_;
    }

    // Whether a check found the budget spent (no reading of the clock).
    bool spent() const { return spent_; }
    // The readings of the clock so far.
    std::uint64_t readings() const { return readings_; }
    // Nanoseconds spent, this thread's included.
    std::uint64_t elapsed() const { return carried_ + (now() - start_); }

    // Work handed to another thread while this one waits for it: `pause` on the thread that hands
    // it over, `resume` on the thread that takes it (and the other way round when it comes back),
    // so that the time of each counts once.
    void pause() { carried_ += now() - start_; }
    void resume() { start_ = now(); }

private:
    static std::uint64_t now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
    }

    std::uint64_t allowance_;
    std::uint64_t trip_at_;
    std::uint64_t start_;       // this thread's clock when its share began
    std::uint64_t carried_ = 0; // the shares of threads before
    std::uint64_t pending_ = 0; // units counted since the last reading
    std::uint64_t readings_ = 0;
    bool spent_ = false;
};

} // namespace support
