// The libraries opened on first use stand in for the functions the core calls, and for nothing of
// the core's own: libicuuc carries its own copy of std::call_once's trampoline for plain functions,
// and a stub in place of ours would open ICU from inside the call and lose the callable.
#include <mutex>

#include <gtest/gtest.h>

#include "support/unicode.h"

namespace {

int runs = 0;
void count_run() {
    ++runs;
}

} // namespace

TEST(LazyLink, CallOnceWithAPlainFunctionRunsOnceBesideTheIcuStubs) {
    // A first call into ICU through its stubs: the library is open, and its stubs are linked here.
    EXPECT_EQ(support::unicode_lower("ÄB"), "äb");
    static std::once_flag flag;
    std::call_once(flag, count_run);
    std::call_once(flag, count_run);
    EXPECT_EQ(runs, 1);
}
