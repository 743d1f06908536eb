#include "app/system_events.h"

#include <cstdio>
#include <string>
#include <thread>

#include "agents/agent.h"
#include "agents/work_folders.h"
#include "app/about.h"
#include "app/icon.h"
#include "app/command_line.h"
#include "app/startup.h"
#include "chat/images.h"
#include "context/build_info.h"
#include "context/configuration.h"
#include "screenshots/runs.h"
#include "editor/eml.h"
#include "editor/spellcheck.h"
#include "git/watch.h"
#include "images/import.h"
#include "images/watch.h"
#include "maintenance/update_leftovers.h"
#include "maintenance/updater.h"
#include "menus/context_menu.h"
#include "menus/dock_menu.h"
#include "menus/key_mappings.h"
#include "menus/project_menu.h"
#include "platform/app_paths.h"
#include "platform/child_groups.h"
#include "platform/runtime.h"
#include "providers/connections.h"
#include "platform/shell.h"
#include "project/temporaries.h"
#include "storage/s3_storage.h"
#include "windows/editor_window.h"
#include "windows/open_items.h"
#include "windows/tab_windows.h"
#include "windows/terminal.h"
#include "windows/tools_windows.h"
#include "windows/cascade.h"
#include "windows/labels.h"
#include "project/temporaries.h"

// Each handler lists the subsystems that see an event in their fixed order. A subsystem that is
// not part of the build yet keeps its place in the list as a comment; it takes that place when it
// arrives, so the order never has to be worked out again.

namespace system_events {

namespace {

constexpr std::string_view MAIN = "main";

void reopen(shell::App &app) {
    Status done = app.has_window(MAIN) ? startup::focus(app, MAIN) : create_editor_window(app, MAIN);
    if (!done)
        std::fprintf(stderr, "Could not reopen the Lanternix window: %s\n", done.error().c_str());
}

bool has_project_window(shell::App &app) {
    for (const auto &label : app.window_labels())
        if (window_labels::is_project_window(label))
            return true;
    return false;
}

} // namespace

Status setup(shell::App &app) {
    // Before any window can save: temporary files that writes killed with an earlier run left in
    // our own folders go, and none of this run exists yet.
    project::remove_stale_temporaries_of_application();
    // The menu bar is made while the application is built; without it the application does not start.
    app.set_menu(LX_TRY(project_menu::build(app)));
    dock_menu::install(app);
    context_menu::install(app);
    if (build_info::enabled("workspace.about.connection"))
        about::observe_connection(app);
    LX_TRY_VOID(create_editor_window(app, MAIN));
    window_cascade::restore(app);
    // It says in the one-copy lock whether it listens.
    auto listening = command_line::start(app);
    if (!listening)
        std::fprintf(stderr, "Command line: %s\n", listening.error().c_str());
    // What an update killed midway left on disk goes, away from the main thread; so do the work
    // folders of agents whose turn ended with a killed run.
    updater::remove_leftovers_later();
    agent::remove_work_leftovers_later();
    // A connect killed between its keychain write and its record left a secret no record names,
    // and its note in this data folder's journal says so. Only where this installation keeps its
    // records: elsewhere no note could name anything. The sweep holds its own copy of the folder,
    // and what else it reads (the locks, the keychain's backend, the module loader's reasons) is
    // never destroyed, so that it may still run while the process exits.
    std::error_code unreadable;
    if (auto data = platform::app_data_dir(context::IDENTIFIER);
        data && std::filesystem::is_directory(*data, unreadable))
        runtime::spawn_blocking([data = *data] {
            providers::remove_orphan_keys(data);
            s3_storage::remove_orphan_secrets(data);
        });
    return {};
}

std::vector<std::string> command_line_urls(const std::vector<std::string> &args,
                                           const std::filesystem::path &current_folder) {
    std::vector<std::string> urls;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].empty() || args[i].starts_with("-"))
            continue;
        const std::filesystem::path path = args[i];
        urls.push_back(shell::file_url((current_folder / path).lexically_normal()));
    }
    return urls;
}

bool exit_request_passes(std::optional<int> code, bool preparing, bool update_exit_flag) {
    if (preparing) {
        const bool restart = code == shell::RESTART_CODE;
        const bool updater_exit = code == 0 && update_exit_flag;
        if (!restart && !updater_exit)
            return false;
    }
    if (!build_info::enabled("workspace.keepRunning"))
        return true;
    return code.has_value();
}

