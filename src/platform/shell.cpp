#include "platform/shell.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <mutex>
#include <thread>
#include <typeindex>

namespace shell {

namespace {

std::atomic<std::thread::id> g_main_thread{};

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

} // namespace

const char* to_string(TitleBarStyle style) {
    switch (style) {
    case TitleBarStyle::Transparent:
        return "transparent";
    case TitleBarStyle::Overlay:
        return "overlay";
    case TitleBarStyle::Visible:
        break;
    }
    return "visible";
}

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status != 0 || !demangled)
        return type.name();
    std::string name(demangled);
    std::free(demangled);
    return name;
}

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

Status Channel::send(const Json& message) const {
    if (!app_)
        return fail("channel is not connected");
    return app_->deliver_channel(label_, id_, message);
}

// --- Resolver ------------------------------------------------------------------------------------

Resolver& Resolver::operator=(Resolver&& other) noexcept {
    if (this != &other) {
        if (reply_)
            reply_(fail("Command " + command_ + " did not answer"));
        command_ = std::move(other.command_);
        reply_ = std::exchange(other.reply_, nullptr);
    }
    return *this;
}

Resolver::~Resolver() {
    if (reply_)
        reply_(fail("Command " + command_ + " did not answer"));
}

void Resolver::resolve(Result<Json> result) {
    if (!reply_)
        return; // answered once already
    auto reply = std::exchange(reply_, nullptr);
    reply(std::move(result));
}

// --- App -------------------------------------------------------------------------------------------

struct App::Shared {
    mutable std::mutex mutex;
    std::atomic<std::thread::id> main_thread;
    std::vector<std::function<void(WindowEvent&)>> window_handlers;
    std::vector<std::function<void(RunEvent&)>> run_handlers;
    std::function<Status(App&)> setup;
    bool built = false;
    CommandHandler command_handler;
    AccessCheck access_check;
    std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> listeners;
    ListenerId next_listener = 1;
    std::map<std::string, NewWindowHandler, std::less<>> new_window_handlers;
    std::map<std::string, NavigationHandler, std::less<>> navigation_handlers;
    std::map<std::string, std::function<void(std::string_view)>, std::less<>> title_handlers;
    Menu menu;
    std::vector<std::function<void(const std::string&)>> menu_handlers;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::vector<std::string> registrations;
};

App::App() : shared_(std::make_unique<Shared>()) { mark_main_thread(); }

App::~App() = default;

bool App::has_visible_windows() const {
    for (const auto& label : window_labels())
        if (auto visible = is_visible(label); visible && *visible)
            return true;
    return false;
}

std::optional<std::string> App::focused_window() const {
    for (const auto& label : window_labels())
        if (auto focused = is_focused(label); focused && *focused)
            return label;
    return std::nullopt;
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    return deliver_event(label, event, payload);
}

Status App::emit_all(std::string_view event, const Json& payload) {
    auto delivered = deliver_event(std::nullopt, event, payload);
    std::vector<std::function<void(const Json&)>> handlers;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [id, entry] : shared_->listeners)
            if (entry.first == event)
                handlers.push_back(entry.second);
    }
    if (!handlers.empty())
        on_main([handlers = std::move(handlers), payload] {
            for (const auto& handler : handlers)
                handler(payload);
        });
    return delivered;
}

App::ListenerId App::listen(std::string event, std::function<void(const Json&)> handler) {
    std::lock_guard lock(shared_->mutex);
    auto id = shared_->next_listener++;
    shared_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

void App::unlisten(ListenerId id) {
    std::lock_guard lock(shared_->mutex);
    shared_->listeners.erase(id);
}

void App::set_new_window_handler(std::string label, NewWindowHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->new_window_handlers[std::move(label)] = std::move(handler);
}

void App::set_navigation_handler(std::string label, NavigationHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->navigation_handlers[std::move(label)] = std::move(handler);
}

void App::on_document_title_changed(std::string label, std::function<void(std::string_view title)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->title_handlers[std::move(label)] = std::move(handler);
}

std::optional<std::string> App::handle_new_window(const NewWindowRequest& request) {
    NewWindowHandler handler;
    {
        std::lock_guard lock(shared_->mutex);
        if (auto it = shared_->new_window_handlers.find(request.opener); it != shared_->new_window_handlers.end())
            handler = it->second;
    }
    // Without a handler of its own a page may open no window.
    return handler ? handler(request) : std::nullopt;
}

bool App::allow_navigation(std::string_view label, std::string_view url) {
    NavigationHandler handler;
    {
        std::lock_guard lock(shared_->mutex);
        if (auto it = shared_->navigation_handlers.find(label); it != shared_->navigation_handlers.end())
            handler = it->second;
    }
    return !handler || handler(url);
}

void App::document_title_changed(std::string_view label, std::string_view title) {
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(shared_->mutex);
        if (auto it = shared_->title_handlers.find(label); it != shared_->title_handlers.end())
            handler = it->second;
    }
    if (handler)
        handler(title);
}

void App::forget_window_hooks(std::string_view label) {
    std::lock_guard lock(shared_->mutex);
    if (auto it = shared_->new_window_handlers.find(label); it != shared_->new_window_handlers.end())
        shared_->new_window_handlers.erase(it);
    if (auto it = shared_->navigation_handlers.find(label); it != shared_->navigation_handlers.end())
        shared_->navigation_handlers.erase(it);
    if (auto it = shared_->title_handlers.find(label); it != shared_->title_handlers.end())
        shared_->title_handlers.erase(it);
}

void App::set_menu(Menu menu) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->menu = std::move(menu);
    }
    menu_changed();
}

