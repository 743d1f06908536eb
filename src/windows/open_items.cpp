/*
 * Turns paths chosen in a dialog, sent by the system or given on the command line into typed items
 * a window can show. The dialog's choice goes straight to complete. The other two routes store
 * paths in OpenRequests under a window label and then send that window an event; the window
 * collects them with take_open_requests, which also ends in complete. There the window's project
 * is compared, prepare classifies the paths, and the files are authorised before the answer goes
 * back. One unreadable path fails the whole batch, while a file of an unsuitable type comes back
 * as an Unsupported item.
 */
#include "windows/open_items.h"

#include <cstdio>
#include <set>

#include "app/command_line.h"
#include "app/startup.h"
#include "context/build_info.h"
#include "images/import.h"
#include "platform/shell.h"
#include "project/held_files.h"
#include "project/plain_text.h"
#include "project/preview_images.h"
#include "project/standalone_files.h"
#include "support/text.h"
#include "support/utf8.h"
#include "windows/editor_window.h"
#include "windows/labels.h"
#include "windows/project_windows.h"

namespace open_items {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view OPEN_DISABLED = "open_disabled";
constexpr std::string_view OPEN_TOO_MANY = "open_too_many";
constexpr std::string_view OPEN_READ_FAILED = "open_read_failed";
constexpr std::string_view WORKSPACE_CHANGED = "open_workspace_changed";
// classify compares this with the error text of project::read, so the two must stay equal; if they
// drift apart, one source in another encoding ends the whole batch.
constexpr std::string_view NOT_UTF8 = "Source must be UTF-8";

bool on(std::string_view key) {
    return build_info::enabled(key);
}

// The main switch alone is not enough: files or folders must be on as well. Which of the two a
// given path needs is tested later, in classify.
bool opening_enabled() {
    return on("workspace.open.enabled") && (on("workspace.open.files") || on("workspace.open.folders"));
}

// Windows that receive handed-over files: `main` and project windows.
bool receives_handovers(std::string_view label) {
    return label == window_labels::MAIN || window_labels::is_project_window(label);
}

// Last resort for a file that is neither a source nor a previewed image. Three tests must pass in
// turn: the name, the resolved file, and the bytes read. Failing a test gives Unsupported and lets
// the batch go on, whereas an error from resolve or read_file ends it.
Result<OpenItem> plain_text_item(const fs::path &parent, const fs::path &name, std::string path) {
    if (!project::editor_text_enabled(parent / name))
        return OpenItem{OpenItem::Kind::Unsupported, std::move(path)};
    auto file = LX_TRY(project::resolve(parent, name.string()));
    if (!project::plain_text_candidate(file))
        return OpenItem{OpenItem::Kind::Unsupported, std::move(path)};
    // Read from the folder opened once, as the source read above: a link put at the name after the
    // check is not read through.
    auto document = project::plain_text_document(
        LX_TRY(project::read_file(parent, name.string(), project::PLAIN_TEXT_LIMIT)));
    if (!document)
        return OpenItem{OpenItem::Kind::Unsupported, std::move(path)};
    return OpenItem{OpenItem::Kind::Text, std::move(path), std::move(*document), true};
}

// Expects a path already made canonical by prepare. The order of the tests decides the kind:
// folder, dotfile, source, raster image, then plain text, so a file that would fit two kinds gets
// the earlier one.
Result<OpenItem> classify(const fs::path &canonical) {
    std::string path = canonical.string();
    std::error_code error;
    const auto status = fs::status(canonical, error);
    if (error)
        return fail(std::string(OPEN_READ_FAILED));
    // The root that canonical_root answers is dropped; it is called for its error, which refuses a
    // folder that could not serve as a project.
    if (fs::is_directory(status)) {
        if (!on("workspace.open.folders"))
            return fail(std::string(OPEN_DISABLED));
        (void)LX_TRY(project::canonical_root(canonical));
        return OpenItem{OpenItem::Kind::Folder, std::move(path)};
    }
    if (!on("workspace.open.files"))
        return fail(std::string(OPEN_DISABLED));
    const fs::path parent = canonical.parent_path();
    const fs::path name = canonical.filename();
    // Something that is neither a folder nor a regular file, such as a pipe or a device, stops
    // here before a read is tried on it.
    if (!fs::is_regular_file(status) || parent.empty() || name.empty() || !support::is_utf8(name.string()))
        return fail(std::string(OPEN_READ_FAILED));
    // Dotfiles (.env, .npmrc) are never taken for sources or images, whatever their extension says.
    if (name.string().starts_with('.'))
        return plain_text_item(parent, name, std::move(path));
    if (project::permitted_text(canonical)) {
        auto document = project::read(parent, name.string());
        // A small source in another encoding is one file the editor cannot show, not a reason to
        // lose the rest of the hand-over; every other read error still ends it.
        if (!document && document.error() == NOT_UTF8)
            return OpenItem{OpenItem::Kind::Unsupported, std::move(path)};
        if (!document)
            return fail(std::move(document).error());
        // The last value is plain_text: false for a source, true for the items built by
        // plain_text_item. The page receives it as "plainText".
        return OpenItem{OpenItem::Kind::Text, std::move(path), std::move(*document), false};
    }
    // With previews switched off, or when raster_type does not know the file, control drops to the
    // plain text attempt below. Once a raster type is found there is no way back: an error from
    // image_data ends the batch.
    if (on("workspace.assetPreview.enabled") && on("workspace.assetPreview.raster")) {
        if (auto subtype = project::raster_type(canonical)) {
            auto data = LX_TRY(project::image_data(canonical, *subtype));
            OpenItem item{OpenItem::Kind::Raster, std::move(path)};
            item.data = std::move(data);
            return item;
        }
    }
    return plain_text_item(parent, name, std::move(path));
}

// A failed focus query counts as not focused. The result is empty when the focus is in a window
// that takes no hand-overs, or in none; open_documents then has further choices.
std::optional<std::string> focused_editor_window(shell::App &app) {
    for (const auto &label : app.window_labels())
        if (receives_handovers(label) && app.is_focused(label).value_or(false))
            return label;
    return std::nullopt;
}

// Tells the window its queue has something and brings it forward; failures change nothing.
void announce(shell::App &app, const std::string &label) {
    (void)app.emit_to(label, OPEN_ITEMS_EVENT, nullptr);
    (void)startup::focus(app, label);
}

std::vector<fs::path> as_paths(const std::vector<std::string> &paths) {
    return {paths.begin(), paths.end()};
}

} // namespace

