/*
 * Decides whether a local agent may run in this build and finds its program on disk. `executable`
 * passes the service through `require` first, then searches for its program names, with `folders`
 * supplying the places beyond PATH. The fixed folders at the end of that list can be replaced
 * through an override that is read and written under one mutex.
 */
#include "agents/chat_cli.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "context/build_info.h"
#include "platform/program_lookup.h"

namespace chat::cli {
namespace {

namespace fs = std::filesystem;

std::mutex fixed_mutex;
// An empty vector means no fixed folders at all; nullopt means the built-in two.
std::optional<std::vector<fs::path>> fixed_override;

std::vector<std::string_view> program_names(std::string_view service) {
    if (service == "claudeCode")
        return {"claude"};
    if (service == "gemini")
        return {"agy"};
    if (service == "cursor")
        return {"agent", "cursor-agent"};
    return {};
}

// The folders searched after PATH's.
std::vector<fs::path> folders() {
    std::vector<fs::path> out;
    // Without HOME the three per-user folders are left out and the search goes on.
    if (const char *home = std::getenv("HOME")) {
        for (const char *sub : {".local/bin", ".npm-global/bin", ".bun/bin"})
            out.push_back(fs::path(home) / sub);
    }
    std::lock_guard lock(fixed_mutex);
    if (fixed_override) {
        out.insert(out.end(), fixed_override->begin(), fixed_override->end());
    } else {
        out.emplace_back("/opt/homebrew/bin");
        out.emplace_back("/usr/local/bin");
    }
    return out;
}

} // namespace

Status require(std::string_view service) {
    if (service != "claudeCode" && service != "gemini" && service != "cursor")
        return fail("chat_disabled");
    for (std::string key : {std::string("integrations.enabled"), std::string("integrations.chat.enabled"),
                            "integrations.chat." + std::string(service)})
        if (!build_info::enabled(key))
            return fail("chat_disabled");
    // Gemini needs four keys: the three above, with integrations.chat.gemini among them, and this
    // one.
    if (service == "gemini" && !build_info::enabled("integrations.chat.antigravity"))
        return fail("chat_disabled");
    return {};
}

Result<fs::path> executable(std::string_view service) {
    LX_TRY_VOID(require(service));
    if (auto found = platform::find_program(program_names(service), folders()))
        return *found;
    return fail("chat_cli_missing");
}

namespace testing {
void set_fixed_folders(std::optional<std::vector<fs::path>> folders) {
    std::lock_guard lock(fixed_mutex);
    fixed_override = std::move(folders);
}
} // namespace testing

} // namespace chat::cli

namespace chat {

Result<std::filesystem::path> cursor_binary() {
    auto program = cli::executable("cursor");
    // Any lookup error becomes this code, including "chat_disabled" from `require`.
    if (!program)
        return fail("chat_cursor_missing");
    return program;
}

} // namespace chat