Menu App::menu() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->menu;
}

void App::update_menu(const std::function<void(Menu&)>& edit) {
    // Edited outside the lock, so `edit` may read the App.
    auto menu = this->menu();
    edit(menu);
    set_menu(std::move(menu));
}

void App::on_menu_event(std::function<void(const std::string& id)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->menu_handlers.push_back(std::move(handler));
}

void App::dispatch_menu_event(const std::string& id) {
    on_main([this, id] {
        std::vector<std::function<void(const std::string&)>> handlers;
        {
            std::lock_guard lock(shared_->mutex);
            handlers = shared_->menu_handlers;
        }
        for (const auto& handler : handlers)
            handler(id);
    });
}

void App::on_window_event(std::function<void(WindowEvent&)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->window_handlers.push_back(std::move(handler));
}

void App::on_run_event(std::function<void(RunEvent&)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->run_handlers.push_back(std::move(handler));
}

void App::set_setup(std::function<Status(App&)> setup) {
    std::lock_guard lock(shared_->mutex);
    shared_->setup = std::move(setup);
}

void App::set_command_handler(CommandHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->command_handler = std::move(handler);
}

void App::set_access_check(AccessCheck check) {
    std::lock_guard lock(shared_->mutex);
    shared_->access_check = std::move(check);
}

Status App::build() {
    std::function<Status(App&)> setup;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->built)
            return {};
        setup = shared_->setup;
    }
    if (setup)
        LX_TRY_VOID(setup(*this));
    std::lock_guard lock(shared_->mutex);
    shared_->built = true;
    return {};
}

bool App::built() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->built;
}

void App::request_exit(std::optional<int> code) {
    on_main([this, code] {
        RunEvent event;
        event.kind = RunEvent::Kind::ExitRequested;
        event.code = code;
        dispatch_run_event(event);
        if (!event.exit_prevented())
            exit(code.value_or(0));
    });
}

void App::dispatch_window_event(WindowEvent& event) {
    if (!is_main_thread()) {
        on_main([this, copy = event]() mutable { dispatch_window_event(copy); });
        return;
    }
    std::vector<std::function<void(WindowEvent&)>> handlers;
    {
        std::lock_guard lock(shared_->mutex);
        handlers = shared_->window_handlers;
    }
    for (const auto& handler : handlers)
        handler(event);
}

void App::dispatch_run_event(RunEvent& event) {
    if (!is_main_thread()) {
        on_main([this, copy = event]() mutable { dispatch_run_event(copy); });
        return;
    }
    std::vector<std::function<void(RunEvent&)>> handlers;
    {
        std::lock_guard lock(shared_->mutex);
        handlers = shared_->run_handlers;
    }
    for (const auto& handler : handlers)
        handler(event);
}

void App::on_main(std::function<void()> fn) {
    if (is_main_thread())
        fn();
    else
        post(std::move(fn));
}

Status App::manage_erased(const std::type_info& type, std::shared_ptr<void> value, bool is_fatal) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->states.contains(std::type_index(type))) {
        auto message = "state for type '" + type_name(type) + "' is already managed";
        lock.unlock();
        if (is_fatal)
            fatal(message);
        return fail(message);
    }
    shared_->states.emplace(std::type_index(type), std::move(value));
    shared_->registrations.push_back(type_name(type));
    return {};
}

void* App::state_erased(const std::type_info& type, bool is_fatal) const {
    std::unique_lock lock(shared_->mutex);
    auto it = shared_->states.find(std::type_index(type));
    if (it != shared_->states.end())
        return it->second.get();
    lock.unlock();
    if (is_fatal)
        fatal("state for type '" + type_name(type) + "' is not managed");
    return nullptr;
}

void App::add_plugin(std::string name) {
    std::lock_guard lock(shared_->mutex);
    shared_->registrations.push_back("plugin:" + name);
}

bool App::has_plugin(std::string_view name) const {
    std::lock_guard lock(shared_->mutex);
    for (const auto& entry : shared_->registrations)
        if (entry.starts_with("plugin:") && std::string_view(entry).substr(7) == name)
            return true;
    return false;
}

std::vector<std::string> App::managed_types() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->registrations;
}

runtime::Receiver<Result<Json>> App::invoke(std::string label, std::string command, Json args) {
    auto [sender, receiver] = runtime::oneshot<Result<Json>>();
    auto reply = std::make_shared<runtime::Sender<Result<Json>>>(std::move(sender));
    auto invocation = std::make_shared<Invocation>();
    invocation->label = std::move(label);
    invocation->command = std::move(command);
    invocation->args = std::move(args);
    invocation->resolver = Resolver(invocation->command, [reply](Result<Json> result) { reply->send(std::move(result)); });
    on_main([this, invocation] { deliver_invocation(std::move(*invocation)); });
    return std::move(receiver);
}

void App::deliver_invocation(Invocation invocation) {
    AccessCheck check;
    CommandHandler handler;
    {
        std::lock_guard lock(shared_->mutex);
        check = shared_->access_check;
        handler = shared_->command_handler;
    }
    if (check) {
        if (auto allowed = check(invocation.label, invocation.command); !allowed) {
            invocation.resolver.resolve(fail(allowed.error()));
            return;
        }
    }
    if (!handler) {
        invocation.resolver.resolve(fail("Command " + invocation.command + " not found"));
        return;
    }
    handler(std::move(invocation));
}

void App::mark_main_thread() {
    shared_->main_thread.store(std::this_thread::get_id());
    g_main_thread.store(std::this_thread::get_id());
}

bool App::is_main_thread() const { return shared_->main_thread.load() == std::this_thread::get_id(); }

} // namespace shell
