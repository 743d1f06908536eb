// Whether an agent program is signed in: its own status command, run isolated and bounded.
#include "agents/chat_cli.h"
#include "context/build_info.h"
#include "platform/temp_folder.h"
#include "support/unicode.h"

namespace chat::cli {
namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr auto PROBE_TIMEOUT = std::chrono::seconds(5);
constexpr std::uint64_t PROBE_LIMIT = 16'000;

bool member_is(const Json &value, std::string_view key, const Json &expected) {
    auto it = value.find(key);
    return it != value.end() && *it == expected;
}

} // namespace

Result<Probe> probe_login(std::string_view service, const fs::path &program) {
    LX_TRY_VOID(require(service));
    if (service != "claudeCode")
        return fail("chat_cli_failed"); // the other agents' sign-in probes are not built here
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    auto child = command(program, folder->path());
    for (const char *arg :
         {"--setting-sources", "", "--settings", "{\"disableAllHooks\":true}", "auth", "status"})
        child.args.emplace_back(arg);
    auto collected = collect(std::move(child), folder->path(), PROBE_TIMEOUT, PROBE_LIMIT);
    if (!collected)
        return Probe{"unavailable"};
    auto parsed = support::parse_json(support::trim_unicode(collected->output));
    if (collected->success && parsed &&
        (member_is(*parsed, "loggedIn", true) || member_is(*parsed, "authenticated", true) ||
         member_is(*parsed, "status", "authenticated")))
        return Probe{};
    if (parsed && member_is(*parsed, "loggedIn", false))
        return Probe{"sign_in_required"};
    return Probe{"unavailable"};
}

Result<Json> status(std::string_view service) {
    LX_TRY_VOID(require(service));
    if (service == "cursor" && !build_info::enabled("integrations.chat.cursorLogin"))
        return fail("chat_disabled");
    auto program = executable(service);
    if (!program) {
        if (program.error() != "chat_cli_missing")
            return fail(program.error());
        return Json{{"connected", false}, {"executable", false}};
    }
    if (service != "claudeCode")
        // The Cursor and Antigravity sign-in probes are not built here: say the program could
        // not be asked rather than guess.
        return fail("chat_cli_failed");
    auto probe = LX_TRY(probe_login(service, *program));
    return Json{{"connected", !probe.reason},
                {"executable", true},
                {"authentication", "cli"},
                {"reason", probe.reason ? Json(*probe.reason) : Json()}};
}

} // namespace chat::cli
