/*
 * Gives editor windows one-time URLs and turns the matching new-window requests into child
 * windows, recorded by owner and kind. `prepare` leaves an entry in `pending`; `accept`, called
 * through the handler that `install` sets, takes it out, builds the window and writes its label to
 * `children`. Focusing, closing, the attention check and the window events all work from that
 * record. Where this code destroys a child itself, it removes the record first, so `handle_window`
 * does not mistake the destruction for one the owner must hear about. Every result of `lock()` is
 * tested, since it can come back empty.
 */
#include "windows/tools_windows.h"

#include <vector>

#include "context/build_info.h"
#include "maintenance/updater.h"
#include "platform/shell.h"
#include "support/random.h"
#include "support/text.h"
#include "windows/editor_window.h"
#include "windows/labels.h"

namespace tools_windows {

namespace {

constexpr std::string_view DISABLED = "tools_window_disabled";
constexpr std::string_view OWNER = "tools_window_owner";
constexpr std::string_view UNAVAILABLE = "tools_window_unavailable";
constexpr std::string_view EXISTS = "tools_window_exists";
constexpr std::string_view ATTENTION_UNAVAILABLE = "attention_unavailable";

// What differs between the kinds. `text` goes into the page's file name, its query key and the
// window label, so changing it changes all three; `keys` lists the features that must all be on.
struct KindTraits {
    std::string_view text;
    std::string_view title;
    double width, height, min_width, min_height;
    std::string_view reattach_event;
    std::vector<std::string_view> keys;
};

// The tables are function statics, so the references and string views handed out stay valid after
// the call. Any value other than `Tools` gets the terminal's table.
const KindTraits &traits(Kind kind) {
    static const KindTraits TOOLS{"tools",
                                  "Tools — Lanternix",
                                  650,
                                  800,
                                  375,
                                  400,
                                  "lanternix:reattach-tools",
                                  {"workspace.detachTools", "workspace.enabled"}};
    static const KindTraits TERMINAL{
        "terminal",
        "Terminal — Lanternix",
        1000,
        400,
        375,
        160,
        "lanternix:reattach-terminal",
        {"workspace.terminal.detach", "workspace.enabled", "workspace.terminal.enabled", "editor.enabled"}};
    return kind == Kind::Tools ? TOOLS : TERMINAL;
}

ToolsWindows *state_of(shell::App &app) {
    return app.try_state<ToolsWindows>();
}

// The caller's page URL with the child page's path and query, scheme, host and port kept.
Result<std::string> child_url(std::string_view page, Kind kind) {
    const auto scheme_end = page.find("://");
    // Position 0 means an empty scheme, as in "://host", and is refused like a missing separator.
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return fail("invalid page URL: " + std::string(page));
    const auto authority_end = page.find_first_of("/?#", scheme_end + 3);
    const std::string_view origin = page.substr(0, authority_end);
    const auto text = kind_text(kind);
    return std::string(origin) + "/" + std::string(text) + "-window.html?lanternix-" + std::string(text) +
           "=" + support::uuid_v4();
}

// A child's page may stay on its accepted URL, blank or srcdoc frames, and blob URLs; nothing else.
bool navigation_allowed(std::string_view accepted, std::string_view target) {
    if (target == accepted)
        return true;
    const auto colon = target.find(':');
    if (colon == std::string_view::npos)
        return false;
    // Schemes compare without regard to case, so "BLOB:" counts as "blob:". The part behind the
    // colon is compared as written: "about:Blank" is refused.
    const std::string scheme = support::ascii_lower(target.substr(0, colon));
    if (scheme == "blob")
        return true;
    if (scheme != "about")
        return false;
    std::string_view path = target.substr(colon + 1);
    // Query and fragment are cut off first, so "about:blank?x#y" still counts as "blank".
    path = path.substr(0, path.find_first_of("?#"));
    return path == "blank" || path == "srcdoc";
}

Status build_child(shell::App &app, const std::string &label, const std::string &url, Kind kind) {
    const auto &t = traits(kind);
    shell::WindowConfig config;
    config.label = label;
    // The window starts blank; `url` serves as the one address that the navigation handler below
    // accepts by exact comparison.
    config.url = "about:blank";
    config.title = std::string(t.title);
    config.width = t.width;
    config.height = t.height;
    config.min_width = t.min_width;
    config.min_height = t.min_height;
    config.initialization_scripts.push_back(NO_CONTEXT_MENU);
    LX_TRY_VOID(app.create_window(config));
    // The hooks are attached by label after the window exists. They outlive this call, so label
    // and URL are captured by value, while `app` is held by reference and must outlive them.
    app.on_document_title_changed(
        label, [&app, label](std::string_view title) { (void)app.set_title(label, title); });
    app.set_navigation_handler(label,
                               [url](std::string_view target) { return navigation_allowed(url, target); });
    return {};
}

// The new-window handler's decision for one request; none denies.
std::optional<std::string> accept(shell::App &app, const std::string &owner,
                                  const shell::NewWindowRequest &request) {
    if (!permitted_owner(owner))
        return std::nullopt;
    auto *state = state_of(app);
    if (!state)
        return std::nullopt;
    std::optional<std::pair<Kind, ToolsWindows::Prepared>> entry;
    {
        auto pending = state->pending.lock();
        if (!pending)
            return std::nullopt;
        // The request carries no kind, so the entry is found by owner and exact URL, and the kind
        // comes from its key. It is copied and erased under the lock: a URL works once, even when
        // a later check refuses the request.
        for (auto it = (*pending)->begin(); it != (*pending)->end(); ++it) {
            if (it->first.first == owner && it->second.url == request.url) {
                entry.emplace(it->first.second, it->second);
                (*pending)->erase(it);
                break;
            }
        }
    }
    if (!entry)
        return std::nullopt;
    const Kind kind = entry->first;
    if (!require_kind(kind))
        return std::nullopt;
    // Whole seconds, rounded down: an entry 29.9 seconds old counts as 29 and passes, one of
    // exactly 30 is refused.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(state->clock().now() - entry->second.at);
    if (elapsed >= PREPARED_LIFETIME)
        return std::nullopt;
    const std::string label = std::string(kind_text(kind)) + "-window-" + support::uuid_v4();
    {
        // `prepare` checked this too, but its answer may be many seconds old by now. The lock is
        // released again before the window is built.
        auto children = state->children.lock();
        if (!children || (*children)->contains({owner, kind}))
            return std::nullopt;
    }
    Status built = updater::open_window_with(app, [&] { return build_child(app, label, request.url, kind); });
    if (!built)
        return std::nullopt;
    if (auto children = state->children.lock())
        (**children)[{owner, kind}] = label;
    return label;
}

// The feature check comes first, so a window that may not own children still gets the "disabled"
// error when the kind is off.
Status check_caller(std::string_view window, Kind kind) {
    LX_TRY_VOID(require_kind(kind));
    if (!permitted_owner(window))
        return fail(std::string(OWNER));
    return {};
}

} // namespace

std::string_view kind_text(Kind kind) {
    return traits(kind).text;
}

Status require_kind(Kind kind) {
    for (auto key : traits(kind).keys)
        if (!build_info::enabled(key))
            return fail(std::string(DISABLED));
    return {};
}

bool permitted_owner(std::string_view label) {
    return window_labels::is_editor_window(label);
}

std::optional<std::pair<std::string, Kind>> child_owner(shell::App &app, std::string_view label) {
    auto *state = state_of(app);
    if (!state)
        return std::nullopt;
    auto children = state->children.lock();
    if (!children)
        return std::nullopt;
    // The map is keyed by owner, so finding a child by its label means walking all records. A
    // record whose kind is switched off is passed over.
    for (const auto &[key, child] : **children)
        if (child == label && require_kind(key.second))
            return key;
    return std::nullopt;
}

Result<std::string> attention_target(shell::App &app, std::string_view window, bool detached) {
    if (!detached)
        return std::string(window);
    if (!build_info::enabled("workspace.detachTools") || !build_info::enabled("workspace.enabled"))
        return fail(std::string(DISABLED));
    auto *state = state_of(app);
    if (!state)
        return fail(std::string(ATTENTION_UNAVAILABLE));
    std::optional<std::string> child;
    // An unavailable lock and a missing record both leave `child` empty and end in the same error.
    // The record alone is not enough: the window must also still exist.
    if (auto children = state->children.lock())
        if (auto it = (*children)->find({std::string(window), Kind::Tools}); it != (*children)->end())
            child = it->second;
    if (!child || !app.has_window(*child))
        return fail(std::string(ATTENTION_UNAVAILABLE));
    return *child;
}

Result<std::string> prepare(shell::App &app, std::string_view window, Kind kind) {
    LX_TRY_VOID(check_caller(window, kind));
    auto *state = state_of(app);
    if (!state)
        return fail(std::string(UNAVAILABLE));
    const ToolsWindows::Key key{std::string(window), kind};
    {
        auto children = state->children.lock();
        if (!children)
            return fail(std::string(UNAVAILABLE));
        // One child per owner and kind; the page has to close the present one before it can
        // prepare another.
        if ((*children)->contains(key))
            return fail(std::string(EXISTS));
    }
    auto page = LX_TRY(app.url(window));
    auto url = LX_TRY(child_url(page, kind));
    {
        // The entry is keyed by owner and kind, so preparing again replaces the earlier URL, which
        // then no longer matches in `accept`.
        auto pending = state->pending.lock();
        if (!pending)
            return fail(std::string(UNAVAILABLE));
        (**pending)[key] = ToolsWindows::Prepared{url, state->clock().now()};
    }
    return url;
}

Status focus(shell::App &app, std::string_view window, std::optional<bool> detached, Kind kind) {
    LX_TRY_VOID(check_caller(window, kind));
    std::string target(window);
    // A missing `detached` means the calling window itself, which needs no record lookup.
    if (detached.value_or(false)) {
        auto *state = state_of(app);
        if (!state)
            return fail(std::string(UNAVAILABLE));
        {
            auto children = state->children.lock();
            if (!children)
                return fail(std::string(UNAVAILABLE));
            auto it = (*children)->find({std::string(window), kind});
            if (it == (*children)->end())
                return fail(std::string(UNAVAILABLE));
            target = it->second;
        }
        if (!app.has_window(target))
            return fail(std::string(UNAVAILABLE));
    }
    // A minimized or hidden window is brought back before it gets the focus; the first step that
    // fails ends the call with its error.
    LX_TRY_VOID(app.unminimize(target));
    LX_TRY_VOID(app.show(target));
    return app.focus(target);
}

Status close(shell::App &app, std::string_view window, Kind kind) {
    LX_TRY_VOID(check_caller(window, kind));
    auto *state = state_of(app);
    if (!state)
        return fail(std::string(UNAVAILABLE));
    const ToolsWindows::Key key{std::string(window), kind};
    {
        // Dropping the prepared URL first means that a page which has asked for a child but not
        // opened it yet cannot open it after the close.
        auto pending = state->pending.lock();
        if (!pending)
            return fail(std::string(UNAVAILABLE));
        (*pending)->erase(key);
    }
    std::optional<std::string> child;
    {
        auto children = state->children.lock();
        if (!children)
            return fail(std::string(UNAVAILABLE));
        if (auto it = (*children)->find(key); it != (*children)->end()) {
            child = it->second;
            (*children)->erase(it);
        }
    }
    // The record went first, so the child's destruction finds none and sends no reattach event.
    if (child && app.has_window(*child)) {
        // A failed destruction is reported, whereas failing to focus the owner afterwards is
        // ignored. With no recorded child, the call succeeds without doing anything here.
        LX_TRY_VOID(app.destroy(*child));
        (void)app.focus(window);
    }
    return {};
}

void handle_window(shell::App &app, shell::WindowEvent &event) {
    using EventKind = shell::WindowEvent::Kind;
    auto *state = state_of(app);
    if (!state)
        return;
    if (auto owner = child_owner(app, event.label)) {
        const auto &[label, kind] = *owner;
        const auto reattach = traits(kind).reattach_event;
        // The close is held back only if the event reached the owner. Otherwise the window closes
        // as usual, and its destruction is handled by the branch below.
        if (event.kind == EventKind::CloseRequested) {
            // The owner's page takes the panel back and then closes the child itself.
            if (app.emit_to(label, reattach, nullptr))
                event.prevent_close();
        } else if (event.kind == EventKind::Destroyed) {
            // Reached when the child goes away with its record still present, so not through
            // `close`. The record is erased before the owner is told, which lets the owner prepare
            // a new child at once.
            if (auto children = state->children.lock())
                (*children)->erase(*owner);
            (void)app.emit_to(label, reattach, nullptr);
        }
        return;
    }
    if (event.kind != EventKind::Destroyed)
        return;
    // The window is not a recorded child, so it may be an owner. Its children are collected and
    // unrecorded under the lock and destroyed after it is released, because their own events come
    // back to this function and take the same lock.
    std::vector<std::string> orphans;
    if (auto children = state->children.lock()) {
        for (auto it = (*children)->begin(); it != (*children)->end();) {
            if (it->first.first == event.label) {
                orphans.push_back(it->second);
                it = (*children)->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &child : orphans)
        if (app.has_window(child))
            (void)app.destroy(child);
    // URLs prepared for the vanished owner are dropped too.
    if (auto pending = state->pending.lock())
        std::erase_if(**pending, [&](const auto &entry) { return entry.first.first == event.label; });
}

void install(shell::App &app, std::string_view owner) {
    if (!require_kind(Kind::Tools) && !require_kind(Kind::Terminal))
        return;
    // The handler outlives this call, so it keeps its own copy of the owner's label; the view
    // passed in may not last that long.
    app.set_new_window_handler(std::string(owner),
                               [&app, owner = std::string(owner)](const shell::NewWindowRequest &request) {
                                   return accept(app, owner, request);
                               });
}

} // namespace tools_windows
