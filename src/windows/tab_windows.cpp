// Detached-tab records, their files and the registry.
#include "windows/tab_windows.h"

#include <array>
#include <system_error>

#include "context/build_info.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "project/held_roots.h"
#include "project/standalone_files.h"
#include "support/utf8.h"
#include "windows/draft_holders_impl.h"
#include "windows/editor_window.h"
#include "windows/untitled.h"
#include "windows/labels.h"

namespace tab_windows {

namespace {

using Kind = DetachedTab::Kind;
using support::Json;

// Indexed by the numeric value of Kind, both when writing (kind_name) and when reading
// (read_detached_tab casts the index back). The order must match the enum: a kind added in one
// place alone would shift or lose names, and records already on disk depend on these spellings.
constexpr std::array<std::string_view, 7> KIND_NAMES = {"text",     "untitled",    "raster", "unsupported",
                                                        "settings", "keyBindings", "empty"};

constexpr std::string_view UNAVAILABLE = "Detached tabs are unavailable";
constexpr std::string_view NOT_DETACHED = "This window does not own a detached tab";

bool all_enabled(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return false;
    return true;
}

// Record files are kept only while detached windows come back after a restart.
bool persistence_enabled() {
    // One switched-off key is enough to stop record files: persist then succeeds without writing,
    // and forget leaves the disk alone and clears just the registry.
    return all_enabled({"workspace.detachTabs", "workspace.session.restore", "workspace.crashRecovery"});
}

std::string missing(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string wrong_type(std::string_view field, std::string_view expected) {
    return "invalid type for `" + std::string(field) + "`, expected " + std::string(expected);
}

// A null counts as present but of the wrong type, so it is reported differently from a missing
// field.
Result<std::string> required_string(const Json &json, std::string_view field) {
    auto it = json.find(field);
    if (it == json.end())
        return fail(missing(field));
    if (!it->is_string())
        return fail(wrong_type(field, "a string"));
    return it->get<std::string>();
}

// A missing field and an explicit null both give no value, which matches the null that to_json
// writes for an absent string.
Result<std::optional<std::string>> optional_string(const Json &json, std::string_view field) {
    auto it = json.find(field);
    if (it == json.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return fail(wrong_type(field, "a string"));
    return std::optional<std::string>(it->get<std::string>());
}

// The fallback also decides how null is taken. With one, null means the fallback: "image": null
// reads as false. Without one, "plainText": null passes the first test and fails as a wrong type.
Result<bool> boolean(const Json &json, std::string_view field, std::optional<bool> fallback) {
    auto it = json.find(field);
    if (it == json.end() || (fallback && it->is_null())) {
        if (fallback)
            return *fallback;
        return fail(missing(field));
    }
    if (!it->is_boolean())
        return fail(wrong_type(field, "a boolean"));
    return it->get<bool>();
}

Json optional_json(const std::optional<std::string> &text) {
    return text ? Json(*text) : Json(nullptr);
}

} // namespace

// Decides which records carry a root. record_text and read_detached_tab both ask it, so what one
// writes the other reads back.
bool names_file(Kind kind) {
    return kind == Kind::text || kind == Kind::untitled || kind == Kind::raster || kind == Kind::unsupported;
}

std::string_view kind_name(Kind kind) {
    return KIND_NAMES[static_cast<std::size_t>(kind)];
}

// The root is left out here on purpose, since this form also goes to the window's interface
// through InitialTab; record_text adds it for the file.
void to_json(Json &json, const DetachedTab &tab) {
    json = Json::object();
    json["kind"] = kind_name(tab.kind);
    switch (tab.kind) {
    case Kind::text:
        json["path"] = tab.path;
        json["document"] = tab.document;
        json["saved"] = tab.saved;
        json["plainText"] = tab.plain_text;
        json["language"] = optional_json(tab.language);
        break;
    case Kind::untitled:
        json["path"] = tab.path;
        json["content"] = tab.content;
        json["language"] = optional_json(tab.language);
        json["draftName"] = optional_json(tab.draft_name);
        json["image"] = tab.image;
        break;
    case Kind::raster:
    case Kind::unsupported:
        json["path"] = tab.path;
        break;
    case Kind::settings:
    case Kind::keyBindings:
    case Kind::empty:
        break;
    }
}

Result<DetachedTab> read_detached_tab(const Json &json) {
    if (!json.is_object())
        return fail("invalid type, expected a detached tab");
    auto kind_text = LX_TRY(required_string(json, "kind"));
    DetachedTab tab;
    std::size_t index = 0;
    // The position found is the enum value: "raster" stops at 2, which is Kind::raster. An unknown
    // name runs to the array's size, 7, and must be refused before the cast below.
    while (index < KIND_NAMES.size() && KIND_NAMES[index] != kind_text)
        ++index;
    if (index == KIND_NAMES.size()) {
        std::string expected;
        for (auto name : KIND_NAMES)
            expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
        return fail("unknown variant `" + kind_text + "`, expected one of " + expected);
    }
    tab.kind = static_cast<Kind>(index);
    switch (tab.kind) {
    case Kind::text: {
        tab.path = LX_TRY(required_string(json, "path"));
        auto document = json.find("document");
        if (document == json.end())
            return fail(missing("document"));
        if (!document->is_object())
            return fail(wrong_type("document", "a document"));
        tab.document = LX_TRY(project::document_from_json(*document));
        tab.saved = LX_TRY(required_string(json, "saved"));
        tab.plain_text = LX_TRY(boolean(json, "plainText", std::nullopt));
        tab.language = LX_TRY(optional_string(json, "language"));
        break;
    }
    case Kind::untitled:
        tab.path = LX_TRY(required_string(json, "path"));
        tab.content = LX_TRY(required_string(json, "content"));
        tab.language = LX_TRY(optional_string(json, "language"));
        tab.draft_name = LX_TRY(optional_string(json, "draftName"));
        tab.image = LX_TRY(boolean(json, "image", false));
        break;
    case Kind::raster:
    case Kind::unsupported:
        tab.path = LX_TRY(required_string(json, "path"));
        break;
    case Kind::settings:
    case Kind::keyBindings:
    case Kind::empty:
        break;
    }
    // Read after the kind is known, so a root in a settings, keyBindings or empty record is
    // ignored like any unknown key.
    if (names_file(tab.kind))
        tab.root = LX_TRY(optional_string(json, "root"));
    return tab;
}

Result<DetachedTab> parse_detached_tab(std::string_view text) {
    auto json = LX_TRY(support::parse_json(text));
    return read_detached_tab(json);
}

// Without a root the key is left out, not written as null; the reader accepts either.
std::string record_text(const DetachedTab &tab) {
    Json json(tab);
    if (tab.root && names_file(tab.kind))
        json["root"] = *tab.root;
    return support::dump(json);
}

// Answers from the registry, not from the record files. A label that is not registered, or a
// registry that cannot be locked, counts as not owning the file.
bool TabWindows::owns_file(std::string_view label, const fs::path &path) {
    if (!build_info::enabled("workspace.detachTabs") || !is_detached(label))
        return false;
    auto locked = tabs.lock();
    if (!locked)
        return false;
    auto entry = (*locked)->find(label);
    if (entry == (*locked)->end())
        return false;
    const DetachedTab &tab = entry->second;
    bool file_kind = tab.kind == Kind::text || tab.kind == Kind::raster || tab.kind == Kind::unsupported;
    return file_kind && project::same_path(tab.path, path);
}

bool is_detached(std::string_view label) {
    return window_labels::has_kind(label, window_labels::DETACHED_TAB);
}

Result<fs::path> session_directory(shell::App &) {
    auto data = LX_TRY(platform::app_data_dir(context::IDENTIFIER));
    return data / "detached-tabs";
}

// The label becomes a file name, so its form is checked before the path is built.
Result<fs::path> session_file(shell::App &app, std::string_view label) {
    if (!is_detached(label))
        return fail(std::string(NOT_DETACHED));
    return LX_TRY(session_directory(app)) / (std::string(label) + ".json");
}

// Success does not prove that a file was written: the keys may forbid it for every kind, or for
// this one. The registry is not touched, so callers may hold the tabs lock, as open_window and
// saved_image do.
Status persist(shell::App &app, std::string_view label, const DetachedTab &tab) {
    if (!persistence_enabled())
        return {};
    if (tab.kind == Kind::untitled && !build_info::enabled("workspace.session.untitledRecovery"))
        return {};
    if (tab.kind == Kind::keyBindings && !build_info::enabled("workspace.keyBindings"))
        return {};
    auto file = LX_TRY(session_file(app, label));
    return project::atomic_write(file, record_text(tab), true);
}

// The file goes first: if it cannot be removed, the early return keeps the registry entry, and
// close_detached_window then leaves the window open.
Status forget(shell::App &app, std::string_view label) {
    if (persistence_enabled()) {
        auto file = LX_TRY(session_file(app, label));
        std::error_code error;
        // fs::remove returns false both for a missing file and for a failure; the error code tells
        // them apart, and a missing file counts as forgotten.
        if (!fs::remove(file, error) && error && error != std::errc::no_such_file_or_directory)
            return fail(error.message());
        (void)untitled::forget(app, label);
    }
    // Runs with persistence off too, because the registry is used either way. Each lock ends with
    // its own if statement, so tabs is released before ready is taken.
    if (auto *registry = app.try_state<TabWindows>()) {
        if (auto tabs = registry->tabs.lock())
            (*tabs)->erase(std::string(label));
        if (auto ready = registry->ready.lock())
            (*ready)->erase(std::string(label));
    }
    return {};
}

// The entry is registered before the window exists, because load_detached_tab looks it up there.
// The tabs lock covers the count, the write and the insertion, so two calls cannot both take the
// last place. It is released before the window is created and before forget, which locks tabs
// again.
Status open_window(shell::App &app, std::string_view label, const DetachedTab &tab, bool persist_record) {
    auto *registry = app.try_state<TabWindows>();
    if (!registry)
        return fail(std::string(UNAVAILABLE));
    {
        auto tabs = registry->tabs.lock();
        if (!tabs)
            return fail(std::string(UNAVAILABLE));
        // With 23 entries the call goes on and makes 24; with 24 it is refused, before a record is
        // written.
        if ((*tabs)->size() >= MAX_WINDOWS)
            return fail("Close a detached tab window before opening another");
        if (persist_record)
            LX_TRY_VOID(persist(app, label, tab));
        (*tabs)->insert_or_assign(std::string(label), tab);
    }
    auto created = create_editor_window(app, label);
    if (created)
        return {};
    // forget also deletes the record file, so it is used just when this call wrote one. Otherwise
    // an existing record stays on disk and the registry entry alone is undone. The caller gets the
    // creation error, whatever the undoing answers.
    if (persist_record) {
        (void)forget(app, label);
    } else if (auto tabs = registry->tabs.lock()) {
        (*tabs)->erase(std::string(label));
    }
    return fail(created.error());
}

Result<fs::path> retained_path(const fs::path &path) {
    auto chosen = LX_TRY(project::chosen_source_path(path));
    if (!project::same_path(chosen, path))
        return fail("The location of the detached file changed");
    return chosen;
}

// The tab's own root is added even when no window holds that project any more, so its file is
// still placed inside it. The list may name a folder twice.
std::vector<fs::path> tab_projects(const DetachedTab &tab) {
    auto roots = project::held_project_roots();
    if (tab.root)
        roots.emplace_back(*tab.root);
    return roots;
}

// Used to read a raster tab and to save a text tab. If the stored path is /p/a.txt and placing it
// gives /q/a.txt, the call fails instead of touching the other file. A newly chosen path has no
// stored form to compare, so save_detached_source calls place_among directly for it.
Result<project::SavePlace> retained_place(const DetachedTab &tab) {
    const fs::path stored(tab.path);
    auto place = LX_TRY(project::place_among(tab_projects(tab), stored));
    // A stored path is absolute with no link on its way: a project path of that text is the same
    // place, and any other form means a link now leads elsewhere.
    if (!project::same_path(place.path, stored))
        return fail("The location of the detached file changed");
    return place;
}

Result<std::set<std::string>> image_draft_ids(shell::App &app, std::string_view label) {
    std::set<std::string> ids;
    auto file = session_file(app, label);
    if (!file) {
        // A label that is no detached tab has no record; a folder that cannot be named might.
        if (!is_detached(label))
            return ids;
        return fail(file.error());
    }
    auto bytes = project::bounded_read(*file, DRAFT_RECORD_LIMIT);
    if (!bytes) {
        // Asked after the read has failed: a missing record means no draft, while any other
        // failure must reach the caller as an error.
        if (windows_impl::absent(*file))
            return ids;
        return fail(bytes.error());
    }
    // A record that does not parse is an error too, not an empty set, since it may still refer to
    // a draft.
    auto tab = LX_TRY(parse_detached_tab(*bytes));
    std::string_view content = tab.content;
    // The prefix test comes first, so the substr below starts within the text. A remainder that
    // gives no canonical UUID adds nothing, and the set holds at most one id.
    if (tab.kind == Kind::untitled && tab.image && content.starts_with(untitled::IMAGE_DRAFT_PREFIX)) {
        if (auto uuid = window_labels::canonical_uuid(content.substr(untitled::IMAGE_DRAFT_PREFIX.size())))
            ids.insert(*uuid);
    }
    return ids;
}

// Called for windows of any sort: one that is not detached, not registered or showing something
// else succeeds unchanged. The lock is held from the look-up to the record write, so the entry
// cannot be replaced in between.
Status saved_image(shell::App &app, std::string_view window, std::string_view draft_id,
                   const fs::path &saved) {
    constexpr std::string_view SAVE_ERROR = "image_import_save";
    if (!is_detached(window))
        return {};
    auto *registry = app.try_state<TabWindows>();
    if (!registry)
        return fail(std::string(SAVE_ERROR));
    auto tabs = registry->tabs.lock();
    if (!tabs)
        return fail(std::string(SAVE_ERROR));
    auto entry = (*tabs)->find(window);
    if (entry == (*tabs)->end())
        return {};
    const DetachedTab &tab = entry->second;
    // The draft id is compared as text, without normalising, so it must be spelled as in the tab's
    // content.
    if (tab.kind != Kind::untitled || !tab.image ||
        tab.content != std::string(untitled::IMAGE_DRAFT_PREFIX) + std::string(draft_id))
        return {};
    if (!support::is_utf8(saved.native()))
        return fail(std::string(SAVE_ERROR));
    // Built as a separate value because tab refers to the very entry that is overwritten next; the
    // root is carried over so that the picture is still placed in its project. The registry
    // changes before the record is written, so a write error is returned with the window's entry
    // already a raster.
    DetachedTab raster{.kind = Kind::raster, .path = saved.native(), .root = tab.root};
    entry->second = raster;
    return persist(app, window, raster);
}

} // namespace tab_windows
