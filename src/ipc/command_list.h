#pragma once
// The one declarative list of the interface's 173 commands. Dispatch (ipc::CommandHandler) and the
// access tables (capabilities) are both derived from it, so the counts of forms and grants cannot
// drift apart; command_list.cpp checks them at compile time.
#include <cstdint>
#include <span>
#include <string_view>

namespace ipc {

// The subsystem that owns a command's operation.
enum class Owner : std::uint8_t {
    ApplicationCore = 1,
    ProjectsAndFiles = 4,
    WindowsAndSessions = 5,
    MenusAndShortcuts = 6,
    GitIntegration = 7,
    EditorServices = 8,
    AiChat = 9,
    AiAgents = 10,
    Images = 11,
    CloudAccount = 12,
    CloudScreenshots = 13,
    EmailServiceProviders = 14,
    TemplateProviders = 15,
    DraftProviders = 16,
    DraftLibrary = 17,
    S3Storage = 18,
    UpdatesAndReporting = 19,
};

// How the handler starts a command. Inline and Glue both run on the main thread and answer before
// the handler returns (inline commands are the handler's own; glue is the owning group's); Task
// commands run on the asynchronous runtime and answer whenever they end.
enum class Form : std::uint8_t { Inline, Glue, Task };

// Which windows may call a command: every window that runs the interface, only `main` and project
// windows, only detached-tab windows, or only ".eml" windows.
enum class Grant : std::uint8_t { Shared, Editor, DetachedTab, Eml };

struct CommandSpec {
    std::string_view name;
    Owner owner;
    Form form;
    // A task whose work waits on the blocking pool; the handler runs the whole task there so that
    // it never holds a worker thread while it blocks.
    bool blocking;
    Grant grant;
};

// The 173 commands, sorted by name.
std::span<const CommandSpec> command_list();

// Exact match (same bytes, case significant); null for any other name.
const CommandSpec* find_command(std::string_view name);

// The 22 names declared in the application's permission manifest that no capability grants and no
// arm answers, sorted by name.
std::span<const std::string_view> declared_only_commands();

} // namespace ipc
