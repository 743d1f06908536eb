#include "ipc/command_handler.h"

#include <cassert>

#include "context/capabilities.h"
#include "platform/runtime.h"
#include "support/utf8.h"

namespace ipc {
namespace {

bool writable(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return support::is_utf8(value.get_ref<const std::string&>());
    case Json::value_t::array:
        for (const auto& element : value)
            if (!writable(element))
                return false;
        return true;
    case Json::value_t::object:
        for (const auto& [key, member] : value.items())
            if (!support::is_utf8(key) || !writable(member))
                return false;
        return true;
    default:
        return true;
    }
}

// Runs the arm and answers. An arm must not throw; should one do so anyway, the page gets the
// exception's text and the loop or worker that ran it lives on.
void run(const Arm& arm, Call& call, shell::Resolver& resolver) {
    Result<Json> result;
    try {
        result = arm(call);
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    resolver.resolve(written(std::move(result)));
}

} // namespace

Result<Json> written(Result<Json> answer) {
    if (!answer || writable(*answer))
        return answer;
    try {
        (void)answer->dump(); // strict: throws the writer's own description of the fault
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return answer;
}

void CommandHandler::operator()(shell::App& app, shell::Invocation invocation) const {
    assert(app.is_main_thread());
    const CommandSpec* spec = find_command(invocation.command);
    const Arm* arm = spec ? arms_->find(spec->name) : nullptr;
    if (!arm) {
        invocation.resolver.resolve(fail("Command " + invocation.command + " not found"));
        return;
    }
    Call call(app, std::move(invocation.label), *spec,
              Args(std::move(invocation.command), std::move(invocation.args), std::move(invocation.message)));
    if (spec->form != Form::Task) {
        run(*arm, call, invocation.resolver);
        return;
    }
    // The task owns the invocation until it answers; the arms table outlives it through arms_.
    auto task = [arms = arms_, arm, call = std::make_shared<Call>(std::move(call)),
                 resolver = std::make_shared<shell::Resolver>(std::move(invocation.resolver))] {
        run(*arm, *call, *resolver);
    };
    if (spec->blocking)
        runtime::spawn_blocking(std::move(task));
    else
        runtime::spawn(std::move(task));
}

void install(shell::App& app, Arms arms) {
    app.set_access_check([](std::string_view label, std::string_view command) -> Status {
        LX_TRY_VOID(capabilities::Authority::get().check(command, label));
        return {};
    });
    app.set_command_handler([&app, handler = CommandHandler(std::move(arms))](shell::Invocation invocation) {
        handler(app, std::move(invocation));
    });
}

} // namespace ipc
