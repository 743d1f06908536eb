// The Codex CLI's exec command shared by chat turns and agent jobs.
#include "agents/agent.h"

namespace agent {

platform::process::Options codex_command(const std::filesystem::path &program,
                                         const std::filesystem::path &folder) {
    platform::process::Options options{.program = program,
                                       .args = {program.string()},
                                       .environment = platform::process::current_environment(),
                                       .directory = folder};
    // No shell, no images it opens itself, no web, no MCP servers and no approvals: the agent
    // only reads what it is given and answers.
    for (const char *arg :
         {"exec", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules", "--ephemeral",
          "--sandbox", "read-only", "-c", "approval_policy=\"never\"", "-c", "features.shell_tool=false",
          "-c", "features.view_image=false", "-c", "web_search=\"disabled\"", "-c", "mcp_servers={}"})
        options.args.emplace_back(arg);
    return options;
}

} // namespace agent
