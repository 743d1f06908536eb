// Whether an agent program is signed in: its own status command, run isolated and bounded; for the
// Antigravity CLI its version and whether an isolated session comes up. Also the choice between the
// Cursor agent's own sign-in and a stored Cursor key.
#include <cstdlib>

#include "agents/chat_acp.h"
#include "agents/chat_adapters.h"
#include "agents/chat_cli.h"
#include "chat/services.h"
#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "platform/temp_folder.h"
#include "support/text.h"
#include "support/unicode.h"

namespace chat::cli {
namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr auto PROBE_TIMEOUT = std::chrono::seconds(5);
// Counts bytes of standard output. Going over it makes collect fail, which probe_login turns into
// "unavailable".
constexpr std::uint64_t PROBE_LIMIT = 16'000;
constexpr std::uint64_t VERSION_LIMIT = 4'000;
constexpr auto SESSION_TIMEOUT = std::chrono::seconds(10);

// The comparison is strict about type, so the string "true" does not match the boolean. A missing
// member matches nothing, which lets callers tell an explicit false from no statement at all.
bool member_is(const Json &value, std::string_view key, const Json &expected) {
    if (!value.is_object())
        return false;
    auto it = value.find(key);
    return it != value.end() && *it == expected;
}

bool cursor_login() {
    return build_info::enabled("integrations.chat.cursorLogin");
}

// Whether the Cursor agent's plain-text output names a signed-out state on a line of its own.
bool says_signed_out(std::string_view output) {
    for (std::string_view line : output_lines(output)) {
        // The whole trimmed line must match, so "  Not logged in" counts, while a longer message
        // that merely contains those words does not.
        auto lowered = support::ascii_lower(support::trim_unicode(line));
        if (lowered == "not authenticated" || lowered == "not logged in")
            return true;
    }
    return false;
}

// Compares two runs of decimal digits by value, whatever their length.
int compare_digits(std::string_view a, std::string_view b) {
    // Leading zeros go, but the last digit stays, so "000" becomes "0" and not an empty run.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0')
            s.remove_prefix(1);
        return s;
    };
    a = strip(a);
    b = strip(b);
    // With the zeros gone, the longer run is the larger number, and equal lengths compare as text.
    // So "9" is below "20" although it sorts after it, and no number can overflow.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Exactly three runs of decimal digits joined by "." that make at least 1.5.20.
bool recent_antigravity(std::string_view text) {
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return false;
        parts[i] = text.substr(0, dot);
        if (parts[i].empty() || parts[i].find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    const std::string_view minimum[3] = {"1", "5", "20"};
    // The first part that differs decides. "1.10.0" passes because 10 is above 5, "1.5.9" fails
    // because 9 is below 20, and "1.5.20" reaches the end and passes.
    for (int i = 0; i < 3; ++i)
        if (int order = compare_digits(parts[i], minimum[i]); order != 0)
            return order > 0;
    return true;
}

// For use only once a program has been located, as it reports the executable as present. No reason
// means connected, and the reason is then a JSON null.
Json found(std::optional<std::string> reason) {
    return Json{{"connected", !reason},
                {"executable", true},
                {"authentication", "cli"},
                {"reason", reason ? Json(*reason) : Json()}};
}

Result<Json> antigravity_status(const fs::path &program) {
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    auto child = antigravity_command(program, folder->path());
    child.args.emplace_back("--version");
    // A timeout or oversized output here is returned as an error. Only a run that ended, but badly
    // or with an old or unreadable version, is reported as "update_required".
    auto collected = LX_TRY(collect(std::move(child), folder->path(), PROBE_TIMEOUT, VERSION_LIMIT));
    if (!collected.success || !recent_antigravity(support::trim_unicode(collected.output)))
        return found("update_required");
    // Taken after the version run, so the session gets its full ten seconds however long that run
    // took.
    const auto deadline = std::chrono::steady_clock::now() + SESSION_TIMEOUT;
    // The settings probe stops for nothing but its deadline.
    auto session =
        chat::acp::start_with_saved_login([] { return Status{}; }, program, folder->path(), deadline);
    if (session)
        return found(std::nullopt);
    return found(session.error() == "chat_antigravity_sign_in_required" ? "sign_in_required" : "unavailable");
}

} // namespace

// Runs the service's status command and sorts its output into signed in (no reason),
// "sign_in_required" or "unavailable". An error is returned only when the probe could not be
// prepared or is not allowed; a probe that ran badly is still an answer.
Result<Probe> probe_login(std::string_view service, const fs::path &program) {
    LX_TRY_VOID(require(service));
    if (service != "claudeCode" && service != "cursor")
        return fail("chat_disabled");
    const bool cursor = service == "cursor";
    if (cursor && !cursor_login())
        return fail("chat_disabled");
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    platform::process::Options child;
    if (cursor) {
        child = LX_TRY(cursor_command(program, folder->path(), std::nullopt));
        child.args.emplace_back("status");
    } else {
        child = command(program, folder->path());
        for (const char *arg :
             {"--setting-sources", "", "--settings", "{\"disableAllHooks\":true}", "auth", "status"})
            child.args.emplace_back(arg);
    }
    auto collected = collect(std::move(child), folder->path(), PROBE_TIMEOUT, PROBE_LIMIT);
    if (!collected)
        return Probe{"unavailable"};
    const std::string &output = collected->output;
    auto parsed = support::parse_json(support::trim_unicode(output));
    if (collected->success) {
        // A positive answer counts only together with a successful exit, whereas the signed-out
        // tests further down also accept a failed one.
        if (parsed && (member_is(*parsed, "loggedIn", true) || member_is(*parsed, "authenticated", true) ||
                       member_is(*parsed, "status", "authenticated")))
            return Probe{};
        if (!parsed && cursor) {
            auto lowered = support::ascii_lower(output);
            // The negative phrases are excluded first because the positive ones can sit inside
            // them: "Not logged in as anyone" contains "logged in as".
            if (lowered.find("not logged") == std::string::npos &&
                lowered.find("not authenticated") == std::string::npos &&
                (lowered.find("logged in as") != std::string::npos ||
                 lowered.find("authenticated as") != std::string::npos))
                return Probe{};
        }
    }
    if (cursor && says_signed_out(output))
        return Probe{"sign_in_required"};
    if (parsed &&
        (member_is(*parsed, "loggedIn", false) || (cursor && member_is(*parsed, "authenticated", false))))
        return Probe{"sign_in_required"};
    // Output that fits no known form is not taken as signed out. cursor_key depends on this: it
    // turns to the stored key only on "sign_in_required" and fails on other reasons.
    return Probe{"unavailable"};
}

Result<Json> status(std::string_view service) {
    LX_TRY_VOID(require(service));
    if (service == "cursor" && !cursor_login())
        return fail("chat_disabled");
    auto program = executable(service);
    if (!program) {
        // A missing program is a normal status for the caller to show; other lookup errors are
        // passed on.
        if (program.error() != "chat_cli_missing")
            return fail(program.error());
        return Json{{"connected", false}, {"executable", false}};
    }
    if (service == "gemini")
        return antigravity_status(*program);
    auto probe = LX_TRY(probe_login(service, *program));
    return found(probe.reason);
}

} // namespace chat::cli

