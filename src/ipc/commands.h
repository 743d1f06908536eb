#pragma once
// Command arms: how a group of commands plugs into the command handler.
//
// Adding a group (say the git commands):
//   1. Write src/ipc/glue_git.cpp defining `void ipc::register_git_arms(ipc::Arms& arms)`, which
//      adds one arm per command it answers:
//
//        arms.add("git_branch", [](ipc::Call& call) -> Result<Json> {
//            auto& workspace = *LX_TRY(call.state<project::Workspace>("state"));
//            auto root = LX_TRY(call.args().get<std::string>("root"));
//            return ipc::reply(git::git_branch(call.window(), workspace, root));
//        });
//
//   2. Add the line `LX_GLUE_GROUP(git)` to src/ipc/glue_groups.def (kept sorted).
//
// The arm's form (main thread or task, blocking pool or not) comes from the command list
// (command_list.h), never from the arm: a main-thread arm runs on the main thread and answers before
// the handler returns; a task arm runs on a runtime worker, or on the blocking pool when the list says
// so, and may take as long as it needs. Arms read their context and arguments in the command's
// parameter order and return at the first failure, so the first bad argument decides the error and
// the operation is never called with it. Feature gates belong to the operation, after all arguments
// are read. A name of the list without an arm answers "Command <name> not found". The six inline
// commands are registered by their owning group like any other arm; the list keeps them apart only
// for the record. Tests install a table of their own (ipc::install(app, arms)) to drive the handler
// with recording stand-ins.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "ipc/args.h"
#include "ipc/command_list.h"
#include "platform/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace ipc {

// One invocation as an arm sees it.
class Call {
public:
    Call(shell::App& app, std::string window, const CommandSpec& command, Args args)
        : app_(app), window_(std::move(window)), command_(command), args_(std::move(args)) {}

    shell::App& app() const { return app_; }
    // The label of the calling window.
    const std::string& window() const { return window_; }
    const CommandSpec& command() const { return command_; }
    const Args& args() const { return args_; }

    // A managed state object, under the parameter key the command's glue names it by.
    template <class T> Result<T*> state(std::string_view key) const {
        if (T* value = app_.try_state<T>())
            return value;
        return fail(state_not_managed(key));
    }
    // A channel argument: the calling page's channel that the argument names.
    Result<shell::Channel> channel(std::string_view key) const;

private:
    std::string state_not_managed(std::string_view key) const;

    shell::App& app_;
    std::string window_;
    const CommandSpec& command_;
    Args args_;
};

using Arm = std::function<Result<Json>(Call&)>;

// The arms of the commands, by name.
class Arms {
public:
    // A name outside the command list, or one added twice, is a programming error: it is kept as
    // `status()` and makes the default table fail loudly at start-up.
    Arms& add(std::string_view name, Arm arm);
    const Arm* find(std::string_view name) const;
    std::size_t size() const { return arms_.size(); }
    const Status& status() const { return status_; }

private:
    std::map<std::string, Arm, std::less<>> arms_;
    Status status_;
};

// Every group's arms (the groups of glue_groups.def).
const Arms& default_arms();

#define LX_GLUE_GROUP(group) void register_##group##_arms(Arms& arms);
#include "ipc/glue_groups.def"
#undef LX_GLUE_GROUP

// An operation's result as the command's answer: the value written as JSON (records through their
// to_json), an optional value as the value or null, nothing as null.
template <class T> Result<Json> reply(Result<T> result) {
    if (!result)
        return fail(std::move(result).error());
    if constexpr (IsOptional<T>::value)
        return *result ? Json(std::move(**result)) : Json(nullptr);
    else
        return Json(std::move(*result));
}
inline Result<Json> reply(Status result) {
    if (!result)
        return fail(std::move(result).error());
    return Json(nullptr);
}

} // namespace ipc
