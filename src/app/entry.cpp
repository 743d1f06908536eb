#include "app/entry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agents/agent.h"
#include "agents/mcp.h"
#include "app/command_line.h"
#include "app/http.h"
#include "app/icon.h"
#include "app/signal_watch.h"
#include "app/startup.h"
#include "app/system_events.h"
#include "chat/chat.h"
#include "chat/images.h"
#include "context/assets.h"
#include "context/build_info.h"
#include "context/capabilities.h"
#include "context/configuration.h"
#include "editor/eml.h"
#include "editor/snippets.h"
#include "git/watch.h"
#include "images/import.h"
#include "ipc/command_handler.h"
#include "maintenance/reporting.h"
#include "maintenance/updater.h"
#include "menus/dock_menu.h"
#include "menus/project_menu.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "screenshots/cache.h"
#include "storage/s3_storage.h"
#include "windows/cascade.h"
#include "windows/open_items.h"
#include "windows/tab_windows.h"
#include "windows/terminal.h"
#include "windows/tools_windows.h"

namespace entry {

namespace {

struct ContextThread {
    const std::function<void()> *work;
    bool panicked = false;
};

void *context_thread(void *data) {
    auto *thread = static_cast<ContextThread *>(data);
    try {
        (*thread->work)();
    } catch (...) {
        thread->panicked = true;
    }
    return nullptr;
}

// The generated context, built once, before anything else; every later reader shares it. The
// permission tables are left out: only the desktop application checks commands against them, and
// resolving them is most of the context's cost, which the --mcp and --cli roles would pay for nothing.
void inner() {
    (void)context::configuration();
    (void)context::package_info();
    (void)assets::embedded();
}

// The shell asks for a restart with its restart code: start this executable again in place.
[[noreturn]] void relaunch(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "could not restart Lanternix Desktop: %s\n", std::strerror(errno));
    std::exit(101);
}

// Why a start ends before it has any window: on standard error, and in a dialog where a display
// opens, since a start from the desktop shows no terminal.
void tell_user(const std::string &text) {
    std::fprintf(stderr, "lanternix: %s\n", text.c_str());
    std::unique_ptr<shell::App> desktop = shell::open_desktop_app();
    if (!desktop)
        return;
    shell::MessageDialog dialog;
    dialog.title = "Lanternix";
    dialog.message = text;
    dialog.level = shell::MessageLevel::Warning;
    // The dialog runs a loop of its own on this thread, which no application loop runs yet.
    (void)desktop->dialogs().message(dialog);
}

// What a start that waits for the running copy shows after a few seconds (the words say what it waits
// for), so that a double-click that seems to do nothing is not repeated: the line on standard error,
// and where a display opens, a dialog that goes away by itself once the wait ends (the files handed
// over, or a failure that tell_user then shows) or gives way to one with new words.
//
// The dialog runs in a child process of its own: GTK takes a while to load and its dialog blocks in
// a loop of its own, and neither may hold up the waiting, while ending the child takes the dialog
// away at once. The child is forked, not started anew, so it is only made while this process has
// no other thread, when forking is safe.
class WaitingNotice {
public:
    WaitingNotice() = default;
    WaitingNotice(const WaitingNotice &) = delete;
    WaitingNotice &operator=(const WaitingNotice &) = delete;
    ~WaitingNotice() { close(); }

    void show(std::string_view text) {
        close();
        std::fprintf(stderr, "lanternix: %.*s\n", int(text.size()), text.data());
        if (!has_display() || !single_threaded())
            return;
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child != 0) {
            child_ = child; // none when fork failed: the line above is all that is shown
            return;
        }
        // The dialog never outlives the start that shows it, however that start ends.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(0);
        // Nothing of the start is the dialog's: its lock above all, which must close with the start.
        (void)::close_range(3, ~0U, 0);
        if (std::unique_ptr<shell::App> desktop = shell::open_desktop_app()) {
            shell::MessageDialog dialog;
            dialog.title = "Lanternix";
            dialog.message = std::string(text);
            dialog.level = shell::MessageLevel::Info;
            (void)desktop->dialogs().message(dialog);
        }
        ::_exit(0);
    }

    // Takes the dialog away; nothing when none is shown.
    void close() {
        if (child_ <= 0)
            return;
        ::kill(child_, SIGKILL);
        while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
        child_ = -1;
    }

private:
    static bool has_display() {
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"})
            if (const char *value = std::getenv(name); value && *value)
                return true;
        return false;
    }
    // Threads may end while they are listed; a listing that fails says nothing.
    static bool single_threaded() {
        std::error_code error;
        std::size_t threads = 0;
        for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
             task.increment(error))
            ++threads;
        return !error && threads == 1;
    }

    pid_t child_ = -1;
};

int run_application(const std::vector<std::string> &args, const std::vector<std::string> &urls,
                    std::shared_ptr<reporting::Reporting> reporting) {
    // Resolved before any window can send a command, so no command waits for it.
    (void)capabilities::Authority::get();
    // Kept until the process ends, so reports can be sent for as long as the application runs.
    auto guard = reporting->initialize();

    // Real windows when a display opens; otherwise the same application runs without windows, as a
    // user starting it on a server expects.
    std::unique_ptr<shell::App> desktop = shell::open_desktop_app();
    if (!desktop) {
        std::fputs("lanternix: no display found; running without windows\n", stderr);
        desktop = std::make_unique<shell::HeadlessApp>();
    }
    shell::App &app = *desktop;
    app_icon::name_theme_icon();
    register_application(app, std::move(reporting));
    // What a relaunch after an update starts the new version with.
    app.state<updater::Updates>().arguments.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
    SignalWatch signals(app);
    if (auto built = app.build(); !built) {
        std::fprintf(stderr, "could not start Lanternix Desktop: %s\n", built.error().c_str());
        return 101;
    }
    // Files handed over on the command line (a double-click in a file manager runs the desktop
    // entry with them) take the road of files the system opens with the application.
    if (!urls.empty())
        app.open_urls(urls);
    const int code = app.run();
    if (code == shell::RESTART_CODE)
        relaunch(args);
    // The runtime's threads may still be inside the application when its loop ends: a task that
    // asked the user something learns only now that its dialog closed with the application. The
    // application and every state it manages live until the process ends.
    (void)desktop.release();
    return code;
}

} // namespace

