/*
 * Decides whether a window may call a command. Permission manifests and one capability per kind of
 * window are built first, then the Authority constructor follows each capability's identifiers
 * through the manifests down to command keys and files them in an allowed and a denied map. From
 * then on check() needs only those maps: it looks up the key and compares the calling window's
 * label with the patterns of the capabilities found there. The maps hold pointers into the
 * capability list, so that list must be complete before they are filled and must not change
 * afterwards.
 */
#include "context/capabilities.h"

#include <algorithm>
#include <functional>
#include <set>

#include "ipc/command_list.h"

namespace capabilities {
namespace {

// One row per plug-in manifest. Commands in both lists get an allow and a deny permission, but
// only `defaults` enter the manifest's default set, so a command in `others` must be granted by
// name.
struct PluginSet {
    std::string_view manifest; // "core:window"
    std::string_view plugin;   // "window": the plug-in part of its keys
    std::vector<std::string_view> defaults;
    std::vector<std::string_view> others; // further commands with permissions the capabilities name
};

// The shell's plug-ins as far as the capabilities reach them: the commands of each default set, and
// the few further permissions granted or named by the tables (the window plug-in's set_title and
// friends, the dialog plug-in's message and save, the updater's commands).
const std::vector<PluginSet>& plugin_sets() {
    static const std::vector<PluginSet> sets{
        {"core:app", "app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
          "supports_multiple_windows", "version"},
         {}},
        {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}, {}},
        {"core:image", "image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
        {"core:menu", "menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"},
         {}},
        {"core:path", "path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {}},
        {"core:resources", "resources", {"close"}, {}},
        {"core:tray", "tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"},
         {}},
        {"core:webview", "webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
         {}},
        {"core:window", "window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
         {"close", "set_fullscreen", "set_title", "start_dragging"}},
    };
    return sets;
}

std::string plugin_key(std::string_view plugin, std::string_view command) {
    // For example "window" and "set_title" give "plugin:window|set_title". This is the form
    // check() looks up, so the underscore stays here although the permission identifier turns it
    // into a dash.
    return "plugin:" + std::string(plugin) + "|" + std::string(command);
}

Permission allow_deny(bool allow, std::string_view command, std::string key) {
    Permission p{permission_identifier(allow, command), {}, {}};
    (allow ? p.allowed : p.denied).push_back(std::move(key));
    return p;
}

std::map<std::string, Manifest, std::less<>> build_manifests() {
    std::map<std::string, Manifest, std::less<>> out;

    // This manifest gets no default set, so an application command is reachable only through a
    // capability that lists its own "allow-..." identifier.
    Manifest app{std::string(APP_MANIFEST), {}, {}};
    for (auto name : declared_commands()) {
        app.permissions.push_back(allow_deny(true, name, std::string(name)));
        app.permissions.push_back(allow_deny(false, name, std::string(name)));
    }
    // The map key is copied from app.key before the manifest is moved, because a pair builds its
    // first member first. The same holds for the other emplace calls below.
    out.emplace(app.key, std::move(app));

    // Holds no permissions of its own, only the names of other manifests' default sets;
    // "core:default" therefore takes one more step to resolve than "core:path:default".
    Manifest core{"core", {}, {}};
    for (const auto& set : plugin_sets()) {
        Manifest m{std::string(set.manifest), {}, {}};
        for (const auto* list : {&set.defaults, &set.others})
            for (auto command : *list) {
                m.permissions.push_back(allow_deny(true, command, plugin_key(set.plugin, command)));
                m.permissions.push_back(allow_deny(false, command, plugin_key(set.plugin, command)));
            }
        for (auto command : set.defaults)
            m.default_set.push_back(permission_identifier(true, command));
        out.emplace(m.key, std::move(m));
    }
    // The nine core sets in the order the core default names them.
    core.default_set = {"core:path:default",      "core:event:default", "core:window:default",
                        "core:webview:default",   "core:app:default",   "core:image:default",
                        "core:resources:default", "core:menu:default",  "core:tray:default"};
    out.emplace(core.key, std::move(core));

    // The dialog plug-in's ask, confirm and message permissions all name its message command.
    Manifest dialog{"dialog", {}, {"allow-message", "allow-save", "allow-open"}};
    // The first name becomes the permission, the second the command it opens.
    for (auto [permission, command] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"ask", "message"}, {"confirm", "message"}, {"message", "message"}, {"open", "open"}, {"save", "save"}}) {
        for (bool allow : {true, false}) {
            auto p = allow_deny(allow, command, plugin_key("dialog", command));
            // Replaces the identifier made from the command: "allow-ask" then carries the key
            // "plugin:dialog|message", so granting any of the three message permissions opens the
            // same command.
            p.identifier = permission_identifier(allow, permission);
            dialog.permissions.push_back(std::move(p));
        }
    }
    out.emplace(dialog.key, std::move(dialog));

    Manifest updater{"updater", {}, {}};
    // No capability built below names an updater permission, so this manifest by itself opens
    // nothing to a window.
    for (auto command : {"check", "download", "install", "download_and_install"}) {
        updater.permissions.push_back(allow_deny(true, command, plugin_key("updater", command)));
        updater.permissions.push_back(allow_deny(false, command, plugin_key("updater", command)));
        updater.default_set.push_back(permission_identifier(true, command));
    }
    out.emplace(updater.key, std::move(updater));
    return out;
}

