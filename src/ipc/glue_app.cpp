// Arms of the application core's commands.
#include "ipc/commands.h"

namespace ipc {

void register_app_arms(Arms& arms) { (void)arms; }

} // namespace ipc