void register_application(shell::App &app, std::shared_ptr<reporting::Reporting> reporting) {
    const auto &config = context::configuration();
    app.set_package_info({config.product_name, config.version, config.identifier});
    app.set_scheme_handler([](std::string_view path) -> Result<shell::SchemeResponse> {
        auto response = LX_TRY(
            assets::respond(assets::embedded(), path, context::configuration().content_security_policy));
        return shell::SchemeResponse{std::move(response.content_type), std::move(response.body),
                                     std::move(response.content_security_policy)};
    });
    app.manage(std::move(reporting));
    app.manage(std::make_shared<terminal::Terminals>());
    if (build_info::enabled("workspace.updates.enabled"))
        app.add_plugin("updater");
    app.manage(std::make_shared<command_line::CommandLine>());
    app.manage(std::make_shared<dock_menu::DockTabs>());
    app.add_plugin("dialog");
    // The setup step makes the menu bar (project_menu::build); its choices go to project_menu::handle.
    app.on_menu_event([&app](const std::string &id) { project_menu::handle(app, id); });
    app.on_window_event([&app](shell::WindowEvent &event) {
        if (event.kind == shell::WindowEvent::Kind::DragDrop)
            system_events::handle_drag_drop(app, event);
        else
            system_events::handle_window_event(app, event);
    });
    app.manage(std::make_shared<chat_images::ChatImages>());
    app.manage(std::make_shared<eml::EmailImports>());
    app.manage(std::make_shared<project::Workspace>());
    app.manage(std::make_shared<s3_storage::Plans>());
    app.manage(std::make_shared<project::StandaloneFiles>());
    app.manage(std::make_shared<open_items::OpenRequests>());
    app.manage(std::make_shared<image_import::ImageImports>());
    app.manage(std::make_shared<git_watch::GitWatches>());
    app.manage(std::make_shared<project_menu::WorkspaceLifecycle>());
    app.manage(std::make_shared<project_menu::RecentMenus>());
    app.manage(std::make_shared<tab_windows::TabWindows>());
    app.manage(std::make_shared<agent::Jobs>());
    app.manage(std::make_shared<screenshot_cache::ScreenshotCache>());
    app.manage(std::make_shared<tools_windows::ToolsWindows>());
    app.manage(std::make_shared<chat::ActiveTurns>());
    app.manage(std::make_shared<snippets::SnippetLibrary>());
    app.manage(std::make_shared<updater::Updates>());
    // The headless shell shows no page that could ever report in, so nothing is watched there.
    const bool shows_pages = dynamic_cast<shell::HeadlessApp *>(&app) == nullptr;
    app.manage(std::make_shared<startup::Startup>(runtime::SystemClock::instance(),
                                                  shows_pages ? startup::runtime_sleep() : startup::Sleep()));
    app.manage(std::make_shared<window_cascade::Restoring>());
    app.set_setup(system_events::setup);
    ipc::install(app);
    app.on_run_event([&app](shell::RunEvent &event) { system_events::handle_app_event(app, event); });
}

Status on_context_thread(const std::function<void()> &work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE);
    ContextThread thread{&work};
    pthread_t id;
    const int error = pthread_create(&id, &attributes, context_thread, &thread);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(id, nullptr);
    if (thread.panicked)
        return fail("the generated context panicked during creation");
    return {};
}

int run(const std::vector<std::string> &args) {
    if (auto built = on_context_thread(inner); !built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 101;
    }
    auto reporting = std::make_shared<reporting::Reporting>(context::configuration().identifier);

    if (reporting::is_reporter_process()) {
        http::install_tls();
        // In this role the error-report client serves the crashed parent within the call; the
        // guard is released at once.
        reporting->initialize().reset();
        return 0;
    }

    auto cli = command_line::run_cli(args);
    if (!cli) {
        std::fprintf(stderr, "lanternix: %s\n", cli.error().c_str());
        return 1;
    }
    if (*cli == command_line::Outcome::Served)
        return 0;

    // TLS is set up by the first request (its module loads then), not here: the MCP server and the
    // desktop's start never wait for it.
    if (args.size() >= 2 && args[1] == "--mcp") {
        if (!build_info::enabled("integrations.mcp.enabled")) {
            std::fputs("The local MCP server is disabled in this build\n", stderr);
            return 1;
        }
        auto served = mcp::launch(std::vector<std::string>(args.begin() + 2, args.end()));
        if (!served) {
            std::fprintf(stderr, "%s\n", served.error().c_str());
            return 1;
        }
        return 0;
    }

    // Started again while this user's copy of this installed application runs: the files go to
    // that copy, decided before anything here opens a window or reads the session's records.
    std::error_code no_folder;
    const auto urls = system_events::command_line_urls(args, std::filesystem::current_path(no_folder));
    WaitingNotice notice;
    auto start = command_line::hand_over(urls, [&notice](std::string_view text) { notice.show(text); });
    notice.close();
    if (!start) {
        tell_user(start.error());
        return 1;
    }
    if (*start == command_line::Start::HandedOver)
        return 0;
    return run_application(args, urls, std::move(reporting));
}

} // namespace entry
