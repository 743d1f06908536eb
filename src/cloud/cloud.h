#pragma once
// The cloud account: sign-in, the shared connection and the account identity.
#include "app/about.h"

namespace cloud {

// The About panel's account line: none when "workspace.about.connection" or the cloud connection
// keys are off or no account is connected.
about::Connection about_connection();

} // namespace cloud
