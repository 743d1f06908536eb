#include "app/command_line.h"

#include "app/build_info.h"

namespace command_line {

Status require() {
    for (auto key : {"workspace.commandLine.enabled", "workspace.commandLine.open", "workspace.open.enabled",
                     "workspace.open.files", "workspace.newWindow", "workspace.projectWindows", "editor.enabled"})
        if (!build_info::enabled(key))
            return fail("Command-line opening is disabled in this build / La apertura desde la línea de comandos "
                        "está desactivada");
    return {};
}

Result<Outcome> run_cli(const std::vector<std::string> &args) {
    if (args.size() < 2 || args[1] != "--cli")
        return Outcome::NotCommandLine;
    // The launcher's client is not part of this build yet; refuse rather than start the
    // application as though nothing had been asked.
    return fail("The command-line client is not available in this build");
}

} // namespace command_line