std::vector<Capability> build_capabilities() {
    const std::vector<std::string> shell_set{"core:default", "core:window:allow-set-title",
                                             "core:window:allow-set-fullscreen", "core:window:allow-start-dragging",
                                             "dialog:allow-open"};
    // Each capability starts from the same shell permissions and adds the commands marked Shared
    // plus those marked for its own kind of window. A command marked Eml thus ends up in
    // "eml-windows" alone.
    auto capability = [&](std::string identifier, std::vector<std::string> windows, ipc::Grant own) {
        Capability c{std::move(identifier), std::move(windows), shell_set, true};
        // Only command_list() is walked. Names from declared_only_commands() have permissions in
        // the manifest but gain no grant here.
        for (const auto& command : ipc::command_list())
            if (command.grant == ipc::Grant::Shared || command.grant == own)
                c.permissions.push_back(permission_identifier(true, command.name));
        return c;
    };
    return {
        capability("editor-windows", {"main", "project-window-*"}, ipc::Grant::Editor),
        capability("detached-tab-windows", {"detached-tab-*"}, ipc::Grant::DetachedTab),
        capability("eml-windows", {"eml-window-*"}, ipc::Grant::Eml),
    };
}

// Follows an identifier to the permissions it stands for: "allow-x" in the application manifest,
// "<manifest>:allow-x", "<manifest>:default" or a bare "<manifest>" default set.
void resolve(const std::map<std::string, Manifest, std::less<>>& manifests, std::string_view identifier,
             const std::function<void(const Permission&)>& visit, int depth = 0) {
    if (depth > 8)
        return; // default sets never nest this deep; a cycle is a table error, not a loop
    std::string_view manifest_key = APP_MANIFEST;
    std::string_view name = identifier;
    // Splits at the last colon because manifest keys contain colons themselves:
    // "core:window:allow-set-title" becomes "core:window" and "allow-set-title". A bare
    // "core:window" would be read as permission "window" of "core" and match nothing, so it needs
    // ":default".
    if (auto colon = identifier.rfind(':'); colon != std::string_view::npos) {
        manifest_key = identifier.substr(0, colon);
        name = identifier.substr(colon + 1);
    } else if (manifests.contains(identifier)) {
        manifest_key = identifier;
        name = "default";
    }
    // An unknown manifest, like an unknown permission name further down, visits nothing and
    // reports nothing; a misspelt identifier shows up only as a refused command.
    auto m = manifests.find(manifest_key);
    if (m == manifests.end())
        return;
    if (name == "default") {
        for (const auto& member : m->second.default_set) {
            // Members of a default set name either a permission of the same manifest or another set.
            bool qualified = member.find(':') != std::string::npos;
            // "core:default" leads to "core:path:default", which has a colon and is used as it is.
            // Its member "allow-join" has none, so it becomes "core:path:allow-join", which
            // reaches the permission at depth 2.
            resolve(manifests, qualified ? member : std::string(manifest_key) + ":" + member, visit, depth + 1);
        }
        return;
    }
    for (const auto& p : m->second.permissions)
        if (p.identifier == name)
            visit(p);
}

} // namespace

