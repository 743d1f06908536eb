#include "project/new_source.h"

#include <cstdlib>
#include <system_error>

#include "context/build_info.h"
#include "platform/shell.h"
#include "project/paths_impl.h"
#include "project/plain_text.h"
#include "project/standalone_files.h"
#include "support/text.h"
#include "support/utf8.h"
#include "windows/tab_windows.h"
#include "windows/labels.h"

namespace project {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view NOT_OWNER = "This window does not own the project";

bool is_folder(const fs::path &path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Where the dialog starts: the project, else the user's Documents folder, else the home folder.
std::optional<fs::path> starting_folder(const std::optional<fs::path> &project_root) {
    if (project_root)
        return project_root;
    const char *home = std::getenv("HOME");
    if (!home || !*home)
        return std::nullopt;
    if (fs::path documents = fs::path(home) / "Documents"; is_folder(documents))
        return documents;
    if (is_folder(home))
        return fs::path(home);
    return std::nullopt;
}

// The window's project for this save: none when it saves outside any project.
Result<std::optional<fs::path>> project_of(shell::App &app, std::string_view window,
                                           const std::optional<std::string> &root) {
    bool may_name_project = window == window_labels::MAIN || window_labels::is_project_window(window);
    if (may_name_project) {
        if (!root)
            return std::optional<fs::path>();
        auto guard = LX_TRY(app.state<Workspace>().lock(window));
        return std::optional<fs::path>(LX_TRY(selected_for(guard.root(), fs::path(*root))));
    }
    if (root)
        return fail(std::string(NOT_OWNER));
    if (window_labels::is_eml_window(window) ||
        (build_info::enabled("workspace.detachTabs") && tab_windows::is_detached(window)))
        return std::optional<fs::path>();
    return fail(std::string(NOT_OWNER));
}

struct Placement {
    std::optional<std::string> relative;
    bool plain_text = false;
};

// Whether the chosen file is a source of the project, a plain-text file of it, or neither.
Result<Placement> classify(const SavePlace &place, std::string_view content) {
    if (!place.inside || !support::is_utf8(*place.inside))
        return Placement{};
    const std::string &relative = *place.inside;
    const fs::path &chosen = place.path;
    if (support::ascii_lower(relative).starts_with(".lanternix/"))
        return fail("Choose a source file outside .lanternix");
    if (editor_text_enabled(chosen) && plain_text_candidate(chosen) && is_plain_text(content))
        return Placement{relative, true};
    if (is_dotfile(chosen))
        return Placement{};
    if (permitted_text(chosen))
        return Placement{relative, false};
    return Placement{};
}

} // namespace

void to_json(support::Json &json, const SavedSource &saved) {
    json =
        support::Json{{"path", saved.path},
                      {"relative", saved.relative ? support::Json(*saved.relative) : support::Json(nullptr)},
                      {"document", saved.document},
                      {"plainText", saved.plain_text}};
}

Result<std::optional<SavedSource>> save_new_source(shell::App &app, std::string_view window,
                                                   std::string_view filename, std::string_view content,
                                                   const std::optional<std::string> &root,
                                                   const std::vector<std::string> &protected_paths) {
    if (!build_info::enabled("workspace.newFiles"))
        return fail("New files are disabled in this build");
    // The workspace is released before the dialog: the user may take as long as they like.
    auto project_root = LX_TRY(project_of(app, window, root));

    shell::FileDialog dialog;
    dialog.parent = std::string(window);
    dialog.file_name = std::string(filename);
    dialog.directory = starting_folder(project_root);
    auto picked = app.dialogs().save_file(dialog);
    if (!picked)
        return std::nullopt;
    // A path inside the project is written beneath the folder the window holds, whatever links
    // stand on the way by the time the dialog answers.
    auto place = LX_TRY(place_chosen(project_root, *picked));
    for (const auto &other : protected_paths)
        if (same_path(fs::path(other), place.path))
            return fail("Save or close the other tab before replacing this file");

    Placement placement = LX_TRY(classify(place, content));
    if (!support::is_utf8(place.path.native()))
        return fail("The filename must be UTF-8");
    auto &standalone = app.state<StandaloneFiles>();
    auto document = LX_TRY(standalone.write_chosen(window, place, content, !placement.relative));
    return SavedSource{place.path.native(), placement.relative, std::move(document), placement.plain_text};
}

} // namespace project