std::optional<std::string> file_url_path(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size() || support::ascii_lower(url.substr(0, scheme.size())) != scheme)
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto host = support::ascii_lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    rest = rest.substr(slash);
    // The cut comes before decoding, so an escaped %3F or %23 stays in the file name as a real
    // question mark or hash. When neither character occurs, the find gives npos and the whole rest
    // is kept.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            // Setting bit 0x20 turns A-F into a-f, so both cases share one range test. Digits have
            // to be handled before this.
            c = static_cast<char>(c | 0x20);
            return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        // An incomplete or malformed escape is copied as it stands: "%2" at the end and "%zz" both
        // keep their percent sign.
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
            // Each escape yields one raw byte: %C3 gives 12 * 16 + 3 = 195. Whether the bytes
            // together form UTF-8 is tested later, in prepare.
            path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
            // Together with the loop's own step this passes the whole escape, so decoded output is
            // not decoded again: "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}

// ---- OpenRequests

Status OpenRequests::queue(std::string_view window, const std::vector<std::string> &paths) {
    auto queues = queues_.lock();
    if (!queues)
        return fail(std::string(OPEN_READ_FAILED));
    // The map's std::less<> comparator lets a string_view be looked up directly; a std::string key
    // is built just when the window has no list yet.
    auto it = (*queues)->find(window);
    if (it == (*queues)->end())
        it = (*queues)->emplace(std::string(window), std::vector<std::string>{}).first;
    for (const auto &path : paths) {
        // Paths past the limit are dropped and the call still succeeds. The limit of 129 is one
        // more than CLASSIFY_LIMIT, so a full queue makes prepare answer "open_too_many"; with 128
        // the window would open a shortened list with no sign of the loss.
        if (it->second.size() >= QUEUE_LIMIT)
            break;
        it->second.push_back(path);
    }
    return {};
}

