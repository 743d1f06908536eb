#pragma once
// The webview application shell as the core sees it: windows addressed by label, window and run
// events that handlers may refuse, events and channels towards the pages, the main-thread loop,
// managed state registered once per type, plug-in registration, the command entry point and
// native dialogs.
//
// shell::App holds what every backend shares (handlers, state, commands, event routing); a
// backend derives from it and supplies windows, the loop and delivery to pages. Both backends do
// so through shell::WindowedApp (windowed_app.h), which keeps their window records and the course
// of the loop: the headless backend (shell_headless.h) keeps windows as records only and is what
// tests use; the GTK + WebKitGTK one (gtk/shell_gtk.h) shows them.
//
// Threads: every handler (setup, run, window and drag events, core listeners, the command
// handler) runs on the main thread, one at a time. Methods may be called from any thread; an
// operation that raises events from another thread has them delivered on the main thread later.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/clipboard.h"
#include "platform/menu.h"
#include "platform/runtime.h"
#include "platform/window_config.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {

using support::Json;

// The origin from which windows show the application's own pages.
inline constexpr std::string_view APP_ORIGIN = "lanternix://localhost";

// The exit code with which the shell asks for the application to be started again.
inline constexpr int RESTART_CODE = 2147483647;

// ---------------------------------------------------------------------------------------------
// Events

enum class DragDropKind { Enter, Over, Drop, Leave };

struct WindowEvent {
    enum class Kind {
        CloseRequested,
        Destroyed,
        Focused,
        Moved,
        Resized,
        ScaleFactorChanged,
        ThemeChanged,
        DragDrop
    };

    std::string label;
    Kind kind = Kind::Focused;
    bool focused = false;                     // Focused: gained (true) or lost
    PhysicalPosition position;                // Moved; DragDrop: the pointer
    PhysicalSize size;                        // Resized
    double scale_factor = 1.0;                // ScaleFactorChanged
    DragDropKind drag = DragDropKind::Drop;   // DragDrop
    std::vector<std::filesystem::path> paths; // DragDrop (Enter, Drop)
    // DragDrop (Drop): typed data the drag carries (the shell asks for the first image type of
    // platform::clipboard::IMAGE_TYPES it offers), and files it promises to write on request.
    std::vector<platform::clipboard::Data> data;
    std::vector<std::shared_ptr<platform::clipboard::PromiseReceiver>> promises;

    // Only meaningful for CloseRequested: the window stays open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit, Reopen, Opened };

    Kind kind = Kind::Ready;
    std::optional<int> code;          // ExitRequested: none when the shell asks (no window left)
    bool has_visible_windows = false; // Reopen
    std::vector<std::string> urls;    // Opened

    // Only meaningful for ExitRequested: the application keeps running.
    void prevent_exit() { exit_prevented_ = true; }
    bool exit_prevented() const { return exit_prevented_; }

private:
    bool exit_prevented_ = false;
};

// ---------------------------------------------------------------------------------------------
// Channels: a page passes "__CHANNEL__:" + decimal id as an argument; the core answers through it.

class App;

inline constexpr std::string_view CHANNEL_PREFIX = "__CHANNEL__:";

// The id of a channel argument, none when `text` is not one.
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

class Channel {
public:
    Channel() = default;
    Channel(App &app, std::string label, std::uint32_t id) : app_(&app), label_(std::move(label)), id_(id) {}
    std::uint32_t id() const { return id_; }
    const std::string &label() const { return label_; }
    // Fails when the page that owns the channel is gone.
    Status send(const Json &message) const;

private:
    App *app_ = nullptr;
    std::string label_;
    std::uint32_t id_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Commands

// Answers an invocation exactly once. A Resolver dropped without answering answers
// "Command <name> did not answer".
class Resolver {
public:
    using Reply = std::function<void(Result<Json>)>;
    Resolver() = default;
    Resolver(std::string command, Reply reply) : command_(std::move(command)), reply_(std::move(reply)) {}
    Resolver(Resolver &&) noexcept = default;
    Resolver &operator=(Resolver &&other) noexcept;
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;
    ~Resolver();

