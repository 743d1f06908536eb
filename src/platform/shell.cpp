/*
 * Implements what every backend of the shell shares: handler registration, event routing, page
 * commands, managed state and the counting of outstanding work. Handlers sit in one mutex-guarded
 * Shared record; a dispatching method copies them out under the lock and then calls the copies
 * unlocked, so a handler may call back into the App. Events and menu choices are moved to the main
 * thread first, inline when already there and posted otherwise. A page command travels from invoke
 * through schedule_invocation to deliver_invocation, which checks access and passes it to
 * run_plugin or the command handler; its Resolver carries the answer back. On shutdown, end_holds
 * waits until work that took a Hold is finished.
 */
#include "platform/shell.h"
#include "platform/input_monitor.h"

#include <condition_variable>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <mutex>
#include <thread>
#include <typeindex>

#include "support/text.h"

namespace shell {

namespace {

// Process-wide, unlike Shared::main_thread: mark_main_thread overwrites it, so with several Apps
// the last one to mark its thread decides what the free is_main_thread answers.
std::atomic<std::thread::id> g_main_thread{};

// std::exit runs static destructors but does not unwind the stack, so a lock held by a caller
// would stay locked meanwhile. Callers release the App's mutex first.
[[noreturn]] void fatal(const std::string &message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

} // namespace

const char *to_string(TitleBarStyle style) {
    switch (style) {
    case TitleBarStyle::Transparent:
        return "transparent";
    case TitleBarStyle::Overlay:
        return "overlay";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    // With no default case, compilers can warn when a new style is not handled.
    case TitleBarStyle::Visible:
        break;
    }
    return "visible";
}

std::string type_name(const std::type_info &type) {
    int status = 0;
    // Given a null buffer, __cxa_demangle allocates the result with malloc. It has to be copied
    // and then released with std::free, not delete. On failure the raw mangled name is returned
    // instead.
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status != 0 || !demangled)
        return type.name();
    std::string name(demangled);
    std::free(demangled);
    return name;
}

bool is_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

std::string file_url(const std::filesystem::path &path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The unsigned type matters: a byte above 127 held in a signed char would be an invalid
    // argument to isalnum, and would give a negative index into HEX below.
    for (unsigned char c : path.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            // Works byte by byte: a space (0x20) becomes "%20", and a two-byte UTF-8 character C3
            // A9 becomes "%C3%A9".
            url += '%';
            url += HEX[c >> 4];
            url += HEX[c & 15];
        }
    }
    return url;
}

// Each line is judged on its own: a malformed one is dropped and the rest are still read.
// Duplicates are kept.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::filesystem::path> paths;
    while (!uri_list.empty()) {
        auto end = uri_list.find('\n');
        auto line = uri_list.substr(0, end);
        // A last line without a newline gives npos; the remainder is then emptied, which ends the
        // loop.
        uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
        // The list's lines normally end in CRLF, so the '\r' left by splitting at '\n' has to go,
        // or it would become part of the file name.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#' || !line.starts_with("file://"))
            continue;
        auto rest = line.substr(7);
        // "file:///path" or "file://localhost/path"; another host is not a local file.
        if (rest.starts_with("localhost/"))
            rest.remove_prefix(9);
        if (!rest.starts_with('/'))
            continue;
        std::string decoded;
        bool valid = true;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '%') {
                decoded += rest[i];
                continue;
            }
            // The bounds checks turn a cut-off escape into -1, so "%2" at the end of a line
            // invalidates that line instead of reading past it.
            const int high = i + 1 < rest.size() ? support::hex_value(rest[i + 1]) : -1;
            const int low = i + 2 < rest.size() ? support::hex_value(rest[i + 2]) : -1;
            if (high < 0 || low < 0) {
                valid = false;
                break;
            }
            // For "%20", high is 2 and low is 0, giving 32, a space. Adding 2 to i here, with the
            // loop's own ++i, steps over the whole escape. A '+' is not an escape and stays as it
            // is.
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
        // A NUL cannot be part of a path: such a URI names no file.
        if (valid && decoded.find('\0') == std::string::npos)
            paths.emplace_back(std::move(decoded));
    }
    return paths;
}

