/*
 * Resolves which chat service a turn uses, reads its API key, and ties the turn to its window,
 * project and profile. A Service is read from JSON, and its id then selects both the feature key
 * that allows it and the stored key to read. Turn keeps a window's label in the shared ActiveTurns
 * set from acquire until destruction, so that set must outlive it.
 */
#include "chat/services.h"

#include <vector>

#include "context/build_info.h"
#include "cloud/connection_profiles.h"
#include "context/configuration.h"
#include "ipc/args.h"
#include "platform/keychain.h"
#include "project/project.h"

namespace chat {
namespace {

// Indexed by Kind in id(), so the order must match the enum.
constexpr std::string_view IDS[] = {"openai", "claude", "claudeCode", "gemini", "cursor", "codex"};
// What a reading accepts, in the order the reading error lists them.
constexpr std::string_view ACCEPTED[] = {"openai", "claude", "claudeCode", "antigravity",
                                         "gemini", "cursor", "codex"};

} // namespace

bool sendable_key(std::string_view key) {
    if (key.empty())
        return false;
    for (unsigned char c : key)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

Result<Service> Service::from_json(const support::Json &value) {
    auto index = LX_TRY(ipc::read_choice(value, ACCEPTED));
    // One entry per ACCEPTED name, in the same order. Index 3 (antigravity) and index 4 (gemini)
    // both give gemini, so a service read as antigravity is written back as gemini.
    static constexpr Kind KINDS[] = {openai, claude, claudeCode, gemini, gemini, cursor, codex};
    return Service{KINDS[index]};
}

std::string_view Service::id() const {
    return IDS[kind];
}

Status Service::require() const {
    if (!build_info::enabled("integrations.chat." + std::string(id())))
        return fail("chat_disabled");
    return {};
}

std::string key_service() {
    std::string service(context::IDENTIFIER);
    service += ".chat";
    return service;
}

// Does not look at the service's feature key; a caller that depends on it calls require first, as
// image_api_key does.
Result<std::string> Service::key(const connection_profiles::Scope &scope) const {
    // Read afresh every time: a key removed or replaced in the settings applies to the next call.
    auto stored = platform::keychain::read(key_service(), scope.key(id()));
    if (!stored || !sendable_key(*stored))
        return fail("chat_key_required");
    return std::move(*stored);
}

// A switched-off service is still reported as chat_disabled; only a failure to get the key is
// renamed to the image error.
Result<std::string> image_api_key(const connection_profiles::Scope &scope) {
    Service service{Service::openai};
    LX_TRY_VOID(service.require());
    auto key = service.key(scope);
    if (!key)
        return fail("chat_image_key_required");
    return key;
}

Result<Turn> Turn::acquire(ActiveTurns &turns, std::string_view label) {
    auto set = turns.labels.lock();
    // emplace tests and inserts under one lock, so of two turns racing for a window one gets the
    // label and the other chat_busy.
    if (!set || !(*set)->emplace(label).second)
        return fail("chat_busy");
    return Turn(turns, std::string(label));
}

// The source loses its pointer, so its destructor leaves the label in the set and the window stays
// busy until the new Turn ends.
Turn::Turn(Turn &&other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), label_(std::move(other.label_)) {}

Turn::~Turn() {
    if (!turns_)
        return;
    if (auto set = turns_->labels.lock())
        (*set)->erase(label_);
}

bool same_root(const std::filesystem::path &window_root, std::string_view root) {
    // Components as a path walk sees them: repeated separators, a trailing separator and "."
    // components say nothing; ".." is kept, since it may leave through a symbolic link.
    auto components = [](const std::filesystem::path &path) {
        // "/a//b/./" and "/a/b" both become "/", "a", "b" and compare equal. Only the text is
        // compared; no link is resolved.
        std::vector<std::string> out;
        for (const auto &part : path)
            if (!part.empty() && part != ".")
                out.push_back(part.string());
        return out;
    };
    return components(window_root) == components(std::filesystem::path(root));
}

Status verify_workspace(project::Workspace &workspace, std::string_view window, std::string_view root) {
    auto project = LX_TRY(workspace.lock(window));
    const auto &window_root = project.root();
    if (window_root && same_root(*window_root, root))
        return {};
    // An open project with an empty root, or a root with no open project, falls through to the
    // error.
    if (!window_root && root.empty() &&
        (build_info::enabled("integrations.chat.assistant.imageEditing.standalone") ||
         build_info::enabled("integrations.chat.assistant.settings.enabled")))
        return {};
    return fail("chat_workspace_changed");
}

Status verify_grant_context(const connection_profiles::Scope &scope,
                            const std::optional<std::string> &grant) {
    // An absent grant and an empty string are different values here.
    if (scope.context != grant)
        return fail("lanternix_profile_changed");
    return {};
}

} // namespace chat
