// Detaching a tab of `main` or a project window into a window of its own. The record is made
// self-contained (absolute paths), written and registered, the window opened, and then the
// command waits for the new window's interface to report that it shows the tab: a detach that
// does not complete leaves neither a window nor a record behind.

#include <cctype>
#include <charconv>
#include <thread>

#include "context/build_info.h"
#include "images/import.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "project/held_files.h"
#include "project/plain_text.h"
#include "project/preview_images.h"
#include "project/standalone_files.h"
#include "support/text.h"
#include "support/utf8.h"
#include "windows/labels.h"
#include "windows/tab_windows.h"
#include "windows/untitled.h"

namespace tab_windows {

namespace {

using Kind = DetachedTab::Kind;

constexpr std::string_view NOT_OPENED = "The detached window could not open the tab";

// "untitled://" + a decimal that fits 32 unsigned bits (one leading "+" allowed).
bool movable_untitled_name(std::string_view path) {
    if (!path.starts_with(untitled::DRAFT_PREFIX))
        return false;
    std::string_view number = path.substr(untitled::DRAFT_PREFIX.size());
    if (number.starts_with('+'))
        number.remove_prefix(1);
    if (number.empty())
        return false;
    for (char c : number)
        if (c < '0' || c > '9')
            return false;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    return error == std::errc() && end == number.data() + number.size();
}

bool hex_revision(std::string_view revision) {
    if (revision.size() != 64)
        return false;
    for (char c : revision)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The absolute file of a tab: a project file under `root`, or a file the window was given.
Result<fs::path> resolve_tab_path(shell::App &app, std::string_view window,
                                  const std::optional<std::string> &root, const std::string &path) {
    if (!root) {
        auto &standalone = app.state<project::StandaloneFiles>();
        return project::authorized_standalone_path(standalone, window, path);
    }
    auto guard = LX_TRY(app.state<project::Workspace>().lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(*root)));
    auto file = LX_TRY(project::resolve(selected, path));
    // Looked at beneath the opened project folder: a folder swapped for a link after the check
    // cannot make a file elsewhere count as the tab's.
    auto type = project::item_type(selected, path);
    if (!type && project::held_refusal(type.error()))
        return fail(type.error());
    if (!type || *type != project::ItemType::file)
        return fail("The tab no longer points to a file");
    return file;
}

// Reads a project text tab's file only to learn that it can still be read, and refuses the
// settings files whose editing is off in this build.
Status check_project_text(shell::App &app, std::string_view window, const std::string &root,
                          const DetachedTab &request) {
    auto guard = LX_TRY(app.state<project::Workspace>().lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    if (request.plain_text && project::editor_text_enabled(fs::path(request.path))) {
        auto read = LX_TRY(project::read_plain_text_document(selected, request.path));
        if (!read)
            return fail("Unsupported source type");
    } else {
        LX_TRY_VOID(project::read(selected, request.path));
    }
    auto lower = support::ascii_lower(request.path);
    if ((lower == ".lanternix/snippets.json" && !build_info::enabled("editor.snippets.shared")) ||
        (lower == ".lanternix/transforms.json" && !build_info::enabled("email.output.transforms.configure")))
        return fail("Detaching this settings file is disabled in this build");
    return {};
}

Result<std::string> utf8_path(const fs::path &path) {
    if (!support::is_utf8(path.native()))
        return fail("The filename must be UTF-8");
    return path.native();
}

// The record to store for a request, or the reason it cannot be detached.
Result<DetachedTab> record_for(shell::App &app, std::string_view window,
                               const std::optional<std::string> &root, const DetachedTab &request) {
    DetachedTab record = request;
    switch (request.kind) {
    case Kind::empty:
        return fail("An empty tab cannot be detached");
    case Kind::keyBindings:
        if (!build_info::enabled("workspace.keyBindings"))
            return fail("Key Bindings is disabled in this build");
        return record;
    case Kind::settings:
        return record;
    case Kind::untitled:
        if (!build_info::enabled("workspace.newFiles") || request.content.size() > project::SOURCE_LIMIT ||
            !movable_untitled_name(request.path))
            return fail("This untitled tab could not be moved");
        return record;
    case Kind::raster: {
        auto file = LX_TRY(resolve_tab_path(app, window, root, request.path));
        if (!build_info::enabled("workspace.assetPreview.raster") || !project::raster_type(file))
            return fail("Unsupported project image");
        auto path = LX_TRY(utf8_path(file));
        return DetachedTab{.kind = Kind::raster, .path = std::move(path)};
    }
    case Kind::unsupported: {
        auto file = LX_TRY(resolve_tab_path(app, window, root, request.path));
        auto path = LX_TRY(utf8_path(file));
        return DetachedTab{.kind = Kind::unsupported, .path = std::move(path)};
    }
    case Kind::text: {
        if (request.document.content.size() > project::SOURCE_LIMIT ||
            request.saved.size() > project::SOURCE_LIMIT || !hex_revision(request.document.revision))
            return fail("Source exceeds the size limit");
        if (root)
            LX_TRY_VOID(check_project_text(app, window, *root, request));
        auto file = LX_TRY(resolve_tab_path(app, window, root, request.path));
        record.path = LX_TRY(utf8_path(file));
        return record;
    }
    }
    return record;
}

// The project the calling window holds, kept with a file or untitled tab: its paths there stay
// that project's files after the window lets the project go, and after a restart.
std::optional<std::string> detached_from(shell::App &app, std::string_view window, Kind kind) {
    if (!names_file(kind))
        return std::nullopt;
    auto *workspace = app.try_state<project::Workspace>();
    if (!workspace)
        return std::nullopt;
    auto guard = workspace->lock(window);
    if (!guard || !guard->root())
        return std::nullopt;
    return guard->root()->native();
}

// Polls the ready set: true once the window's interface reported, false when the window went
// away, the registry is unusable or the time ran out.
bool wait_until_ready(shell::App &app, TabWindows &registry, const std::string &label,
                      const ReadyWait &wait) {
    const runtime::Clock &clock = wait.clock ? *wait.clock : runtime::SystemClock::instance();
    const auto start = clock.now();
    for (;;) {
        {
            auto ready = registry.ready.lock();
            if (!ready)
                return false;
            if ((*ready)->contains(label))
                return true;
        }
        if (!app.has_window(label))
            return false;
        if (clock.now() - start >= READY_TIMEOUT)
            return false;
        if (wait.pause)
            wait.pause(READY_PAUSE);
        else
            std::this_thread::sleep_for(READY_PAUSE);
    }
}

} // namespace

Status detach_workspace_tab(shell::App &app, std::string_view window, const std::optional<std::string> &root,
                            const DetachedTab &request, const ReadyWait &wait) {
    if (!build_info::enabled("workspace.detachTabs") ||
        (window != window_labels::MAIN && !window_labels::is_project_window(window)))
        return fail("Detaching tabs is disabled in this window");
    auto *registry = app.try_state<TabWindows>();
    if (!registry)
        return fail("Detached tabs are unavailable");
    DetachedTab record = LX_TRY(record_for(app, window, root, request));
    record.root = detached_from(app, window, record.kind);
    auto label = window_labels::new_label(window_labels::DETACHED_TAB);
    // An image draft belongs to its window: the new window gets a copy of its own.
    const bool copied = record.kind == DetachedTab::Kind::untitled && record.image;
    if (copied)
        record.content = LX_TRY(image_import::clone_draft(app, window, label, record.content));
    if (auto opened = open_window(app, label, record, true); !opened) {
        if (copied)
            image_import::prune_window(app, label, true);
        return opened;
    }
    if (wait_until_ready(app, *registry, label, wait))
        return {};
    if (app.has_window(label))
        (void)app.destroy(label);
    (void)forget(app, label);
    return fail(std::string(NOT_OPENED));
}

} // namespace tab_windows