    void resolve(Result<Json> result);
    bool answered() const { return !reply_; }

private:
    std::string command_;
    Reply reply_;
};

struct Invocation {
    std::string label; // the calling window
    std::string command;
    Json args; // one JSON object keyed in camelCase
    Resolver resolver;
    // The text the call arrived in, when it came as text: a JSON object holding `args` under its
    // member "args". Parsed values keep one of a repeated member; the few readers that must refuse
    // repeats read them from here, so no other call pays for tracking them.
    std::shared_ptr<const std::string> message;
};

using CommandHandler = std::function<void(Invocation)>;
// The reply of an invocation, called exactly once, on whichever thread answered.
using Reply = std::function<void(Result<Json>)>;
// Decides whether `label` may call `command`; the error is the reply ("Command <name> not allowed by ACL").
using AccessCheck = std::function<Status(std::string_view label, std::string_view command)>;

// ---------------------------------------------------------------------------------------------
// Webview hooks

// A page asked to open a new window (window.open).
struct NewWindowRequest {
    std::string opener; // label of the asking window
    std::string url;
    std::optional<LogicalSize> size; // from the request's window features
};
// Builds the window for the request (create_window) and answers its label, or none to deny.
using NewWindowHandler = std::function<std::optional<std::string>(const NewWindowRequest &)>;
// Whether the webview may navigate to `url`.
using NavigationHandler = std::function<bool(std::string_view url)>;

// ---------------------------------------------------------------------------------------------
// The application's own scheme ("lanternix://localhost/<path>"): what a page request gets back.

struct SchemeResponse {
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy;
};
// Answers the path of one request (as the URL has it, percent-encoded); the error is "not found".
using SchemeHandler = std::function<Result<SchemeResponse>(std::string_view path)>;

inline constexpr std::string_view APP_SCHEME = "lanternix";

// The application's name, version and identifier, as the app plug-in answers them to pages.
struct PackageInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

// ---------------------------------------------------------------------------------------------
// Dialogs

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialog {
    std::optional<std::string> parent; // window label
    std::string title;
    std::optional<std::filesystem::path> directory;
    std::string file_name; // save: proposed name
    std::vector<FileFilter> filters;
    bool multiple = false; // open file: several may be chosen
    bool folders = false;  // open file: folders may be chosen as well as files
};

enum class MessageLevel { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo, Custom };

struct MessageDialog {
    std::optional<std::string> parent; // window label; none: no parent window
    std::string title;
    std::string message;
    MessageLevel level = MessageLevel::Info;
    MessageButtons buttons = MessageButtons::Ok;
    std::string ok_label;     // Custom: the first (affirmative) button
    std::string cancel_label; // Custom: the second button
};

// Native dialogs. They block the calling thread until answered; call them from the blocking pool
// or, where the interface must wait (a modal confirmation), from the main thread.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Chosen files; empty when cancelled.
    virtual std::vector<std::filesystem::path> open_file(const FileDialog &dialog) = 0;
    virtual std::optional<std::filesystem::path> open_folder(const FileDialog &dialog) = 0;
    virtual std::optional<std::filesystem::path> save_file(const FileDialog &dialog) = 0;
    // True when the affirmative button (OK, Yes, the first custom button) was chosen.
    virtual bool message(const MessageDialog &dialog) = 0;
};

// ---------------------------------------------------------------------------------------------
// The standard About panel

inline constexpr std::string_view ABOUT_PANEL_LABEL = "about-panel";

struct AboutPanel {
    // Shown centred, in the system font at 11 points and the label colour; may be empty.
    std::string credits;
    // A link to this URL over the first line of the credits.
    std::optional<std::string> link;
    // PNG bytes of the application icon; none: the platform's default.
    std::optional<std::string> icon;
};

// ---------------------------------------------------------------------------------------------
// Webview snapshots

// A picture of part of a window's webview: the area in the webview's own points, from its top-left
// corner, drawn `output_width` points wide (the height keeps the area's proportions).
struct SnapshotRequest {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double output_width = 0;
};
// The picture as PNG bytes, or none when the webview gave none. Called once, on the main thread.
using SnapshotDone = std::function<void(std::optional<std::string> png)>;

// ---------------------------------------------------------------------------------------------
// The application

