#pragma once
// The process entry. One executable serves four roles, chosen in this order at start-up: the
// crash reporter of the error-report client, the command-line client behind the `lanternix`
// launcher, the local MCP server (`--mcp`), and the desktop application.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace shell {
class App;
}
namespace reporting {
class Reporting;
}

namespace entry {

// The whole start-up with the process arguments (the program's path first); answers the exit
// status. Statuses: 0 for a normal end of any role; 1 when the command-line client or the MCP
// server fails or the MCP server is off; 101 when start-up stops on a fatal error.
int run(const std::vector<std::string> &args);

// Registers the managed state objects, the shell's plug-ins and the handlers on `app`, in the
// fixed start-up order. A type registered a second time ends the process (status 101).
void register_application(shell::App &app, std::shared_ptr<reporting::Reporting> reporting);

// The stack of the thread that builds the generated context: the context is large.
inline constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Runs `work` on a thread of its own with a stack of CONTEXT_STACK_SIZE bytes and joins it. The
// error is the fatal line to print: the thread could not start, or `work` threw.
Status on_context_thread(const std::function<void()> &work);

} // namespace entry