Result<std::vector<std::string>> OpenRequests::take(std::string_view window) {
    auto queues = queues_.lock();
    if (!queues)
        return fail(std::string(OPEN_READ_FAILED));
    auto it = (*queues)->find(window);
    if (it == (*queues)->end())
        return std::vector<std::string>{};
    // The list is moved out before its entry is erased, all under one lock, so a second take finds
    // nothing and the same paths are not handed out twice.
    auto paths = std::move(it->second);
    (*queues)->erase(it);
    return paths;
}

// Answers nothing when the lock fails: the label is a hint for choosing a target, and
// open_documents can do without it.
void OpenRequests::focus(std::string_view window) {
    if (auto last = last_focused_.lock())
        **last = std::string(window);
}

void OpenRequests::forget(std::string_view window) {
    // The first guard ends with its if statement, before the second mutex is taken. Joining the
    // two blocks would hold both at once and break the lock order given in the header.
    if (auto queues = queues_.lock())
        if (auto it = (*queues)->find(window); it != (*queues)->end())
            (*queues)->erase(it);
    if (auto last = last_focused_.lock())
        if (**last == window)
            (*last)->reset();
}

std::optional<std::string> OpenRequests::last_focused() {
    if (auto last = last_focused_.lock())
        return **last;
    return std::nullopt;
}

// ---- Records

void to_json(support::Json &json, const OpenItem &item) {
    // Indexed by the numeric value of Kind, so the names must follow the order of the enum: Raster
    // is 2 and gives "raster". A new kind needs its name at the same position.
    static constexpr const char *KINDS[] = {"text", "folder", "raster", "unsupported"};
    json = support::Json{{"kind", KINDS[static_cast<int>(item.kind)]}, {"path", item.path}};
    // Folder and Unsupported items carry just kind and path. A Text item without a document is
    // written with a default one, so the key is present for that kind.
    if (item.kind == OpenItem::Kind::Text) {
        support::Json document;
        project::to_json(document, item.document.value_or(project::Document{}));
        json["document"] = std::move(document);
        json["plainText"] = item.plain_text;
    } else if (item.kind == OpenItem::Kind::Raster) {
        json["data"] = item.data;
    }
}

void to_json(support::Json &json, const OpenSelection &selection) {
    // An absent root is written as an explicit null, so the key is there in both cases.
    json = support::Json{{"root", selection.root ? support::Json(*selection.root) : support::Json(nullptr)},
                         {"items", selection.items}};
}

// ---- Classification and completion

Result<std::vector<OpenItem>> prepare(const std::vector<fs::path> &paths) {
    // Tested here as well as in complete, because validate_command_paths calls prepare directly.
    if (!opening_enabled())
        return fail(std::string(OPEN_DISABLED));
    // The count is taken before duplicates are dropped: 129 copies of one path are refused
    // although they would make a single item.
    if (paths.size() > CLASSIFY_LIMIT)
        return fail(std::string(OPEN_TOO_MANY));
    std::vector<OpenItem> items;
    std::set<std::string> seen;
    for (const auto &path : paths) {
        std::error_code error;
        // Canonical form needs the path to exist, so a missing file fails here. It also resolves
        // links, which lets the set below recognise a file reached by two names.
        const fs::path canonical = fs::canonical(path, error);
        if (error)
            return fail(std::string(OPEN_READ_FAILED));
        // A repeated path is skipped at its second appearance, so the answer can be shorter than
        // the input but keeps its order.
        if (!seen.insert(canonical.string()).second)
            continue;
        if (!support::is_utf8(canonical.string()))
            return fail(std::string(OPEN_READ_FAILED));
        items.push_back(LX_TRY(classify(canonical)));
    }
    return items;
}

