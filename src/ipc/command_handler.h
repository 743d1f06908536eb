#pragma once
// The single entry of the interface's commands into the core. The shell hands it every invocation
// that passed the access check, on the main thread, one at a time; it matches the name exactly
// against the command list and starts the command's arm in the command's form: main-thread commands
// answer before the handler returns, tasks move to the runtime and answer when they end. Every
// invocation is answered exactly once; a name without an arm answers "Command <name> not found".
#include "ipc/commands.h"
#include <memory>

#include "platform/shell.h"

namespace ipc {

class CommandHandler {
public:
    explicit CommandHandler(Arms arms) : arms_(std::make_shared<const Arms>(std::move(arms))) {}
    void operator()(shell::App& app, shell::Invocation invocation) const;

private:
    std::shared_ptr<const Arms> arms_;
};

// Installs the access check of the capability tables and the command handler on `app`.
void install(shell::App& app, Arms arms = default_arms());

// The answer as the page receives it: a value that cannot be written as JSON (a string that is not
// UTF-8) fails with the JSON writer's error text instead.
Result<Json> written(Result<Json> answer);

} // namespace ipc
