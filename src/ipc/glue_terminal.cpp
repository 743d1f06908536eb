// Arms of the terminal session commands: each takes the calling window and the sessions, reads
// its arguments in parameter order and hands them to one terminal operation.
#include "ipc/commands.h"
#include "windows/terminal.h"

namespace ipc {

// The arms that take a root pass it together with the session id or size, while acknowledging and
// closing go by window and id alone. An argument that cannot be read ends the arm before the
// terminal operation is called.
void register_terminal_arms(Arms &arms) {
    arms.add("terminal_open", [](Call &call) -> Result<Json> {
        auto &terminals = *LX_TRY(call.state<terminal::Terminals>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // Columns and rows are 16-bit unsigned, so the size handed on lies between 0 and 65535.
        auto cols = LX_TRY(call.args().get<std::uint16_t>("cols"));
        auto rows = LX_TRY(call.args().get<std::uint16_t>("rows"));
        // The channel is requested last, so a bad root or size returns before the output channel
        // is looked up.
        auto on_output = LX_TRY(call.channel("onOutput"));
        return reply(
            terminal::terminal_open(call.app(), call.window(), terminals, root, cols, rows, on_output));
    });
    arms.add("terminal_write", [](Call &call) -> Result<Json> {
        auto &terminals = *LX_TRY(call.state<terminal::Terminals>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto id = LX_TRY(call.args().get<std::string>("id"));
        // The data is one string and is forwarded unchanged; this arm neither splits it nor adds a
        // line end.
        auto data = LX_TRY(call.args().get<std::string>("data"));
        return reply(terminal::terminal_write(call.app(), call.window(), terminals, root, id, data));
    });
    arms.add("terminal_resize", [](Call &call) -> Result<Json> {
        auto &terminals = *LX_TRY(call.state<terminal::Terminals>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto id = LX_TRY(call.args().get<std::string>("id"));
        auto cols = LX_TRY(call.args().get<std::uint16_t>("cols"));
        // Columns come before rows both here and in the call; the two share a type, so the
        // compiler would not notice a swap.
        auto rows = LX_TRY(call.args().get<std::uint16_t>("rows"));
        return reply(terminal::terminal_resize(call.app(), call.window(), terminals, root, id, cols, rows));
    });
    arms.add("terminal_ack", [](Call &call) -> Result<Json> {
        auto &terminals = *LX_TRY(call.state<terminal::Terminals>("state"));
        auto id = LX_TRY(call.args().get<std::string>("id"));
        // The count is 64-bit, so an acknowledgement above 4294967295 bytes still fits.
        auto bytes = LX_TRY(call.args().get<std::uint64_t>("bytes"));
        return reply(terminal::terminal_ack(call.window(), terminals, id, bytes));
    });
    arms.add("terminal_close", [](Call &call) -> Result<Json> {
        auto &terminals = *LX_TRY(call.state<terminal::Terminals>("state"));
        auto id = LX_TRY(call.args().get<std::string>("id"));
        return reply(terminal::terminal_close(call.window(), terminals, id));
    });
}

} // namespace ipc
