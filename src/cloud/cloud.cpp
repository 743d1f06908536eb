#include "cloud/cloud.h"

namespace cloud {

// No account can be connected until the cloud sign-in exists in this build.
about::Connection about_connection() {
    return about::NotConnected{};
}

} // namespace cloud
