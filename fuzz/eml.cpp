// The .eml reader: the input is a message as a file or the interface would hand it over, read for
// its bodies and for its header section, against the budget of processor time each read has.
//
// Each read runs with a small budget, and must end within a step of it whatever it answers; then
// whole, and again with its budget spent at the first, the second, ... of the places it looks at
// its clock: wherever the budget runs out, the read refuses ("Email is too complex to read"), and
// where it never does, it answers as the whole read did.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "editor/eml.h"
#include "editor/eml_testing.h"
#include "support/json.h"

namespace {

// What a read answers, as text to compare.
template <class T> std::string answer(const Result<T> &read) {
    return read ? support::dump(support::Json(*read)) : "refused: " + read.error();
}

std::uint64_t thread_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The budget of a fuzzed read, and how far past it a read may run before it next looks at its
// clock: far more than any step of the reader takes on inputs of a few kilobytes, even under the
// sanitizers.
constexpr std::uint64_t BUDGET = 50'000'000;
constexpr std::uint64_t PAST_BUDGET = 2'000'000'000;
// Places to stop each read at, at most.
constexpr std::uint64_t STOPS = 64;

template <class Read> void hold_to_budget(Read read) {
    // Whatever a read answers once its budget is spent, it answers within a step of it.
    {
        eml::testing::ScopedReadTime time(BUDGET);
        const std::uint64_t started = thread_ns();
        (void)read();
        if (thread_ns() - started > BUDGET + PAST_BUDGET) {
            std::fputs("a read ran far past its budget of processor time\n", stderr);
            std::abort();
        }
    }
    // A read stopped at its budget has answered nothing, wherever it was stopped: the refusal, until
    // the stop falls past the last place it looks.
    const std::string refused = "refused: " + std::string(eml::TOO_COMPLEX);
    const std::string whole = answer(read());
    if (whole == refused)
        return;
    for (std::uint64_t stop = 1; stop <= STOPS; ++stop) {
        eml::testing::ScopedReadTime time(UINT64_MAX, stop);
        const std::string stopped = answer(read());
        if (stopped == whole)
            break;
        if (stopped != refused) {
            std::fprintf(stderr, "stopped at reading %llu, a read answered: %s\n",
                         static_cast<unsigned long long>(stop), stopped.substr(0, 200).c_str());
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view message(reinterpret_cast<const char *>(data), size);
    hold_to_budget([&] { return eml::decode(message, "Email", false); });
    hold_to_budget([&] { return eml::read_headers(message); });
    return 0;
}
