#include "maintenance/reporting.h"

#include <cstdio>
#include <cstdlib>

namespace reporting {

Reporting::Reporting(std::string identifier) : identifier_(std::move(identifier)) {}

bool is_reporter_process() {
    return std::getenv(REPORTER_VARIABLE) != nullptr;
}

std::unique_ptr<Guard> Reporting::initialize() {
    // This build carries no error-report client yet: nothing is started, so there is no guard.
    // A crash reporter that cannot serve its parent says so rather than ending as if it had.
    if (is_reporter_process())
        std::fputs("Crash reporting is not available in this build\n", stderr);
    return nullptr;
}

} // namespace reporting