namespace chat::adapters {

// An empty optional means the agent's own sign-in is to be used, and a value is the stored key to
// run with. The sign-in wins when both exist.
Result<std::optional<std::string>> cursor_key(const std::filesystem::path &program,
                                              const connection_profiles::Scope *profile,
                                              const std::function<Status()> &check) {
    LX_TRY_VOID(check());
    const bool login = build_info::enabled("integrations.chat.cursorLogin");
    if (login) {
        auto probe = LX_TRY(chat::cli::probe_login("cursor", program));
        if (!probe.reason)
            return std::nullopt;
        if (*probe.reason != "sign_in_required")
            return fail("chat_cli_connection_unavailable");
    }
    // Checked again because the probe may have blocked for seconds, during which the caller's
    // operation can have ended.
    LX_TRY_VOID(check());
    // The profile matters only from here on, so a signed-in agent works without one.
    if (!profile)
        return fail(login ? "chat_cursor_sign_in_required" : "lanternix_profile_required");
    auto key = chat::Service{chat::Service::cursor}.key(*profile);
    // With sign-in enabled, a missing key is reported as a missing sign-in, since either would do.
    // Other key errors keep their own code.
    if (!key && key.error() == "chat_key_required" && login)
        return fail("chat_cursor_sign_in_required");
    if (!key)
        return fail(key.error());
    return std::optional<std::string>(std::move(*key));
}

} // namespace chat::adapters
