// ipc-driver: the application core on the headless shell, driven by JSON lines, so that any command
// can be checked black-box from a script.
//
// Input, one JSON object per line:
//   {"window": "<label>", "cmd": "<name>", "args": <value>, "id": <any>}   invoke as the page would
//   {"window": "<label>", "open": true, "id": <any>}                       create that window
//   {"window": "<label>", "snapshot": "<base64 PNG>", "id": <any>}         the window's next webview
//                                                                          snapshot answers this picture
//   {"dialog": "save_file", "path": "<path>" or null, "id": <any>}        script the next save dialog:
//                                                                          the chosen path, or cancelled
//   {"wait": "<event>", "ms": <n>, "count": <k>, "id": <any>}
//                                                 wait until the core emits that event (k times,
//                                                 1 when not given) (true), or
//                                                 until n milliseconds pass (false)
//   {"memory": true, "id": <any>}                 the driver's resident set now and at its peak,
//                                                 in bytes ({"resident", "peak"})
//   {"dialog": "message", "confirmed": <bool>, "id": <any>}              script the next message dialog
//   {"clock": "manual", "id": <any>}              start-up watchdogs of windows opened from now on
//                                                 run on a clock the driver moves by hand
//   {"advance": <ms>, "id": <any>}                move that clock; due watchdogs fire (answers how many)
//   {"dialogs": <ms>, "id": <any>}                the message dialogs shown since the last such line
//                                                 ([{"title","message","ok","cancel"}]), waiting up
//                                                 to ms for at least one
//   {"await": {"channel": <id>, "data": "<text>"}, "id": <any>}            wait (10 s at most) until
//   {"await": {"channel": <id>, "type": "<type>"}, "id": <any>}            the channel carried the
//                                                                          bytes, or a message of type
//   {"menu": true, "id": <any>}                     the menu bar the shell presents, as JSON
//   {"menu": "<item id>", "id": <any>}              the user chooses that item (false: no such
//                                                   enabled item)
//   {"focus": "<label>", "id": <any>}               the window gains keyboard focus
//   {"window": "<label>", "focus": true, "id": <any>}  the same
//   {"window": "<label>", "drop": [<path>...], "data": {"mime": M, "base64": B}, "id": <any>}
//                                                   files (and, optionally, typed data) dropped on
//                                                   the window
//   {"opened": [<url>...], "id": <any>}             the system opens these files with the app
//   {"clipboard": {"mime": M, "base64": B}, "id": <any>}  the clipboard now holds these bytes
//   {"clipboard": {"text": T}, "id": <any>}         the clipboard now holds this text
//   {"dialog": "save", "answer": "<path>" or null, "id": <any>}  as "save_file" with "path"
//   {"dock_menu": true, "id": <any>}                the Dock menu as it would open now
//   {"dock_select": <index>, "id": <any>}           the user chooses item <index> of the last
//                                                   Dock menu
//   {"key": {"window", "key", "metaKey", "ctrlKey", "altKey", "shiftKey"}, "id": <any>}
//                                                   a key press (true: the monitor took it)
//   {"pointer": {"window", "button": "right"|"left", "ctrlKey", "x", "y"}, "id": <any>}
//                                                   a mouse-down in the page (true: taken)
// Output, one JSON object per line, in order:
//   {"id": <id>, "ok": <reply>} or {"id": <id>, "err": "<error string>"}  ("id" only when given)
//   {"event": "<name>", "target": "<label>" or null, "payload": <value>}   every emitted event
//   {"channel": <id>, "target": "<label>", "message": <value>}            every channel message
// Lines are served one at a time: each reply comes after the events its command emitted. At the end
// of input the remaining events are written and the driver exits with status 0. When the core
// quits on its own (the quit handshake, or SIGTERM and SIGINT, handled as the application handles
// them), the reply in flight and the remaining events are written and the driver exits with the
// application's status, without waiting for the end of input.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/entry.h"
#include "app/signal_watch.h"
#include "app/startup.h"
#include "context/configuration.h"
#include "ipc/command_handler.h"
#include "maintenance/reporting.h"
#include "menus/dock_menu.h"
#include "platform/input_monitor.h"
#include "platform/menu_json.h"
#include "platform/shell_headless.h"
#include "support/base64.h"
#include "support/json.h"
#include "support/resident_memory.h"

namespace {

using support::Json;

class Output {
public:
    explicit Output(shell::HeadlessApp &app) : app_(app) {}
    // How many events have been written so far.
    std::size_t events_written() const { return events_; }

