#include "app/command_line.h"

namespace command_line {

Result<Outcome> run_cli(const std::vector<std::string> &args) {
    if (args.size() < 2 || args[1] != "--cli")
        return Outcome::NotCommandLine;
    // The launcher's client is not part of this build yet; refuse rather than start the
    // application as though nothing had been asked.
    return fail("The command-line client is not available in this build");
}

} // namespace command_line
