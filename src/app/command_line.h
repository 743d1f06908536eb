#pragma once
// The command-line tool behind the `lanternix` launcher: the client role of this executable and
// the per-user socket listener of the application.
#include <string>
#include <vector>

#include "support/result.h"

namespace command_line {

// The listener, its socket path and the clients waiting per window; empty at start-up.
struct CommandLine {};

enum class Outcome {
    NotCommandLine, // the process was not started by the launcher: start-up goes on
    Served,         // the one invocation was served: the process ends with status 0
};

// The gate of every opening from the command line: "Command-line opening is disabled in this
// build / La apertura desde la línea de comandos está desactivada" unless its keys are on.
Status require();

// The client role, asked early in start-up with the process arguments (the program's own path
// first). A failure is the message the entry prints after "lanternix: ".
Result<Outcome> run_cli(const std::vector<std::string> &args);

} // namespace command_line
