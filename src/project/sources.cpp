/*
 * Reads, saves and creates files of a window's project. Each command locks the workspace for the
 * window, checks the requested root against the project's own, and only then touches the path
 * beneath it; the writing ones first ask the build's feature switches. Saving and creating share
 * `write`, told apart by whether a revision is given, while a plain-text save makes its own checks
 * and replaces the file through its opened folder.
 */
#include "project/sources.h"

#include "context/build_info.h"
#include "project/paths_impl.h"
#include "project/plain_text.h"
#include "support/text.h"

namespace project {

namespace fs = std::filesystem;

namespace {

// A few project files are switched by a feature of their own rather than the general one.
std::string_view feature_for(std::string_view path, std::string_view general) {
    // The whole path is compared in lower case, so ".Lanternix/Snippets.json" is switched by the
    // snippets feature too, while any other file in that folder falls to `general`.
    auto lower = support::ascii_lower(path);
    if (lower == ".lanternix/snippets.json")
        return "editor.snippets.shared";
    if (lower == ".lanternix/transforms.json")
        return "email.output.transforms.configure";
    return general;
}

Result<Document> save_plain_text(Workspace &workspace, std::string_view window, std::string_view path,
                                 std::string_view content, std::string_view revision,
                                 const std::optional<std::string> &root) {
    if (!editor_text_enabled(fs::path(std::string(path))) || !build_info::enabled("workspace.editing"))
        return fail("Saving fallback text is disabled in this build");
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(selected_for(project.root(), root));
    auto checked = LX_TRY(resolve(selected, path));
    if (!plain_text_candidate(checked))
        return fail("Unsupported source type");
    // Read and replaced through the opened folder, so a folder swapped for a link since the check
    // cannot carry the write out of the project.
    auto file = LX_TRY(open_project_file(selected, path, false));
    // The file on disk must itself still read as plain text, not just the new content.
    auto current = plain_text_document(LX_TRY(read_at(file.folder.get(), file.name, PLAIN_TEXT_LIMIT)));
    if (!current)
        return fail("Unsupported source type");
    // A file changed since the caller read it is refused before anything is written, so the other
    // change is not lost.
    if (current->revision != revision)
        return fail("The file changed outside Desktop");
    if (content.size() > SOURCE_LIMIT)
        return fail("Source exceeds the size limit");
    if (!is_plain_text(content))
        return fail("Source contains binary data");
    LX_TRY_VOID(write_at(file.folder.get(), file.shown_folder, file.name, content, true));
    // The digest of what was just written serves as the revision for the next save.
    return Document{std::string(content), digest(content)};
}

} // namespace

Result<Document> read_source(Workspace &workspace, std::string_view window, std::string_view path,
                             const std::optional<std::string> &root) {
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(selected_for(project.root(), root));
    return read(selected, path);
}

Result<Document> save_source(Workspace &workspace, std::string_view window, std::string_view path,
                             std::string_view content, std::string_view revision,
                             const std::optional<std::string> &root, std::optional<bool> plain_text) {
    // An absent flag counts as false. The plain-text route asks for "workspace.editing" itself, so
    // it skips the switch below.
    if (plain_text.value_or(false))
        return save_plain_text(workspace, window, path, content, revision, root);
    if (!build_info::enabled(feature_for(path, "workspace.editing")))
        return fail("Saving this file is disabled in this build");
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(selected_for(project.root(), root));
    return write(selected, path, std::string(content), std::string(revision));
}

Result<Document> create_source(Workspace &workspace, std::string_view window, std::string_view path,
                               std::string_view content, const std::optional<std::string> &root) {
    // The two files with a feature of their own need only that one here, even where
    // "workspace.newFiles" is off.
    if (!build_info::enabled(feature_for(path, "workspace.newFiles")))
        return fail("Creating this file is disabled in this build");
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(selected_for(project.root(), root));
    // No revision means that the file must be new, where a save passes the one it expects to
    // replace.
    return write(selected, path, std::string(content), std::nullopt);
}

} // namespace project