void handle_app_event(shell::App &app, shell::RunEvent &event) {
    using Kind = shell::RunEvent::Kind;
    switch (event.kind) {
    case Kind::Exit:
        if (auto *terminals = app.try_state<terminal::Terminals>())
            terminals->close_all();
        // Running agent jobs stop their Codex children rather than outlive the application: each
        // notices its flag within one pass of 100 ms, kills its group and deregisters.
        if (auto *jobs = app.try_state<agent::Jobs>()) {
            jobs->cancel_all();
            for (int pass = 0; pass < 100 && !jobs->idle(); ++pass)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Whatever else still runs (assistant turns, Codex model servers and listings, framework
        // builds, a job that did not stop in time) ends here with its whole group: the process
        // that owns them is going away.
        platform::children::end_all();
        command_line::stop(app);
        git_watch::stop_all(app);
        context_menu::uninstall(app);
        image_import::cleanup(app);
        break;
    case Kind::Ready:
        app_icon::apply_build_icon(app);
        break;
    case Kind::Opened:
        eml::dispatch(app, std::nullopt, eml::opened_paths(event.urls));
        image_import::open_documents(app, event.urls);
        open_items::open_documents(app, event.urls);
        break;
    case Kind::ExitRequested: {
        auto *updates = app.try_state<updater::Updates>();
        const bool flag = updates && updates->restarting.load(std::memory_order_acquire);
        const bool preparing = updater::preparing(app);
        if (exit_request_passes(event.code, preparing, flag))
            break;
        event.prevent_exit();
        // Refused outside an update, the request came without a code under keep-running: open
        // project windows must save their work first, through the quit handshake, which then ends
        // the process itself.
        if (!preparing && !event.code && build_info::enabled("workspace.session.restore") &&
            has_project_window(app))
            project_menu::request_quit(app, std::nullopt);
        break;
    }
    case Kind::Reopen:
        if (build_info::enabled("workspace.keepRunning") && !event.has_visible_windows)
            reopen(app);
        break;
    }
}

void handle_window_event(shell::App &app, shell::WindowEvent &event) {
    using Kind = shell::WindowEvent::Kind;
    switch (event.kind) {
    case Kind::Focused:
        // When gained: the image import while the window exists; then the open requests.
        if (event.focused && app.has_window(event.label))
            image_import::focus(app, event.label);
        if (event.focused && build_info::enabled("workspace.open.dock") &&
            (event.label == MAIN || window_labels::is_project_window(event.label)))
            if (auto *requests = app.try_state<open_items::OpenRequests>())
                requests->focus(event.label);
        break;
    case Kind::Destroyed:
        // Forgotten, in this order, by: image_import::prune_window (its queue goes with it),
        image_import::prune_window(app, event.label, true);
        dock_menu::closed(app, event.label);
        command_line::closed(app, event.label);
        startup::closed(app, event.label);
        key_mappings::closed(event.label);
        spellcheck::closed(app, event.label);
        image_analysis::closed(event.label);
        chat_images::forget_window(app, event.label);
        // then the window's transfer plans:
        if (auto *plans = app.try_state<s3_storage::Plans>())
            plans->forget(event.label);
        git_watch::close_window(app, event.label);
        lanternix_api::close_window(event.label);
        // Then the terminal sessions and the open requests.
        if (auto *terminals = app.try_state<terminal::Terminals>())
            terminals->close_window(event.label);
        if (auto *requests = app.try_state<open_items::OpenRequests>())
            requests->forget(event.label);
        break;
    case Kind::CloseRequested:
        if (updater::preparing(app)) {
            event.prevent_close();
            return; // no subsystem sees a close refused during an update
        }
        break;
    default:
        break;
    }
    // Every event not refused above, in this order: project_menu::handle_window,
    // tab_windows::handle_window, eml::handle_window, tools_windows::handle_window.
    project_menu::handle_window(app, event);
    tab_windows::handle_window(app, event);
    eml::handle_window(app, event);
    tools_windows::handle_window(app, event);
}

void handle_drag_drop(shell::App &app, shell::WindowEvent &event) {
    // A drop onto the chat's drop area is the chat's alone.
    if (chat_images::handle_drop(app, event))
        return;
    // Then the .eml import and the image import, which sees the same paths.
    eml::handle_drop(app, event);
    image_import::handle_drop(app, event);
}

} // namespace system_events