// A default-constructed Channel has no App and fails here. A connected one holds a plain pointer,
// so it must not outlive its App.
Status Channel::send(const Json &message) const {
    if (!app_)
        return fail("channel is not connected");
    return app_->deliver_channel(label_, id_, message);
}

// --- Resolver ------------------------------------------------------------------------------------

Resolver &Resolver::operator=(Resolver &&other) noexcept {
    // Without this test a self-move would answer the pending call with a failure and lose its
    // reply.
    if (this != &other) {
        // The call this object still owes an answer is settled before its reply is overwritten;
        // otherwise its caller would wait forever.
        if (reply_)
            reply_(fail("Command " + command_ + " did not answer"));
        command_ = std::move(other.command_);
        // Leaves `other` with a null reply, so its destructor does not answer the call that has
        // just changed hands.
        reply_ = std::exchange(other.reply_, nullptr);
    }
    return *this;
}

// A destructor is noexcept by default, so a reply that throws when called from here ends the
// process.
Resolver::~Resolver() {
    if (reply_)
        reply_(fail("Command " + command_ + " did not answer"));
}

void Resolver::resolve(Result<Json> result) {
    if (!reply_)
        return; // answered once already
    // The reply is taken out before it is called, so answered() is already true while it runs and
    // a nested resolve does nothing.
    auto reply = std::exchange(reply_, nullptr);
    reply(std::move(result));
}

// --- App -------------------------------------------------------------------------------------------

struct App::Shared {
    // Guards the fields below except main_thread, which is atomic, and the hold fields, which have
    // their own mutex. It is not recursive: calling a handler with it locked would deadlock as
    // soon as that handler used an App method that locks it.
    mutable std::mutex mutex;
    std::atomic<std::thread::id> main_thread;
    std::vector<std::function<void(WindowEvent &)>> window_handlers;
    std::vector<std::function<void(RunEvent &)>> run_handlers;
    std::function<Status(App &)> setup;
    // Set only after setup succeeded, so a failed build() leaves it false.
    bool built = false;
    CommandHandler command_handler;
    AccessCheck access_check;
    // Ids only grow and the map is ordered by them, so listeners of an event run in the order they
    // were registered.
    std::map<ListenerId, std::pair<std::string, std::function<void(const Json &)>>> listeners;
    ListenerId next_listener = 1;
    // std::less<> lets find take a string_view without building a temporary std::string.
    std::map<std::string, NewWindowHandler, std::less<>> new_window_handlers;
    std::map<std::string, NavigationHandler, std::less<>> navigation_handlers;
    std::map<std::string, std::function<void(std::string_view)>, std::less<>> title_handlers;
    Menu menu;
    std::vector<std::function<void(const std::string &)>> menu_handlers;
    PackageInfo package;
    SchemeHandler scheme;
    // Counts separately from next_listener: these ids are handed to pages and never appear in
    // `listeners`.
    std::uint64_t next_page_listener = 1;
    std::vector<std::string> registrations;
    // Guards `holds` and `ending`, and is the mutex that holds_ended waits with.
    std::mutex holds_mutex;
    std::condition_variable holds_ended;
    std::size_t holds = 0;
    bool ending = false;
    // Last, so destroyed first: a managed state may end work that still releases a hold.
    std::map<std::type_index, std::shared_ptr<void>> states;
};

// Counts without looking at `ending`; only try_hold refuses. A hold taken or copied during
// shutdown therefore still prolongs the wait.
App::Hold::Hold(App &app) : app_(&app) {
    std::lock_guard lock(app_->shared_->holds_mutex);
    ++app_->shared_->holds;
}