Status context(shell::App &app, std::string_view window, const std::optional<std::string> &root) {
    if (!app.has_window(window))
        return fail(std::string(WORKSPACE_CHANGED));
    if (!window_labels::is_editor_window(window))
        return fail(std::string(OPEN_DISABLED));
    auto *workspace = app.try_state<project::Workspace>();
    if (!workspace)
        return fail("Workspace is unavailable");
    // The guard lives until the function returns, so the root cannot change during the comparison.
    // After the return it can, which is why complete calls this twice.
    auto project = LX_TRY(workspace->lock(window));
    std::optional<std::string> shown;
    // A root that is not UTF-8 counts as no project here, since the page's root is compared as
    // text.
    if (project.root() && support::is_utf8(project.root()->string()))
        shown = project.root()->string();
    if (shown != root)
        return fail(std::string(WORKSPACE_CHANGED));
    return {};
}

Result<OpenSelection> complete(shell::App &app, std::string_view window,
                               const std::optional<std::string> &root, const std::vector<fs::path> &paths) {
    if (!opening_enabled())
        return fail(std::string(OPEN_DISABLED));
    // This first check refuses an outdated page before time is spent on reading files; the second
    // one, after prepare, is what the answer relies on.
    LX_TRY_VOID(context(app, window, root));
    auto items = LX_TRY(prepare(paths));
    // The files were read without the workspace lock: the window may have switched projects since.
    LX_TRY_VOID(context(app, window, root));
    std::vector<fs::path> opened;
    // Folders are left out because the authorisation is for files. Unsupported files stay in the
    // list. If authorize fails, the items are dropped and the caller gets the error.
    for (const auto &item : items)
        if (item.kind != OpenItem::Kind::Folder)
            opened.emplace_back(item.path);
    auto *standalone = app.try_state<project::StandaloneFiles>();
    if (!standalone)
        return fail("Opened files are unavailable");
    LX_TRY_VOID(standalone->authorize(window, opened));
    return OpenSelection{root, std::move(items)};
}

// ---- Hand-overs

void open_documents(shell::App &app, const std::vector<std::string> &urls) {
    if (!on("workspace.open.enabled") || !on("workspace.open.files") || !on("workspace.open.dock"))
        return;
    std::vector<std::string> paths;
    for (const auto &url : urls) {
        // The limit counts accepted paths: URLs skipped below, because they name no local file or
        // image_import does not keep them, use up no place.
        if (paths.size() >= QUEUE_LIMIT)
            break;
        auto path = file_url_path(url);
        if (!path)
            continue;
        if (!image_import::keeps_open_request(*path))
            continue;
        paths.push_back(std::move(*path));
    }
    if (paths.empty())
        return;

    auto *requests = app.try_state<OpenRequests>();
    // The target is chosen in falling order: the focused window, the last focused one if it still
    // exists, the main window, and finally a newly created main window.
    std::optional<std::string> target = focused_editor_window(app);
    if (!target && requests)
        if (auto last = requests->last_focused(); last && app.has_window(*last))
            target = last;
    if (!target && app.has_window(window_labels::MAIN))
        target = std::string(window_labels::MAIN);
    if (!target) {
        if (auto created = create_editor_window(app, window_labels::MAIN); !created) {
            std::fprintf(stderr, "Could not open a file window: %s\n", created.error().c_str());
            return;
        }
        target = std::string(window_labels::MAIN);
    }
    // The paths are queued before announce, so that a window reacting to the event finds them. If
    // queueing fails, no event is sent.
    Status queued = requests ? requests->queue(*target, paths) : Status(fail(std::string(OPEN_READ_FAILED)));
    if (!queued) {
        std::fprintf(stderr, "Could not queue opened files: %s\n", queued.error().c_str());
        return;
    }
    announce(app, *target);
}

