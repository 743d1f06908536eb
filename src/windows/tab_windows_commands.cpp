// The commands a detached window's own interface calls, and its close handling.
#include "context/build_info.h"
#include "platform/shell.h"
#include "project/preview_images.h"
#include "project/standalone_files.h"
#include "support/utf8.h"
#include "windows/tab_windows.h"

namespace tab_windows {

namespace {
using support::Json;
namespace lx_windows_tab_windows_commands {

using Kind = DetachedTab::Kind;

constexpr std::string_view UNAVAILABLE = "Detached tabs are unavailable";
constexpr std::string_view NOT_DETACHED = "This window does not own a detached tab";
constexpr std::string_view GONE = "The detached tab is unavailable";
constexpr std::string_view NOT_EDITABLE = "This tab does not contain editable source";

bool detached_window(std::string_view window) {
    return build_info::enabled("workspace.detachTabs") && is_detached(window);
}

// A copy of the window's record.
Result<DetachedTab> record_of(TabWindows &registry, std::string_view window) {
    auto tabs = registry.tabs.lock();
    if (!tabs)
        return fail(std::string(UNAVAILABLE));
    auto entry = (*tabs)->find(window);
    if (entry == (*tabs)->end())
        return fail(std::string(GONE));
    return entry->second;
}

std::optional<std::string> raster_image(const DetachedTab &tab) {
    auto place = retained_place(tab);
    if (!place)
        return std::nullopt;
    auto subtype = project::raster_type(place->path);
    if (!subtype)
        return std::nullopt;
    // Read through the folder opened to place it: the picture shown is the one the place was
    // checked in, whatever folder stands at the project's path by now.
    auto bytes = project::read_placed(*place, project::IMAGE_LIMIT);
    if (!bytes)
        return std::nullopt;
    return project::image_data_url(*subtype, *bytes);
}

} // namespace lx_windows_tab_windows_commands
} // namespace

void to_json(Json &json, const InitialTab &initial) {
    json = Json{{"tab", initial.tab}, {"raster", initial.raster ? Json(*initial.raster) : Json(nullptr)}};
}

void to_json(Json &json, const TabSave &save) {
    json = Json{{"path", save.path}, {"document", save.document}};
}

Result<InitialTab> load_detached_tab(std::string_view window, TabWindows &registry) {
    using lx_windows_tab_windows_commands::Kind, lx_windows_tab_windows_commands::NOT_DETACHED,
        lx_windows_tab_windows_commands::detached_window, lx_windows_tab_windows_commands::raster_image,
        lx_windows_tab_windows_commands::record_of;
    if (!detached_window(window))
        return fail(std::string(NOT_DETACHED));
    InitialTab initial{LX_TRY(record_of(registry, window)), std::nullopt};
    if (initial.tab.kind == Kind::keyBindings && !build_info::enabled("workspace.keyBindings"))
        return fail("Key Bindings is disabled in this build");
    if (initial.tab.kind == Kind::raster)
        initial.raster = raster_image(initial.tab);
    return initial;
}

Status detached_tab_ready(std::string_view window, TabWindows &registry) {
    using lx_windows_tab_windows_commands::NOT_DETACHED, lx_windows_tab_windows_commands::UNAVAILABLE,
        lx_windows_tab_windows_commands::detached_window;
    if (!detached_window(window))
        return fail(std::string(NOT_DETACHED));
    auto ready = registry.ready.lock();
    if (!ready)
        return fail(std::string(UNAVAILABLE));
    (*ready)->insert(std::string(window));
    return {};
}

Result<std::optional<TabSave>> save_detached_source(shell::App &app, std::string_view window,
                                                    std::string_view content, std::string_view revision,
                                                    const std::optional<std::string> &filename) {
    using lx_windows_tab_windows_commands::Kind, lx_windows_tab_windows_commands::NOT_EDITABLE,
        lx_windows_tab_windows_commands::UNAVAILABLE, lx_windows_tab_windows_commands::detached_window,
        lx_windows_tab_windows_commands::record_of;
    if (!detached_window(window) || !build_info::enabled("workspace.editing"))
        return fail("Saving detached tabs is disabled in this window");
    auto *registry = app.try_state<TabWindows>();
    if (!registry)
        return fail(std::string(UNAVAILABLE));
    DetachedTab tab = LX_TRY(record_of(*registry, window));
    std::optional<project::SavePlace> place;
    std::optional<std::string> expected;
    switch (tab.kind) {
    case Kind::text:
        if (tab.plain_text && !project::is_plain_text(content))
            return fail("Source contains binary data");
        place = LX_TRY(retained_place(tab));
        expected = std::string(revision);
        break;
    case Kind::untitled: {
        if (tab.image || !build_info::enabled("workspace.newFiles"))
            return fail(std::string(NOT_EDITABLE));
        // No lock is held while the user chooses: the window may close meanwhile, which the
        // second look-up below notices.
        shell::FileDialog dialog;
        dialog.parent = std::string(window);
        dialog.file_name = filename.value_or("Untitled.txt");
        auto chosen = app.dialogs().save_file(dialog);
        if (!chosen)
            return std::nullopt;
        // A file chosen in a project is written beneath its folder, whatever links stand on the
        // way by the time the dialog answers.
        place = LX_TRY(project::place_among(tab_projects(tab), *chosen));
        break;
    }
    default:
        return fail(std::string(NOT_EDITABLE));
    }
    const fs::path &target = place->path;
    if (!support::is_utf8(target.native()))
        return fail("The filename must be UTF-8");

    auto tabs = registry->tabs.lock();
    if (!tabs)
        return fail(std::string(UNAVAILABLE));
    auto entry = (*tabs)->find(window);
    if (entry == (*tabs)->end())
        return fail("The detached tab has closed");
    auto document = LX_TRY(project::write_chosen_source(*place, content, expected));
    DetachedTab saved{.kind = Kind::text,
                      .path = target.native(),
                      .document = document,
                      .saved = document.content,
                      .plain_text = tab.kind == Kind::text && tab.plain_text,
                      .language = tab.language,
                      .root = tab.root};
    entry->second = saved;
    // The file is saved whatever happens to the record; a record file left behind still names
    // the same file and is corrected by the next save.
    (void)persist(app, window, saved);
    return TabSave{target.native(), std::move(document)};
}

Status clear_detached_tab(shell::App &app, std::string_view window, TabWindows &registry) {
    using lx_windows_tab_windows_commands::GONE, lx_windows_tab_windows_commands::Kind,
        lx_windows_tab_windows_commands::NOT_DETACHED, lx_windows_tab_windows_commands::UNAVAILABLE,
        lx_windows_tab_windows_commands::detached_window;
    if (!detached_window(window) || !build_info::enabled("workspace.emlImport.windowDrop"))
        return fail(std::string(NOT_DETACHED));
    auto tabs = registry.tabs.lock();
    if (!tabs)
        return fail(std::string(UNAVAILABLE));
    auto entry = (*tabs)->find(window);
    if (entry == (*tabs)->end())
        return fail(std::string(GONE));
    DetachedTab empty{.kind = Kind::empty};
    LX_TRY_VOID(persist(app, window, empty));
    entry->second = empty;
    return {};
}

Status close_detached_window(shell::App &app, std::string_view window) {
    using lx_windows_tab_windows_commands::NOT_DETACHED, lx_windows_tab_windows_commands::detached_window;
    if (!detached_window(window))
        return fail(std::string(NOT_DETACHED));
    LX_TRY_VOID(forget(app, window));
    // A destroy, not a close request: the window's interface has already saved, so the close
    // handling must not ask it again.
    return app.destroy(window);
}

void handle_window(shell::App &app, shell::WindowEvent &event) {
    using lx_windows_tab_windows_commands::detached_window;
    if (event.kind != shell::WindowEvent::Kind::CloseRequested || !detached_window(event.label))
        return;
    auto *registry = app.try_state<TabWindows>();
    if (!registry)
        return;
    bool is_ready = false;
    if (auto ready = registry->ready.lock())
        is_ready = (*ready)->contains(event.label);
    // A ready interface may hold unsaved work: it decides, and closes the window itself.
    if (is_ready && app.emit_to(event.label, CLOSE_EVENT, nullptr)) {
        event.prevent_close();
        return;
    }
    (void)forget(app, event.label);
}

} // namespace tab_windows