class App {
public:
    App();
    virtual ~App();
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    // Taken by work that leaves the main thread holding a reference to the App: each shell waits
    // for every hold to end before it tears itself down, so such work never reaches an App that is
    // half destroyed. Work under a hold must not wait for the main thread.
    class Hold {
    public:
        explicit Hold(App &app);
        Hold(const Hold &other);
        Hold(Hold &&other) noexcept;
        Hold &operator=(const Hold &) = delete;
        ~Hold();

    private:
        friend class App;
        struct Taken {};
        Hold(App &app, Taken) : app_(&app) {}
        App *app_;
    };
    Hold hold() { return Hold(*this); }
    // A hold, or none once the shell has begun waiting for holds to end: work that starts on its
    // own (a connection accepted off the main thread) takes this and does not start without it.
    std::optional<Hold> try_hold();
    // True once the shell has begun waiting for holds to end.
    bool ending() const;

    // --- Windows, addressed by label. Unknown labels fail with "window not found".
    virtual Status create_window(const WindowConfig &config) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0; // in creation order
    virtual Result<WindowConfig> window_config(std::string_view label) const = 0;
    virtual Status show(std::string_view label) = 0;
    virtual Status hide(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;
    virtual Status unminimize(std::string_view label) = 0;
    virtual Status minimize(std::string_view label) = 0;
    // Destroys at once (no close request); emits Destroyed.
    virtual Status destroy(std::string_view label) = 0;
    // Emits CloseRequested; destroys the window unless a handler prevented it.
    virtual Status request_close(std::string_view label) = 0;
    virtual Status reload(std::string_view label) = 0;
    virtual Status set_title(std::string_view label, std::string_view title) = 0;
    virtual Result<std::string> title(std::string_view label) const = 0;
    virtual Result<bool> is_visible(std::string_view label) const = 0;
    virtual Result<bool> is_focused(std::string_view label) const = 0;
    virtual Result<bool> is_minimized(std::string_view label) const = 0;
    virtual Result<PhysicalPosition> outer_position(std::string_view label) const = 0;
    virtual Result<PhysicalSize> outer_size(std::string_view label) const = 0;
    virtual Result<PhysicalSize> inner_size(std::string_view label) const = 0;
    virtual Status set_position(std::string_view label, LogicalPosition position) = 0;
    virtual Status set_position(std::string_view label, PhysicalPosition position) = 0;
    virtual Status set_size(std::string_view label, LogicalSize size) = 0;
    virtual Result<double> scale_factor(std::string_view label) const = 0;
    virtual Status set_title_bar_style(std::string_view label, TitleBarStyle style) = 0;
    virtual std::vector<Monitor> monitors() const = 0;
    // The monitor that shows the window; none when it is on no monitor.
    virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    // The URL the window's webview shows.
    virtual Result<std::string> url(std::string_view label) const = 0;
    // Runs a script in the window's webview (fire and forget).
    virtual Status eval(std::string_view label, std::string_view script) = 0;
    // The colour of the window's own background, behind its webview.
    virtual Status set_background_color(std::string_view label, Rgb color) = 0;
    // Lays an opaque cover of `color` over the window's webview, or recolours the one there; none
    // takes it away. A window has at most one cover; it goes with the window.
    virtual Status set_cover(std::string_view label, std::optional<Rgb> color) = 0;
    // The extent of the window's webview, in points.
    virtual Result<LogicalSize> webview_size(std::string_view label) const;
    // Main thread. Starts a snapshot of the window's webview and answers through `done` later,
    // never before returning; fails when the window is gone (then `done` is not called). A backend
    // that cannot take pictures answers none.
    virtual Status snapshot(std::string_view label, const SnapshotRequest &request, SnapshotDone done);
    // Adds drag types (MIME types) to those the window's webview takes in drops, after the ones it
    // has, so that drops of them reach the window's drag-and-drop handlers.
    virtual Status add_drag_types(std::string_view label, const std::vector<std::string> &types);
    // The general clipboard; none when the backend has none.
    virtual platform::clipboard::Clipboard *clipboard() { return nullptr; }
    // Whether the application is the active one: one of its windows has keyboard focus.
    virtual bool is_active() const { return focused_window().has_value(); }
    // Webview hooks of one window, dropped when it is destroyed. Called on the main thread.
    void set_new_window_handler(std::string label, NewWindowHandler handler);
    void set_navigation_handler(std::string label, NavigationHandler handler);
    void on_document_title_changed(std::string label, std::function<void(std::string_view title)> handler);
    // Any window of the application visible.
    bool has_visible_windows() const;
    // The window that has keyboard focus, if one of ours does.
    std::optional<std::string> focused_window() const;

    // --- Events to pages. emit_to fails when the window is gone or its page cannot be reached.
    Status emit_to(std::string_view label, std::string_view event, const Json &payload);
    // Every window's page, then the core's own listeners (which run even when a page could not
    // be reached; the delivery error is still returned).
    Status emit_all(std::string_view event, const Json &payload);
    using ListenerId = std::uint64_t;
    // The core's own listener of an event sent with emit_all; called on the main thread.
    ListenerId listen(std::string event, std::function<void(const Json &)> handler);
    void unlisten(ListenerId id);

    // --- The menu bar, one for the whole application.
    void set_menu(Menu menu);
    Menu menu() const;
    // Edits a copy of the bar (refill a submenu, relabel items) and shows the result. Main thread.
    void update_menu(const std::function<void(Menu &)> &edit);
    // Called on the main thread with the id of the own item the user chose.
    void on_menu_event(std::function<void(const std::string &id)> handler);

    // --- Handlers (install before run()).
    void on_window_event(std::function<void(WindowEvent &)> handler);
    void on_run_event(std::function<void(RunEvent &)> handler);
    // Runs once on the main thread when the loop starts, before Ready.
    void set_setup(std::function<Status(App &)> setup);
    void set_command_handler(CommandHandler handler);
    void set_access_check(AccessCheck check);

    // --- Main thread and loop.
    // Runs setup (once); its error is returned and the loop must not run.
    Status build();
    // Runs the loop on the calling thread until exit and returns the exit code. When setup fails
    // it prints "lanternix: <error>" on standard error and returns 101. The caller relaunches the
    // executable when the code is RESTART_CODE.
    virtual int run() = 0;
    // The thread that created the App, or the one running its loop.
    bool is_main_thread() const;
    // Queues `task` for the main thread (in order). Before run(), tasks wait for the loop.
    virtual void post(std::function<void()> task) = 0;
    // Runs `fn` on the main thread and delivers its value; inline when already there.
    template <class T> runtime::Receiver<T> run_on_main(std::function<T()> fn) {
        auto [sender, receiver] = runtime::oneshot<T>();
        if (is_main_thread()) {
            sender.send(fn());
        } else {
            post([fn = std::move(fn), sender = std::make_shared<runtime::Sender<T>>(
                                          std::move(sender))]() mutable { sender->send(fn()); });
        }
        return std::move(receiver);
    }
    // Files the system asks the application to open (on Linux, the paths of its command line as
    // the desktop entry passes them): one Opened run event with their "file://" URLs, delivered on
    // the main thread once the loop runs.
    void open_urls(std::vector<std::string> urls);
    // Emits ExitRequested (with `code`) and ends the loop with code (0 when none) unless prevented.
    void request_exit(std::optional<int> code = std::nullopt);
    // request_exit(RESTART_CODE).
    void restart() { request_exit(RESTART_CODE); }
    // Ends the loop with `code` without asking the handlers; Exit is still delivered.
    virtual void exit(int code) = 0;
    // True once the loop has ended or is ending.
    virtual bool exiting() const = 0;

    // --- Managed state: one object per type, reached by type, alive as long as the App.
    // A second registration of a type is fatal (message on standard error, status 101).
    template <class T> void manage(std::shared_ptr<T> value) {
        manage_erased(typeid(T), std::move(value), true);
    }
    // As manage, but answers "state for type '<name>' is already managed" instead of ending the process.
    template <class T> Status try_manage(std::shared_ptr<T> value) {
        return manage_erased(typeid(T), std::move(value), false);
    }
    // The registered object; fatal when the type was never registered.
    template <class T> T &state() const { return *static_cast<T *>(state_erased(typeid(T), true)); }
    template <class T> T *try_state() const { return static_cast<T *>(state_erased(typeid(T), false)); }
    // Plug-ins share the registration order with managed state.
    void add_plugin(std::string name);
    bool has_plugin(std::string_view name) const;
    // Registration order: type names of managed state and "plugin:" + name for plug-ins.
    std::vector<std::string> managed_types() const;

    // --- Commands as a page calls them: the access check, then the handler on the main thread.
    // Commands of the shell's own plug-ins ("plugin:<name>|<command>") are answered by the shell.
    // `message`, when given, is the text the call arrived in (see Invocation::message).
    runtime::Receiver<Result<Json>> invoke(std::string label, std::string command, Json args,
                                           std::shared_ptr<const std::string> message = nullptr);
    // The same, answering through `reply` (exactly once, on the thread that answers).
    void invoke(std::string label, std::string command, Json args, Reply reply,
                std::shared_ptr<const std::string> message = nullptr);
    // What the app plug-in answers; empty texts until set.
    void set_package_info(PackageInfo info);
    // Serves the application's scheme; without a handler every request is "not found".
    void set_scheme_handler(SchemeHandler handler);
    // One request of the application's scheme, as the backend receives it.
    Result<SchemeResponse> serve_scheme(std::string_view path);

    // --- Native dialogs.
    virtual Dialogs &dialogs() = 0;

    // --- The application's own native interface, outside the webview windows.
    // The application's icon image (the Dock icon), as PNG bytes; none until one is set.
    virtual void set_application_icon(std::string png) = 0;
    virtual std::optional<std::string> application_icon() const = 0;
    // Shows the standard About panel with these options, or brings the open one forward with the
    // new ones. The panel is a native window labelled ABOUT_PANEL_LABEL (no page: it takes no
    // events, channels or commands) and becomes the key window when it can.
    virtual void show_about_panel(const AboutPanel &panel) = 0;

    // A channel towards a page; its sends go through deliver_channel.
    Channel channel(std::string label, std::uint32_t id) { return Channel(*this, std::move(label), id); }

protected:
    // Waits until no hold is left; the first step of each shell's destructor.
    void end_holds();
    friend class Channel;
    // Backend: deliver an event to one page, or to every page when `label` is none.
    virtual Status deliver_event(std::optional<std::string_view> label, std::string_view event,
                                 const Json &payload) = 0;
    virtual Status deliver_channel(std::string_view label, std::uint32_t id, const Json &message) = 0;
    // Backend: queue the delivery of one invocation for the main thread. By default it runs at once
    // when already there; a backend with nested loops (modal dialogs) holds them back instead.
    virtual void schedule_invocation(std::function<void()> deliver) { on_main(std::move(deliver)); }

    // Backend: the menu bar changed (render it).
    virtual void menu_changed() {}
    // For backends: the webview hooks and menu choices, on the main thread.
    std::optional<std::string> handle_new_window(const NewWindowRequest &request);
    bool allow_navigation(std::string_view label, std::string_view url);
    void document_title_changed(std::string_view label, std::string_view title);
    void forget_window_hooks(std::string_view label);
    void dispatch_menu_event(const std::string &id);
    // For backends: route an event to the handlers on the main thread (inline when there).
    void dispatch_window_event(WindowEvent &event);
    void dispatch_run_event(RunEvent &event);
    // Calls `fn` on the main thread: inline when there, otherwise posted.
    void on_main(std::function<void()> fn);
    // Whether setup has run successfully.
    bool built() const;
    // run() makes its calling thread the main thread.
    void mark_main_thread();

private:
    Status manage_erased(const std::type_info &type, std::shared_ptr<void> value, bool fatal);
    void *state_erased(const std::type_info &type, bool fatal) const;
    void deliver_invocation(Invocation invocation);
    void run_plugin(Invocation invocation);

    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// The readable name of a C++ type ("project::Workspace").
std::string type_name(const std::type_info &type);

// True on the thread that runs (or will run) the loop of the most recently created App.
bool is_main_thread();

// The "file://" URL of an absolute path: every byte but unreserved characters and "/"
// percent-encoded.
std::string file_url(const std::filesystem::path &path);

// The local files of a dropped text/uri-list: "file://" URIs only, percent-decoded, in order;
// comments, other schemes and file URIs of another host are left out.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list);

// The desktop backend (GTK + WebKitGTK), loaded only when a display may exist, so that roles
// without windows never load those libraries. None when no display opens or the backend cannot be
// loaded; `why` then says which.
std::unique_ptr<App> open_desktop_app(std::string *why = nullptr);

} // namespace shell

namespace platform {
namespace shell = ::shell;
}