Status validate_command_paths(const std::vector<fs::path> &paths) {
    if (!command_line::require())
        return fail(std::string(OPEN_DISABLED));
    // This is a trial run: the items are thrown away, and queued paths are classified again when
    // the window takes them.
    auto items = LX_TRY(prepare(paths));
    // In the other routes an unsupported file is an item among the rest; on the command line it
    // refuses the whole request before a window is made.
    for (const auto &item : items)
        if (item.kind == OpenItem::Kind::Unsupported)
            return fail(std::string(UNSUPPORTED_COMMAND_FILE));
    return {};
}

Result<std::string> open_command_paths(shell::App &app, const std::vector<fs::path> &paths) {
    if (!command_line::require())
        return fail(std::string(OPEN_DISABLED));
    std::optional<std::string> folder;
    std::error_code error;
    // The first path alone decides. If it is a folder it becomes the project and the paths after
    // it are not queued; if it cannot be examined, it is treated as a file and the error shows up
    // when the window takes its list.
    if (!paths.empty() && fs::is_directory(paths.front(), error))
        folder = paths.front().string();
    auto label = LX_TRY(project_windows::create_command_window(app, folder));
    if (!folder) {
        auto *requests = app.try_state<OpenRequests>();
        if (!requests)
            return fail(std::string(OPEN_READ_FAILED));
        // The queue is keyed by the label, which exists only once the window has been created, so
        // the order of these two steps is fixed.
        LX_TRY_VOID(requests->queue(label, std::vector<std::string>(paths.begin(), paths.end())));
    }
    if (app.has_window(label))
        announce(app, label);
    return label;
}

// ---- Commands

Result<std::optional<OpenSelection>> choose_open_items(shell::App &app, std::string_view window,
                                                       const std::optional<std::string> &root,
                                                       const std::string &locale) {
    if (!opening_enabled())
        return fail(std::string(OPEN_DISABLED));
    // Checked before the dialog appears, so an outdated page does not ask for a choice that would
    // be refused. complete checks again, since the project may change while the dialog is open.
    LX_TRY_VOID(context(app, window, root));
    shell::FileDialog dialog;
    if (app.has_window(window))
        dialog.parent = std::string(window);
    dialog.title = locale == "es" ? "Abrir" : "Open";
    if (root && !root->empty())
        dialog.directory = fs::path(*root);
    dialog.multiple = true;
    std::vector<fs::path> chosen;
    // With files allowed, one dialog serves both kinds and folders are an option in it. Otherwise
    // the folder dialog is used, which gives a single path at most.
    if (on("workspace.open.files")) {
        dialog.folders = on("workspace.open.folders");
        chosen = app.dialogs().open_file(dialog);
    } else if (auto folder = app.dialogs().open_folder(dialog)) {
        chosen.push_back(std::move(*folder));
    }
    // Choosing nothing is an empty answer, not an error.
    if (chosen.empty())
        return std::optional<OpenSelection>();
    return std::optional<OpenSelection>(LX_TRY(complete(app, window, root, chosen)));
}

Result<std::optional<OpenSelection>> take_open_requests(shell::App &app, std::string_view window,
                                                        const std::optional<std::string> &root) {
    // System events and the command line fill the same queue, so either switch is enough to read
    // it.
    const bool handovers =
        on("workspace.open.enabled") && on("workspace.open.files") && on("workspace.open.dock");
    if (!handovers && !on("workspace.commandLine.open"))
        return fail(std::string(OPEN_DISABLED));
    if (!receives_handovers(window))
        return fail(std::string(OPEN_DISABLED));
    // This has to precede take, which empties the queue: a call with an outdated root fails here
    // and the paths stay for the next one.
    LX_TRY_VOID(context(app, window, root));
    auto *requests = app.try_state<OpenRequests>();
    if (!requests)
        return fail(std::string(OPEN_READ_FAILED));
    auto paths = LX_TRY(requests->take(window));
    if (paths.empty())
        return std::optional<OpenSelection>();
    return std::optional<OpenSelection>(LX_TRY(complete(app, window, root, as_paths(paths))));
}

} // namespace open_items