// A copy is a further hold with its own count. The source must not have been moved from, since its
// pointer is then null and is dereferenced here.
App::Hold::Hold(const Hold &other) : Hold(*other.app_) {}

// The count moves along with the pointer, so no lock is needed, and the emptied source releases
// nothing in its destructor.
App::Hold::Hold(Hold &&other) noexcept : app_(std::exchange(other.app_, nullptr)) {}

App::Hold::~Hold() {
    if (!app_)
        return;
    std::lock_guard lock(app_->shared_->holds_mutex);
    // Notifying under the lock keeps end_holds from returning, and the App from being destroyed,
    // until notify_all has finished with the condition variable.
    if (--app_->shared_->holds == 0)
        app_->shared_->holds_ended.notify_all();
}

std::optional<App::Hold> App::try_hold() {
    std::lock_guard lock(shared_->holds_mutex);
    // Test and increment share one lock, so a hold is either counted before end_holds sets the
    // flag or refused; none slips in between.
    if (shared_->ending)
        return std::nullopt;
    ++shared_->holds;
    // The count was raised above, so the Taken constructor only stores the pointer. The public one
    // would lock holds_mutex a second time on this thread and count twice.
    return Hold(*this, Hold::Taken{});
}

bool App::ending() const {
    std::lock_guard lock(shared_->holds_mutex);
    return shared_->ending;
}

void App::end_holds() {
    std::unique_lock lock(shared_->holds_mutex);
    // Set before waiting so that try_hold stops admitting work, and never cleared. The wait
    // releases the mutex, which lets Hold destructors bring the count to zero.
    shared_->ending = true;
    shared_->holds_ended.wait(lock, [&] { return shared_->holds == 0; });
}

App::App() : shared_(std::make_unique<Shared>()) {
    mark_main_thread();
}

App::~App() {
    // The derived backend is already destroyed here, so its virtual methods can no longer be
    // reached; shared_ still exists until this body ends.
    forget_input(*this);
}

bool App::has_visible_windows() const {
    // A label whose query fails, for instance because its window has just gone, counts as not
    // visible.
    for (const auto &label : window_labels())
        if (auto visible = is_visible(label); visible && *visible)
            return true;
    return false;
}

Result<LogicalSize> App::webview_size(std::string_view label) const {
    // The webview fills the window's content area unless a backend says otherwise.
    auto size = LX_TRY(inner_size(label));
    auto scale = LX_TRY(scale_factor(label));
    // Written as a negation so that NaN is caught as well as zero and negative values. At scale 2,
    // an inner size of 1600 by 1200 gives 800 by 600 points.
    if (!(scale > 0))
        scale = 1;
    return LogicalSize{size.width / scale, size.height / scale};
}

Status App::snapshot(std::string_view label, const SnapshotRequest &, SnapshotDone done) {
    if (!has_window(label))
        return fail("window not found");
    // Posted rather than sent through on_main, which would call `done` inline on the main thread,
    // before this method returned.
    post([done = std::move(done)] { done(std::nullopt); });
    return {};
}

std::optional<std::string> App::focused_window() const {
    for (const auto &label : window_labels())
        if (auto focused = is_focused(label); focused && *focused)
            return label;
    return std::nullopt;
}

Status App::emit_to(std::string_view label, std::string_view event, const Json &payload) {
    return deliver_event(label, event, payload);
}

// The listeners are copied when the event is emitted, so one removed by unlisten before the queued
// call runs is still called once. From another thread this returns before they have run.
Status App::emit_all(std::string_view event, const Json &payload) {
    auto delivered = deliver_event(std::nullopt, event, payload);
    std::vector<std::function<void(const Json &)>> handlers;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto &[id, entry] : shared_->listeners)
            if (entry.first == event)
                handlers.push_back(entry.second);
    }
    // The payload is captured by value because the call may run after the caller's object is gone.
    if (!handlers.empty())
        on_main([handlers = std::move(handlers), payload] {
            for (const auto &handler : handlers)
                handler(payload);
        });
    return delivered;
}