    // Writes what the core sent to pages since the last call.
    void flush_emissions() {
        std::lock_guard lock(mutex_);
        flush_locked();
    }
    // The request's id and the result are moved into the reply: a value is never copied, so its
    // depth and its size cost nothing more.
    void reply(Json &request, Result<Json> result) {
        std::lock_guard lock(mutex_);
        flush_locked();
        Json out = Json::object();
        if (request.is_object() && request.contains("id"))
            out["id"] = std::move(request["id"]);
        if (result)
            out["ok"] = std::move(*result);
        else
            out["err"] = result.error();
        line(out);
    }

private:
    void flush_locked() {
        auto events = app_.events();
        for (; events_ < events.size(); ++events_) {
            const auto &e = events[events_];
            line(Json{
                {"event", e.event}, {"target", e.target ? Json(*e.target) : Json()}, {"payload", e.payload}});
        }
        auto messages = app_.channel_messages();
        for (; messages_ < messages.size(); ++messages_) {
            const auto &m = messages[messages_];
            line(Json{{"channel", m.id}, {"target", m.label}, {"message", m.message}});
        }
    }
    static void line(const Json &value) { std::cout << support::dump(value) << std::endl; }

    shell::HeadlessApp &app_;
    std::mutex mutex_; // the reader thread and, after the core quits, the main thread write lines
    std::size_t events_ = 0;
    std::size_t messages_ = 0;
};

// Waits for an emission of `event` after the first `seen` ones; false once `ms` have passed.
bool wait_for_event(shell::HeadlessApp &app, std::size_t seen, const std::string &event, int ms,
                    std::size_t count = 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        auto events = app.events();
        std::size_t found = 0;
        for (std::size_t i = seen; i < events.size(); ++i)
            found += events[i].event == event;
        if (found >= count)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Output that arrives on its own (a terminal's) is awaited before the next line is served.
Result<Json> await_channel(shell::HeadlessApp &app, const Json &wanted) {
    if (!wanted.is_object() || !wanted.contains("channel"))
        return fail("\"await\" needs \"channel\" and \"data\" or \"type\"");
    const auto channel = wanted["channel"].get<std::uint32_t>();
    auto seen = [&] {
        std::string bytes;
        for (const auto &m : app.channel_messages()) {
            if (m.id != channel || !m.message.is_object())
                continue;
            if (wanted.contains("type") && m.message.value("type", "") == wanted["type"])
                return true;
            if (m.message.value("type", "") == "data")
                for (const auto &b : m.message["data"])
                    bytes += static_cast<char>(b.get<int>());
        }
        return wanted.contains("data") && bytes.find(wanted["data"].get<std::string>()) != std::string::npos;
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); !seen();) {
        if (std::chrono::steady_clock::now() > until)
            return fail("timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Json(true);
}

// A clock moved by the script: sleeps are kept until `advance` passes their deadline.
class DriverTime {
public:
    void install(shell::HeadlessApp &app) {
        auto state = app.try_state<startup::Startup>();
        if (!state)
            return;
        state->set_time(clock_, [this](std::chrono::milliseconds delay, std::function<void()> wake) {
            std::lock_guard lock(mutex_);
            pending_.push_back({clock_.now() + delay, std::move(wake)});
        });
    }
    std::size_t advance(std::chrono::milliseconds by) {
        clock_.advance(by);
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            for (auto it = pending_.begin(); it != pending_.end();)
                if (it->first <= clock_.now()) {
                    due.push_back(std::move(it->second));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
        }
        for (auto &wake : due)
            wake();
        return due.size();
    }

private:
    runtime::ManualClock clock_;
    std::mutex mutex_;
    std::vector<std::pair<runtime::Clock::time_point, std::function<void()>>> pending_;
};

DriverTime driver_time;
std::size_t dialogs_reported = 0;

// The message dialogs shown after the ones already reported, waiting up to `ms` for one.
Json new_message_dialogs(shell::HeadlessApp &app, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        Json list = Json::array();
        std::size_t count = 0;
        for (const auto &shown : app.headless_dialogs().shown()) {
            if (shown.kind != "message")
                continue;
            if (++count > dialogs_reported)
                list.push_back(Json{{"title", shown.message.title},
                                    {"message", shown.message.message},
                                    {"ok", shown.message.ok_label},
                                    {"cancel", shown.message.cancel_label}});
        }
        if (!list.empty() || std::chrono::steady_clock::now() >= until) {
            dialogs_reported = count;
            return list;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// {"mime": M, "base64": B} as typed data.
Result<platform::clipboard::Data> typed_data(const Json &value) {
    if (!value.is_object() || !value.contains("mime") || !value["mime"].is_string() ||
        !value.contains("base64") || !value["base64"].is_string())
        return fail("typed data needs \"mime\" and \"base64\" (strings)");
    auto bytes = support::base64_decode(value["base64"].get<std::string>());
    if (!bytes)
        return fail("the data is not base64");
    return platform::clipboard::Data{value["mime"].get<std::string>(), std::move(*bytes)};
}

// The menu, Dock and input lines: what the platform would deliver, through the headless shell.
std::optional<Result<Json>> serve_platform(shell::HeadlessApp &app, const Json &request) {
    static std::vector<dock_menu::Item> dock_items;
    if (request.contains("menu")) {
        if (request["menu"].is_string())
            return Json(app.simulate_menu(request["menu"].get<std::string>()));
        return shell::menu_to_json(app.menu());
    }
    const bool window_focus = request.contains("window") && request["window"].is_string() &&
                              request.contains("focus") && request["focus"] == true;
    if (window_focus || (request.contains("focus") && request["focus"].is_string())) {
        std::string label = window_focus ? request["window"] : request["focus"];
        auto focused = app.run_on_main<Status>([&app, label] { return app.focus(label); }).wait();
        if (!focused)
            return fail(focused.error());
        if (!*focused)
            return fail(focused->error());
        return Json(nullptr);
    }
    if (request.contains("drop") && request.contains("window") && request["window"].is_string()) {
        if (!request["drop"].is_array())
            return fail("a drop line needs \"drop\" (a list of paths)");
        std::vector<std::filesystem::path> paths;
        for (const auto &path : request["drop"])
            if (path.is_string())
                paths.emplace_back(path.get<std::string>());
        std::vector<platform::clipboard::Data> data;
        if (request.contains("data")) {
            auto piece = typed_data(request["data"]);
            if (!piece)
                return fail(piece.error());
            data.push_back(std::move(*piece));
        }
        app.simulate_drop(request["window"], std::move(paths), std::move(data));
        return Json(nullptr);
    }
    if (request.contains("opened") && request["opened"].is_array()) {
        std::vector<std::string> urls;
        for (const auto &url : request["opened"])
            if (url.is_string())
                urls.push_back(url.get<std::string>());
        app.simulate_opened(std::move(urls));
        return Json(nullptr);
    }
    if (request.contains("clipboard")) {
        const auto &content = request["clipboard"];
        if (content.is_object() && content.contains("text") && content["text"].is_string()) {
            app.memory_clipboard().set_text(content["text"].get<std::string>());
            return Json(nullptr);
        }
        auto piece = typed_data(content);
        if (!piece)
            return fail(piece.error());
        app.memory_clipboard().set(std::move(*piece));
        return Json(nullptr);
    }
    if (request.contains("dock_menu")) {
        dock_items =
            app.run_on_main<std::vector<dock_menu::Item>>([&app] { return dock_menu::build_menu(app); })
                .wait()
                .value_or(std::vector<dock_menu::Item>{});
        Json items = Json::array();
        for (const auto &item : dock_items)
            items.push_back(dock_menu::to_json(item));
        return items;
    }
    if (request.contains("dock_select") && request["dock_select"].is_number_unsigned()) {
        const auto index = request["dock_select"].get<std::size_t>();
        if (index >= dock_items.size() || !dock_items[index].target)
            return fail("no such Dock item");
        auto target = *dock_items[index].target;
        (void)app
            .run_on_main<int>([&app, target] {
                dock_menu::activate(app, target);
                return 0;
            })
            .wait();
        return Json(nullptr);
    }
    if (request.contains("key") && request["key"].is_object()) {
        const auto &k = request["key"];
        shell::KeyStroke press;
        press.label = k.value("window", "");
        if (k.contains("key") && k["key"].is_string())
            press.key = k["key"].get<std::string>();
        press.meta = k.value("metaKey", false);
        press.ctrl = k.value("ctrlKey", false);
        press.alt = k.value("altKey", false);
        press.shift = k.value("shiftKey", false);
        return Json(shell::deliver_key(app, press));
    }
    if (request.contains("pointer") && request["pointer"].is_object()) {
        const auto &p = request["pointer"];
        shell::PointerPress press;
        press.label = p.value("window", "");
        press.secondary = p.value("button", "left") == "right";
        press.ctrl = p.value("ctrlKey", false);
        press.x = p.value("x", 0.0);
        press.y = p.value("y", 0.0);
        return Json(shell::deliver_pointer(app, press));
    }
    return std::nullopt;
}

Result<Json> serve(shell::HeadlessApp &app, Json &request, std::size_t seen,
                   std::shared_ptr<const std::string> line) {
    if (request.is_object())
        if (auto served = serve_platform(app, request))
            return std::move(*served);
    if (request.is_object() && request.value("clock", "") == "manual") {
        // The main loop serves posted work only after the set-up, so `main`, opened there, keeps
        // the clock it was created with.
        (void)app.run_on_main<int>([] { return 0; }).wait();
        driver_time.install(app);
        return Json(nullptr);
    }
    if (request.is_object() && request.contains("advance") && request["advance"].is_number_unsigned())
        return Json(driver_time.advance(std::chrono::milliseconds(request["advance"].get<std::uint64_t>())));
    if (request.is_object() && request.contains("dialogs") && request["dialogs"].is_number_unsigned())
        return new_message_dialogs(app, request["dialogs"].get<int>());
    if (request.is_object() && request.value("dialog", "") == "message") {
        if (!request.contains("confirmed") || !request["confirmed"].is_boolean())
            return fail("a message dialog line needs \"confirmed\" (true or false)");
        app.headless_dialogs().queue_message(request["confirmed"].get<bool>());
        return Json(nullptr);
    }
    if (request.is_object() && request.value("memory", false))
        return Json{{"resident", status_bytes("VmRSS")}, {"peak", status_bytes("VmHWM")}};
    if (request.is_object() && request.contains("wait") && request["wait"].is_string())
        return Json(wait_for_event(app, seen, request["wait"], request.value("ms", 0),
                                   request.value("count", std::size_t{1})));
    if (request.is_object() && request.contains("dialog")) {
        // Dialogs that are not scripted are cancelled, as a user closing them would.
        const char *key = request["dialog"] == "save" ? "answer" : "path";
        if ((request["dialog"] != "save_file" && request["dialog"] != "save") || !request.contains(key) ||
            !(request[key].is_string() || request[key].is_null()))
            return fail("a dialog line needs \"dialog\": \"save_file\" and \"path\" (a string or null)");
        std::optional<std::filesystem::path> path;
        if (request[key].is_string())
            path = request[key].get<std::string>();
        app.headless_dialogs().queue_save_file(std::move(path));
        return Json(nullptr);
    }
    if (request.is_object() && request.contains("await"))
        return await_channel(app, request["await"]);
    if (!request.is_object() || !request.contains("window") || !request["window"].is_string())
        return fail("a line needs \"window\" (a string) and \"cmd\" or \"open\"");
    std::string window = request["window"];
    if (request.contains("snapshot")) {
        if (!request["snapshot"].is_string())
            return fail("a snapshot line needs \"snapshot\" (base64 PNG bytes)");
        auto png = support::base64_decode(request["snapshot"].get<std::string>());
        if (!png)
            return fail("the snapshot is not base64");
        app.script_snapshot(window, std::move(*png));
        return Json(nullptr);
    }
    if (request.value("open", false)) {
        // The core opens `main` itself at start-up; asking for a window that is already open
        // answers as if it had been created.
        if (app.run_on_main<bool>([&app, window] { return app.has_window(window); }).wait().value_or(false))
            return Json(nullptr);
        shell::WindowConfig config = context::main_window();
        config.label = window;
        auto created = app.run_on_main<Status>([&app, config] { return app.create_window(config); }).wait();
        if (!created)
            return fail(created.error());
        LX_TRY_VOID(*created);
        return Json(nullptr);
    }
    if (!request.contains("cmd") || !request["cmd"].is_string())
        return fail("a line needs \"window\" (a string) and \"cmd\" or \"open\"");
    Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
    // The line itself holds the arguments under "args", as the page's message does.
    auto reply = app.invoke(window, request["cmd"], std::move(args), std::move(line)).wait();
    if (!reply)
        return fail(reply.error());
    return *reply;
}

} // namespace

int main() {
    shell::HeadlessApp app;
    // The same managed state, handlers and setup as the application role, so every command
    // finds what it needs.
    entry::register_application(app,
                                std::make_shared<reporting::Reporting>(context::configuration().identifier));
    Output output(app);
    // Whether the reader is serving a line, and whether it has seen the end of input.
    std::mutex mutex;
    std::condition_variable changed;
    bool serving = false;
    bool finished = false;
    // SIGTERM and SIGINT end the core as they end the application: through its Exit clean-up.
    entry::SignalWatch signals(app);
    std::thread reader([&] {
        std::string text;
        while (std::getline(std::cin, text)) {
            if (text.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            {
                std::lock_guard lock(mutex);
                serving = true;
            }
            auto request = support::parse_json(text);
            if (!request) {
                Json none;
                output.reply(none, fail("invalid JSON line: " + request.error()));
            } else {
                auto result = serve(app, *request, output.events_written(),
                                    std::make_shared<const std::string>(std::move(text)));
                output.reply(*request, std::move(result));
            }
            std::lock_guard lock(mutex);
            serving = false;
            changed.notify_all();
        }
        // Let work posted to the main thread settle before the last emissions are written.
        (void)app.run_on_main<int>([] { return 0; }).wait();
        output.flush_emissions();
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        app.exit(0);
    });
    int code = app.run();
    std::unique_lock lock(mutex);
    if (finished) {
        lock.unlock();
        reader.join();
        return code;
    }
    // The core quit while input is still open. The command that quit has its reply already; give
    // the reader a moment to write it (a command the stopped loop will never run cannot answer),
    // then end without waiting for input that may never come.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return !serving || finished; });
    output.flush_emissions();
    std::cout.flush();
    std::_Exit(code);
}
