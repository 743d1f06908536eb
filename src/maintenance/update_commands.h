#pragma once
// The four update commands the interface drives the updater with. Each answers null, a release,
// or one of the bare codes of UpdateError; all of them block (network, window answers) and run on
// the blocking pool.
#include <optional>
#include <string>

#include "platform/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace updater {

// null, or {"version": ...}: "unavailable", "busy", "failed".
Result<support::Json> desktop_update_check(shell::App &app, const std::string &window, bool automatic);
// null: "unavailable", "changed", "failed".
Result<support::Json> desktop_update_download(shell::App &app, const std::string &window, const std::string &version);
// null (while the process exits): "unavailable", "busy", "changed", "workspace", "failed".
Result<support::Json> desktop_update_install(shell::App &app, const std::string &window, const std::string &version,
                                             std::optional<shell::Channel> progress);
// null: "unavailable", "changed".
Result<support::Json> desktop_update_prepared(shell::App &app, const std::string &window, const std::string &id,
                                              bool ready);

} // namespace updater