App::ListenerId App::listen(std::string event, std::function<void(const Json &)> handler) {
    std::lock_guard lock(shared_->mutex);
    auto id = shared_->next_listener++;
    shared_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

// An unknown or already removed id is ignored.
void App::unlisten(ListenerId id) {
    std::lock_guard lock(shared_->mutex);
    shared_->listeners.erase(id);
}

// Replaces any earlier handler for the label. Whether the window exists is not checked, so a hook
// can be installed before its window is created.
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

std::optional<std::string> App::handle_new_window(const NewWindowRequest &request) {
    // Copied and called unlocked because the handler is expected to create a window and may
    // install hooks for it, which takes the same mutex.
    NewWindowHandler handler;
    {
        std::lock_guard lock(shared_->mutex);
        if (auto it = shared_->new_window_handlers.find(request.opener);
            it != shared_->new_window_handlers.end())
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
    // The default is the opposite of handle_new_window: without a handler, navigation is allowed.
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

// Needed when a window goes, or a later window with the same label would inherit its hooks.
void App::forget_window_hooks(std::string_view label) {
    std::lock_guard lock(shared_->mutex);
    // Found first and erased by iterator, since std::map::erase accepts a string_view key only
    // from C++23 on.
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
    // Called after the lock is released, so a backend may read the new bar through menu(), which
    // locks again.
    menu_changed();
}

Menu App::menu() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->menu;
}

void App::update_menu(const std::function<void(Menu &)> &edit) {
    // Edited outside the lock, so `edit` may read the App.
    auto menu = this->menu();
    // Copying, editing and storing are separate steps: a set_menu from another thread in between
    // would be overwritten, hence the main-thread rule.
    edit(menu);
    set_menu(std::move(menu));
}

void App::on_menu_event(std::function<void(const std::string &id)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->menu_handlers.push_back(std::move(handler));
}

void App::dispatch_menu_event(const std::string &id) {
    // The id is captured by value, and the handlers are looked up when the task runs, so one
    // registered in the meantime is called too.
    on_main([this, id] {
        std::vector<std::function<void(const std::string &)>> handlers;
        {
            std::lock_guard lock(shared_->mutex);
            handlers = shared_->menu_handlers;
        }
        for (const auto &handler : handlers)
            handler(id);
    });
}

void App::on_window_event(std::function<void(WindowEvent &)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->window_handlers.push_back(std::move(handler));
}

void App::on_run_event(std::function<void(RunEvent &)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->run_handlers.push_back(std::move(handler));
}

void App::set_setup(std::function<Status(App &)> setup) {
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
    std::function<Status(App &)> setup;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->built)
            return {};
        setup = shared_->setup;
    }
    // Runs unlocked because setup receives the App and registers things on it. An error returns
    // from here, `built` stays false, and another build() would run setup again.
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

void App::open_urls(std::vector<std::string> urls) {
    // Posted even from the main thread, so the event waits for the loop instead of reaching
    // handlers inside this call.
    post([this, urls = std::move(urls)] {
        RunEvent event;
        event.kind = RunEvent::Kind::Opened;
        event.urls = urls;
        dispatch_run_event(event);
    });
}

void App::request_exit(std::optional<int> code) {
    // The event is created on the main thread so that dispatch_run_event runs inline on this very
    // object. Dispatched from another thread, the handlers would get a copy and the
    // exit_prevented() test below would miss their refusal.
    on_main([this, code] {
        RunEvent event;
        event.kind = RunEvent::Kind::ExitRequested;
        event.code = code;
        dispatch_run_event(event);
        if (!event.exit_prevented())
            exit(code.value_or(0));
    });
}

void App::dispatch_window_event(WindowEvent &event) {
    // Off the main thread the handlers receive a copy, later. A prevent_close() then never reaches
    // the caller's event, so a backend that needs the verdict must dispatch from the main thread.
    if (!is_main_thread()) {
        on_main([this, copy = event]() mutable { dispatch_window_event(copy); });
        return;
    }
    std::vector<std::function<void(WindowEvent &)>> handlers;
    {
        std::lock_guard lock(shared_->mutex);
        // Working on a copy lets a handler register another one without disturbing this loop; the
        // new one first sees the next event.
        handlers = shared_->window_handlers;
    }
    for (const auto &handler : handlers)
        handler(event);
}

void App::dispatch_run_event(RunEvent &event) {
    if (!is_main_thread()) {
        on_main([this, copy = event]() mutable { dispatch_run_event(copy); });
        return;
    }
    std::vector<std::function<void(RunEvent &)>> handlers;
    {
        std::lock_guard lock(shared_->mutex);
        handlers = shared_->run_handlers;
    }
    // Handlers get the same event in registration order, so a later one can see that an earlier
    // one prevented the exit.
    for (const auto &handler : handlers)
        handler(event);
}

// Uses this App's own thread record, not the process-wide one. An inline call overtakes tasks
// already queued with post, so the two keep no common order.
void App::on_main(std::function<void()> fn) {
    if (is_main_thread())
        fn();
    else
        post(std::move(fn));
}

// The shared_ptr<void> keeps the deleter of the original type, so the object is destroyed
// correctly although its type is erased here.
Status App::manage_erased(const std::type_info &type, std::shared_ptr<void> value, bool is_fatal) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->states.contains(std::type_index(type))) {
        auto message = "state for type '" + type_name(type) + "' is already managed";
        // Released before fatal(), because code that runs during std::exit may still call the App
        // and would block on this mutex.
        lock.unlock();
        if (is_fatal)
            fatal(message);
        return fail(message);
    }
    shared_->states.emplace(std::type_index(type), std::move(value));
    shared_->registrations.push_back(type_name(type));
    return {};
}

