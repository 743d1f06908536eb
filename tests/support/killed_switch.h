#pragma once
// The killed side of a table of killed switches: a child test process that the table starts with
// the repository, the step and the step's count in its environment, and that switches to "target"
// there until SIGKILL ends it at that step.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "git/commands.h"
#include "git/fault.h"

namespace testing_support {

// Names the environment's three variables; skips the test where they are not all set (it is run
// only by its table).
inline void switch_killed_at_step(const char *root_variable, const char *step_variable,
                                  const char *index_variable, const char *table) {
    const char *root = std::getenv(root_variable);
    const char *step = std::getenv(step_variable);
    const char *index = std::getenv(index_variable);
    if (!root || !step || !index)
        GTEST_SKIP() << "started by " << table;
    const std::string at = step;
    const std::size_t number = std::stoul(index);
    git::set_fault_hook([&](std::string_view reached, std::size_t i) -> Status {
        if (reached == at && i == number)
            ::raise(SIGKILL);
        return {};
    });
    auto handle = git::repository(root);
    ASSERT_TRUE(handle) << handle.error();
    (void)git::checkout_branch(**handle, "target", false);
}

} // namespace testing_support
