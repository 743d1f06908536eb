// Saving an image draft as a real file, through the save dialog.
#include <cstdlib>
#include <system_error>

#include "images/import.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/text.h"
#include "support/utf8.h"
#include "windows/tab_windows.h"

namespace image_import {

namespace {

// Doubles as the error text for two refusals below: a project window that names no root, and a
// target path that is not UTF-8.
constexpr std::string_view SAVE = "image_import_save";

// The user's Documents folder, else the home folder, else none (the dialog's own default).
std::optional<fs::path> documents() {
    const char *home = std::getenv("HOME");
    // A relative HOME would be resolved against the working directory, so it counts as no home at
    // all.
    if (!home || *home != '/')
        return std::nullopt;
    std::error_code error;
    const fs::path folder = fs::path(home) / "Documents";
    // The error_code overload does not throw: a folder that is missing or cannot be examined reads
    // as "not a directory" and the home folder is used.
    if (fs::is_directory(folder, error))
        return folder;
    return fs::path(home);
}

// Compares the target's last extension, without its dot and in lower case, with the decoded
// image's. "Photo.JPEG" yields "jpeg", which is accepted for the format "jpg"; "photo.png" is not.
bool extension_fits(const fs::path &target, std::string_view format_extension) {
    const std::string extension = target.extension().string();
    // A name with no extension gives "" and one ending in a dot gives ".", so anything shorter
    // than two characters has nothing to compare.
    if (extension.size() < 2)
        return false;
    const std::string lower = support::ascii_lower(std::string_view(extension).substr(1));
    return lower == format_extension || (format_extension == "jpg" && lower == "jpeg");
}

} // namespace

void to_json(support::Json &json, const SavedImage &saved) {
    json = support::Json::object();
    json["path"] = saved.path;
    // Written as null when the file lies outside the project, so the member is present in either
    // case.
    json["relative"] = saved.relative ? support::Json(*saved.relative) : support::Json(nullptr);
    json["data"] = saved.data;
}

// Settles which project a save belongs to. A given root must be the one selected for the window;
// no root is accepted only from a window without a project, and the empty result then tells
// save_to that there is none.
Result<std::optional<fs::path>> save_project(shell::App &app, std::string_view window,
                                             const std::optional<std::string> &root) {
    auto *workspace = app.try_state<project::Workspace>();
    if (!workspace)
        return fail("Workspace is unavailable");
    auto entry = LX_TRY(workspace->lock(window));
    if (root)
        return std::optional<fs::path>(LX_TRY(project::selected_for(*entry, fs::path(*root))));
    // A window with a project must say which project it saves into.
    if (entry->has_value())
        return fail(std::string(SAVE));
    return std::optional<fs::path>();
}

// Repeats the checks of save_image_draft, because the project or the draft may have changed while
// the dialog was open.
Result<SavedImage> save_to(shell::App &app, std::string_view window, std::string_view id,
                           const fs::path &chosen, const std::optional<std::string> &root,
                           const std::vector<std::string> &protected_paths) {
    LX_TRY_VOID(require("save"));
    LX_TRY_VOID(context(app, window));
    const auto project_root = LX_TRY(save_project(app, window, root));
    const auto draft = LX_TRY(read_cache(LX_TRY(directory(app)), window, id));
    // The decoded content, not the file name, decides which extension the target must have.
    const auto image = LX_TRY(decode(draft.data));
    // A target inside the project is written beneath the folder the window holds.
    const project::SavePlace place = LX_TRY(project::place_chosen(project_root, chosen));
    const fs::path &target = place.path;
    // Tests the resolved target rather than the path as chosen, since the target is what gets
    // written.
    for (const auto &path : protected_paths)
        if (project::same_path(target, path))
            return fail("image_import_protected");
    if (!extension_fits(target, image.extension))
        return fail("image_import_format");
    std::optional<std::string> relative;
    if (place.inside && support::is_utf8(*place.inside)) {
        // Lower-casing also refuses other spellings of the folder's name. The prefix has 11
        // characters including its slash, so a longer folder name that merely begins the same way
        // passes.
        const std::string lower = support::ascii_lower(*place.inside);
        if (lower.size() > 10 && lower.starts_with(".lanternix/"))
            return fail("image_import_protected");
        relative = *place.inside;
    }
    // Checked before anything is written: a save that happened is never reported as failed.
    const std::string path = target.string();
    if (!support::is_utf8(path))
        return fail(std::string(SAVE));
    LX_TRY_VOID(project::write_placed(place, image.bytes));
    auto *standalone = app.try_state<project::StandaloneFiles>();
    if (!standalone)
        return fail("Opened files are unavailable");
    LX_TRY_VOID(standalone->authorize(window, target));
    LX_TRY_VOID(tab_windows::saved_image(app, window, id, target));
    return SavedImage{path, std::move(relative), draft.data};
}

Result<std::optional<SavedImage>> save_image_draft(shell::App &app, std::string_view window,
                                                   std::string_view id, std::string_view filename,
                                                   const std::optional<std::string> &root,
                                                   const std::vector<std::string> &protected_paths,
                                                   std::string_view locale) {
    // These four checks run first so that a request already bound to fail never opens the dialog;
    // the project and draft they read are discarded.
    LX_TRY_VOID(require("save"));
    LX_TRY_VOID(context(app, window));
    LX_TRY(save_project(app, window, root));
    LX_TRY(read_cache(LX_TRY(directory(app)), window, id));
    shell::FileDialog dialog;
    dialog.parent = std::string(window);
    dialog.title = locale == "es" ? "Guardar imagen" : "Save Image";
    dialog.file_name = std::string(filename);
    dialog.directory = root ? std::optional<fs::path>(fs::path(*root)) : documents();
    auto chosen = app.dialogs().save_file(dialog);
    // Cancelling is a success with an empty value, which callers must tell apart from an error.
    if (!chosen)
        return std::optional<SavedImage>();
    return std::optional<SavedImage>(LX_TRY(save_to(app, window, id, *chosen, root, protected_paths)));
}

} // namespace image_import