// Lookup is by the exact registered type; a base class of it is not found. The plain pointer stays
// valid as long as the App, since entries are never replaced or removed.
void *App::state_erased(const std::type_info &type, bool is_fatal) const {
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
    // 7 is the length of "plugin:", so "plugin:dialog" is compared as "dialog". Entries for
    // managed types share this list and are passed over.
    for (const auto &entry : shared_->registrations)
        if (entry.starts_with("plugin:") && std::string_view(entry).substr(7) == name)
            return true;
    return false;
}

std::vector<std::string> App::managed_types() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->registrations;
}

Status App::add_drag_types(std::string_view, const std::vector<std::string> &) {
    return fail("drag types are unavailable");
}

runtime::Receiver<Result<Json>> App::invoke(std::string label, std::string command, Json args,
                                            std::shared_ptr<const std::string> message) {
    auto [sender, receiver] = runtime::oneshot<Result<Json>>();
    // A std::function needs a copyable callable; sharing the sender keeps the lambda copyable even
    // though the sender is moved in.
    auto reply = std::make_shared<runtime::Sender<Result<Json>>>(std::move(sender));
    invoke(
        std::move(label), std::move(command), std::move(args),
        [reply](Result<Json> result) { reply->send(std::move(result)); }, std::move(message));
    // The explicit move is needed: a name from a structured binding is not moved implicitly on
    // return.
    return std::move(receiver);
}

void App::invoke(std::string label, std::string command, Json args, Reply reply,
                 std::shared_ptr<const std::string> message) {
    // An Invocation cannot be copied because of its Resolver, so the scheduled std::function
    // shares it through a pointer.
    auto invocation = std::make_shared<Invocation>();
    invocation->label = std::move(label);
    invocation->command = std::move(command);
    invocation->args = std::move(args);
    // Reads the name from the invocation, as the `command` parameter has already been moved from.
    invocation->resolver = Resolver(invocation->command, std::move(reply));
    invocation->message = std::move(message);
    // The task moves the invocation out, so it must run at most once. If it is dropped without
    // running, the Resolver's destructor still answers the caller.
    schedule_invocation([this, invocation] { deliver_invocation(std::move(*invocation)); });
}