std::string permission_identifier(bool allow, std::string_view command) {
    std::string out = allow ? "allow-" : "deny-";
    // "save_source" becomes "allow-save-source". Names that differ only in "_" against "-" would
    // share an identifier, and resolve() would then visit both.
    for (char c : command)
        out += c == '_' ? '-' : c;
    return out;
}

bool pattern_matches(std::string_view pattern, std::string_view label) {
    // Greedy glob with backtracking to the last "*": linear enough for labels of a few dozen bytes.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        // Tested before the literal comparison so that a "*" in the pattern acts as a wildcard
        // even when the label has a "*" at that place.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // Lets the last "*" take one more byte and retries from there. For "a*bc" and "abbc"
            // the star first takes nothing, "c" fails against the second "b", the star then takes
            // the first "b" and the rest matches.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match the empty run, so "eml-window-*" accepts the label "eml-window-".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::vector<std::string_view> declared_commands() {
    std::vector<std::string_view> out;
    for (const auto& command : ipc::command_list())
        out.push_back(command.name);
    auto only = ipc::declared_only_commands();
    out.insert(out.end(), only.begin(), only.end());
    // Sorting the merged list makes the order of the application's permissions independent of how
    // the two sources are arranged.
    std::ranges::sort(out);
    return out;
}

Authority::Authority() : manifests_(build_manifests()), capabilities_(build_capabilities()) {
    for (const auto& capability : capabilities_) {
        // Sets, because several identifiers may lead to the same key; a capability then adds at
        // most one grant per key.
        std::set<std::string> allowed, denied;
        for (const auto& identifier : capability.permissions)
            resolve(manifests_, identifier, [&](const Permission& p) {
                allowed.insert(p.allowed.begin(), p.allowed.end());
                denied.insert(p.denied.begin(), p.denied.end());
            });
        // Stores the address of an element of capabilities_, which the initialiser list has
        // already filled. Adding to that vector later could move its elements and leave the grants
        // dangling.
        for (const auto& key : allowed)
            access_.allowed[key].push_back({&capability});
        for (const auto& key : denied)
            access_.denied[key].push_back({&capability});
    }
}

const Authority& Authority::get() {
    static const Authority authority;
    return authority;
}

Result<std::vector<AccessGrant>> Authority::check(std::string_view key, std::string_view window,
                                                  Origin origin) const {
    // Success with an empty list, so a caller must judge by the Result and not by the number of
    // grants.
    if (key == CHANNEL_FETCH)
        return std::vector<AccessGrant>{};
    auto refused = [&] { return fail("Command " + std::string(key) + " not allowed by ACL"); };
    // A grant counts only when both origin and label fit. The capabilities built here are all
    // local, so a remote origin matches none of them.
    auto matches = [&](const AccessGrant& g) {
        return (!g.capability->local || origin == Origin::Local) &&
               std::ranges::any_of(g.capability->windows, [&](const auto& p) { return pattern_matches(p, window); });
    };
    // Denials are looked at first, so one matching denial outweighs any number of grants. The
    // current capabilities name only allow permissions, which leaves the denied map empty.
    if (auto d = access_.denied.find(key); d != access_.denied.end() && std::ranges::any_of(d->second, matches))
        return refused();
    auto entry = access_.allowed.find(key);
    if (entry == access_.allowed.end())
        return refused();
    std::vector<AccessGrant> grants;
    // The key may be granted to other kinds of window only. A Shared command called from
    // "eml-window-3" keeps just the "eml-windows" grant, while an Editor command keeps none and is
    // refused.
    std::ranges::copy_if(entry->second, std::back_inserter(grants), matches);
    if (grants.empty())
        return refused();
    return grants;
}

} // namespace capabilities
