// The Cursor agent turn: a private home inside the work folder whose configuration denies every
// tool, then either print mode (the prompt on standard input, one JSON result printed) or, for
// images or a chosen model, an agent client protocol session.
#include <system_error>

#include "agents/chat_acp.h"
#include "agents/chat_cli.h"
#include "context/build_info.h"
#include "platform/temp_folder.h"
#include "project/project.h"

namespace chat::cli {
namespace {

namespace fs = std::filesystem;
using support::Json;

// Goes into the work folder's own .cursor/cli.json, while CONFIGURATION goes into the private
// home. Both carry the same deny list, so a change to one belongs in the other too.
constexpr std::string_view PERMISSIONS =
    R"json({"permissions":{"allow":[],"deny":["Read(**)","Write(**)","Shell(*)","WebFetch(*)","Mcp(*:*)"]}})json";
constexpr std::string_view CONFIGURATION =
    R"json({"editor":{"vimMode":false},"permissions":{"allow":[],"deny":["Read(**)","Write(**)","Shell(*)","WebFetch(*)","Mcp(*:*)"]},"version":1})json";

constexpr std::uint64_t PRINT_OUTPUT_LIMIT = 1'000'000;

// Sets NAME=value in a child's environment, replacing a copied value.
void set_variable(std::vector<std::string> &environment, std::string_view name, const std::string &value) {
    // The "=" is part of the prefix so that only the exact name matches: setting HOME drops
    // "HOME=/a" but keeps "HOME_DIR=/b". Dropping the old entry first leaves a single value, so
    // the child cannot pick up the copied one.
    std::string prefix = std::string(name) + "=";
    std::erase_if(environment, [&](const std::string &entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + value);
}

// Runs the agent once over a prompt file and reads its single printed result. The arguments are
// appended to those cursor_command has already set, so that call has to come first.
Result<std::string> print_turn(const AgentTurn &turn) {
    LX_TRY_VOID(require("cursor"));
    // A turn without a key would run on the agent's own sign-in, which is allowed only when the
    // build enables it.
    if (!turn.key && !build_info::enabled("integrations.chat.cursorLogin"))
        return fail("chat_disabled");
    LX_TRY_VOID(turn.check());
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    const fs::path input = folder->path() / "input.txt";
    if (!project::atomic_write(input, turn.prompt, false))
        return fail("chat_cli_failed");
    auto child = LX_TRY(cursor_command(turn.program, folder->path(), turn.key));
    for (const char *arg : {"--print", "--mode", "ask", "--sandbox", "enabled", "--trust", "--output-format",
                            "json", "--workspace"})
        child.args.emplace_back(arg);
    child.args.push_back(folder->path().string());
    child.in = platform::process::Stdio::file(input);
    // The turn's check is polled for as long as the agent runs, so a turn that is no longer wanted
    // ends early and its process group is killed.
    auto collected =
        LX_TRY(collect_current(std::move(child), folder->path(), PRINT_OUTPUT_LIMIT, turn.check));
    if (collected.success)
        return answer("cursor", collected.output);
    // A failed run may still have printed a JSON result. It is searched only for the context
    // limit, which gets its own error; unparsable output and all other failures become
    // "chat_cli_failed".
    auto printed = support::parse_json(collected.output);
    if (printed && result_context_limit(*printed))
        return fail("chat_context_limit");
    return fail("chat_cli_failed");
}

Result<std::string> protocol_turn(const AgentTurn &turn) {
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    LX_TRY_VOID(require("cursor"));
    LX_TRY_VOID(turn.check());
    auto command = LX_TRY(cursor_protocol_command(turn.program, folder->path(), turn.key, turn.model));
    // Fixed before connecting, so the time the agent takes to start counts against the turn
    // instead of extending it.
    const auto deadline = std::chrono::steady_clock::now() + chat::acp::turn_timeout();
    // Declared after the folder: the agent's group is killed before its folder is removed.
    auto session = LX_TRY(
        chat::acp::Session::connect(std::move(command), folder->path(), deadline, "cursor", turn.check));
    if (turn.model) {
        // The model went on the command line; the agent must report it as the one it runs.
        bool current = false;
        // Being listed is not enough: the entry must also be marked as current. If the agent lists
        // the requested model but marks another one, the turn fails rather than being answered by
        // the wrong model.
        for (const auto &model : session->models())
            current = current || (model.id == *turn.model && model.is_default);
        if (!current)
            return fail("codex_model_unavailable");
    }
    // Image support is known only once the session is up, so this test cannot move ahead of the
    // connection. It refuses the turn before any prompt is sent.
    if (!turn.images.empty() && !session->image_support())
        return fail("chat_images_unsupported");
    Json blocks = LX_TRY(chat::acp::prompt_blocks(turn.prompt, turn.images));
    return chat::acp::prompt_answer(*session, std::move(blocks), turn.check);
}

} // namespace

Result<platform::process::Options> cursor_command(const fs::path &program, const fs::path &folder,
                                                  const std::optional<std::string> &key) {
    const fs::path home = folder / "home";
    const fs::path config = home / ".cursor";
    std::error_code error;
    // Creating the inner directory also creates the private home above it. The second creation is
    // skipped after a failure, since a success there would clear the error that the test below
    // relies on.
    fs::create_directories(config, error);
    if (!error)
        fs::create_directories(folder / ".cursor", error);
    if (error || !project::atomic_write(folder / ".cursor" / "cli.json", PERMISSIONS, false) ||
        !project::atomic_write(config / "cli-config.json", CONFIGURATION, false))
        return fail("chat_cli_failed");
    auto options = command(program, folder);
    // command() copies these three variables from this process when they are set. They are
    // replaced with paths inside the work folder, as the agent would otherwise find the user's own
    // configuration instead of the one written above.
    set_variable(options.environment, "HOME", home.string());
    set_variable(options.environment, "CURSOR_CONFIG_DIR", config.string());
    set_variable(options.environment, "XDG_CONFIG_HOME", (home / ".config").string());
    options.args.emplace_back("--disable-auto-update");
    if (key) {
        // The key reaches the agent through its environment only: never its arguments, which
        // every user of the machine can read.
        options.environment.push_back("CURSOR_API_KEY=" + *key);
        options.environment.push_back("AGENT_CLI_CREDENTIAL_STORE=memory");
    } else if (const char *user_home = std::getenv("HOME")) {
        // HOME is read from this process, so it still names the user's real home. The result is
        // ignored on purpose of flow: without a usable login file no link is made, and the agent
        // simply starts signed out.
        link_private_login(fs::path(user_home) / ".cursor" / "auth.json", config / "auth.json");
    }
    return options;
}

Result<platform::process::Options> cursor_protocol_command(const fs::path &program, const fs::path &folder,
                                                           const std::optional<std::string> &key,
                                                           const std::optional<std::string> &model) {
    auto command = LX_TRY(cursor_command(program, folder, key));
    for (const char *arg : {"--mode", "ask", "--sandbox", "enabled", "--workspace"})
        command.args.emplace_back(arg);
    command.args.push_back(folder.string());
    if (model) {
        command.args.emplace_back("--model");
        command.args.push_back(*model);
    }
    // The subcommand goes last, after the options, so anything added for protocol sessions belongs
    // above this line.
    command.args.emplace_back("acp");
    return command;
}

Result<std::string> cursor_turn(const AgentTurn &turn) {
    if (turn.images.empty() && !turn.model)
        return print_turn(turn);
    return protocol_turn(turn);
}

} // namespace chat::cli