void App::set_package_info(PackageInfo info) {
    std::lock_guard lock(shared_->mutex);
    shared_->package = std::move(info);
}

void App::set_scheme_handler(SchemeHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->scheme = std::move(handler);
}

Result<SchemeResponse> App::serve_scheme(std::string_view path) {
    SchemeHandler handler;
    {
        std::lock_guard lock(shared_->mutex);
        handler = shared_->scheme;
    }
    if (!handler)
        return fail("not found");
    // Called unlocked, on whichever thread the backend asks from.
    return handler(path);
}

void App::deliver_invocation(Invocation invocation) {
    AccessCheck check;
    CommandHandler handler;
    {
        std::lock_guard lock(shared_->mutex);
        check = shared_->access_check;
        handler = shared_->command_handler;
    }
    // Comes before the plug-in branch, so the shell's own commands are subject to the check too.
    // With no check installed the step is skipped.
    if (check) {
        if (auto allowed = check(invocation.label, invocation.command); !allowed) {
            invocation.resolver.resolve(fail(allowed.error()));
            return;
        }
    }
    // Names with this prefix never reach the application's command handler, not even those
    // run_plugin does not know.
    if (invocation.command.starts_with("plugin:")) {
        run_plugin(std::move(invocation));
        return;
    }
    if (!handler) {
        invocation.resolver.resolve(fail("Command " + invocation.command + " not found"));
        return;
    }
    handler(std::move(invocation));
}

namespace {

Result<std::string> string_arg(const Json &args, const char *key, const std::string &command) {
    // Arguments that are not an object are treated like an object without the key, and a null
    // value like a missing one.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null())
        return fail(std::string("invalid args `") + key + "` for command `" + command + "`: command " +
                    command + " missing required key " + key);
    if (!it->is_string())
        return fail(std::string("invalid args `") + key + "` for command `" + command +
                    "`: invalid type: expected a string");
    return it->get<std::string>();
}

// Lenient, unlike string_arg: an option of the wrong type is ignored and the field keeps its
// default. A filter that is not an object is skipped, but one without a name or extensions is kept
// with those empty.
FileDialog file_dialog_from(const Json &options, const std::string &parent) {
    FileDialog dialog;
    dialog.parent = parent;
    if (!options.is_object())
        return dialog;
    if (auto it = options.find("title"); it != options.end() && it->is_string())
        dialog.title = it->get<std::string>();
    if (auto it = options.find("defaultPath"); it != options.end() && it->is_string())
        dialog.directory = std::filesystem::path(it->get<std::string>());
    if (auto it = options.find("multiple"); it != options.end() && it->is_boolean())
        dialog.multiple = it->get<bool>();
    if (auto it = options.find("filters"); it != options.end() && it->is_array())
        for (const auto &filter : *it) {
            if (!filter.is_object())
                continue;
            FileFilter entry;
            if (auto name = filter.find("name"); name != filter.end() && name->is_string())
                entry.name = name->get<std::string>();
            if (auto extensions = filter.find("extensions");
                extensions != filter.end() && extensions->is_array())
                for (const auto &extension : *extensions)
                    if (extension.is_string())
                        entry.extensions.push_back(extension.get<std::string>());
            dialog.filters.push_back(std::move(entry));
        }
    return dialog;
}

} // namespace

