#include "maintenance/updater.h"

namespace updater {

// No update can be prepared until the updater's installation exists in this build.
bool preparing(shell::App & /*app*/) {
    return false;
}

} // namespace updater
