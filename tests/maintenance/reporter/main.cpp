// The executable as the crash-reporter tests start it: the shipped entry, except that as reporter it
// takes the test's service address and authority from its parent (the shipped one refuses both).
#include <string>
#include <vector>

#include "app/entry.h"
#include "maintenance/reporting_testing.h"

int main(int argc, char **argv) {
    reporting::testing::accept_parent_overrides();
    return entry::run(std::vector<std::string>(argv, argv + argc));
}