// The shell's own plug-in commands that pages use: the application's identity, events, the
// window title and the open dialog. Others are known to the access tables but not served here.
void App::run_plugin(Invocation invocation) {
    // These references point into the by-value parameter, so they hold until this method returns
    // and must not be captured by work that outlives it.
    const auto &command = invocation.command;
    const auto &args = invocation.args;
    auto &resolver = invocation.resolver;
    // Returns a copy, so the lock is released before the reply runs.
    auto package = [&] {
        std::lock_guard lock(shared_->mutex);
        return shared_->package;
    };
    if (command == "plugin:app|name")
        return resolver.resolve(Json(package().name));
    if (command == "plugin:app|version")
        return resolver.resolve(Json(package().version));
    if (command == "plugin:app|identifier")
        return resolver.resolve(Json(package().identifier));
    if (command == "plugin:event|listen") {
        // Pages keep their own listeners and hear every event sent to them; the shell only hands
        // out the id under which the page files its handler.
        auto event = string_arg(args, "event", command);
        if (!event)
            return resolver.resolve(fail(event.error()));
        std::lock_guard lock(shared_->mutex);
        return resolver.resolve(Json(shared_->next_page_listener++));
    }
    // Nothing to undo: the shell keeps no record of page listeners, only the counter for their
    // ids.
    if (command == "plugin:event|unlisten")
        return resolver.resolve(Json(nullptr));
    if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
        auto event = string_arg(args, "event", command);
        if (!event)
            return resolver.resolve(fail(event.error()));
        Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json(nullptr);
        // A broadcast answers null even when a page could not be reached; emit_to below passes the
        // delivery error on to the caller.
        if (command == "plugin:event|emit") {
            (void)emit_all(*event, payload);
            return resolver.resolve(Json(nullptr));
        }
        auto target = args.is_object() && args.contains("target") ? args["target"] : Json(nullptr);
        // A target is a label, or an object naming one ({"kind": "Window", "label": ...}).
        if (target.is_object() && target.contains("label"))
            target = target["label"];
        if (!target.is_string())
            return resolver.resolve(fail("invalid args `target` for command `" + command +
                                         "`: invalid type: expected a window label"));
        auto sent = emit_to(target.get<std::string>(), *event, payload);
        // Both branches are spelled as Result<Json> because the conditional operator needs a
        // common type.
        return resolver.resolve(sent ? Result<Json>(Json(nullptr)) : Result<Json>(fail(sent.error())));
    }
    if (command == "plugin:window|set_title") {
        auto value = string_arg(args, "value", command);
        if (!value)
            return resolver.resolve(fail(value.error()));
        // The title goes to the calling window unless the arguments name another one. They are
        // known to be an object here, as string_arg has found a key in them.
        std::string label = invocation.label;
        if (args.contains("label") && args["label"].is_string())
            label = args["label"].get<std::string>();
        auto set = set_title(label, *value);
        return resolver.resolve(set ? Result<Json>(Json(nullptr)) : Result<Json>(fail(set.error())));
    }
    if (command == "plugin:dialog|open") {
        const Json options = args.is_object() && args.contains("options") ? args["options"] : Json::object();
        auto dialog = file_dialog_from(options, invocation.label);
        const bool directory = options.is_object() && options.value("directory", false);
        if (directory) {
            auto chosen = dialogs().open_folder(dialog);
            // A cancelled dialog is not an error: the page gets null, here and for files.
            return resolver.resolve(chosen ? Json(chosen->string()) : Json(nullptr));
        }
        auto chosen = dialogs().open_file(dialog);
        if (chosen.empty())
            return resolver.resolve(Json(nullptr));
        // The shape of the answer follows the request, not the number chosen: with `multiple` the
        // page gets an array even for a single file, otherwise one string.
        if (!dialog.multiple)
            return resolver.resolve(Json(chosen.front().string()));
        Json paths = Json::array();
        for (const auto &path : chosen)
            paths.push_back(path.string());
        return resolver.resolve(paths);
    }
    resolver.resolve(fail("Command " + command + " not found"));
}

// Both records change together: this App's own, which its methods test, and the process-wide one.
// The constructor calls this first, and a loop started on another thread calls it again to take
// over.
void App::mark_main_thread() {
    shared_->main_thread.store(std::this_thread::get_id());
    g_main_thread.store(std::this_thread::get_id());
}

bool App::is_main_thread() const {
    return shared_->main_thread.load() == std::this_thread::get_id();
}

} // namespace shell
