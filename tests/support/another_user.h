#pragma once
// A second local user for tests of what one user can do to another's files.
#include <sys/types.h>
#include <unistd.h>

namespace testing_support {

// Another user where the test can be that user (root runs as user 65534), the test's own otherwise.
inline uid_t another_user() {
    return ::geteuid() == 0 ? 65534 : ::geteuid();
}

} // namespace testing_support
