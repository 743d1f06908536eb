/*
 * Picks by name the files the fallback takes, then makes a document of their bytes only if these
 * pass the text checks. The readers reach the bytes differently (a bare path, a path beneath a
 * root, a window's command), but all finish in `plain_text_document`. None means the file is not
 * one to show as text; an error means it was refused or could not be read.
 */
#include "project/plain_text.h"

#include "context/build_info.h"
#include "project/paths_impl.h"
#include "project/preview_images.h"
#include "support/text.h"
#include "support/utf8.h"

namespace project {

namespace fs = std::filesystem;

namespace {

// The file name when it is valid UTF-8.
std::optional<std::string> utf8_name(const fs::path &path) {
    auto name = file_name(path);
    if (!name || !support::is_utf8(*name))
        return std::nullopt;
    return name;
}

} // namespace

bool editor_text_enabled(const fs::path &path) {
    if (build_info::enabled("workspace.plainTextFallback"))
        return true;
    if (is_dotfile(path))
        return false;
    auto name = utf8_name(path);
    // "Makefile" is looked up as "makefile" with an empty extension; a name that is not UTF-8 goes
    // in as empty, leaving its extension to decide.
    return build_info::programming_language_file(name ? support::ascii_lower(*name) : std::string(),
                                                 extension(path).value_or(""));
}

bool plain_text_candidate(const fs::path &path) {
    // Comes before the extension tests, so ".env.svg" is a candidate although its extension is
    // "svg".
    if (is_dotfile(path))
        return true;
    if (permitted_text(path))
        return false;
    if (extension(path) == "svg")
        return false;
    return !raster_type(path);
}

NameRules name_rules(std::string_view name) {
    NameRules rules;
    rules.dotfile = !name.empty() && name.front() == '.' && support::is_utf8(name);
    auto ext = name_extension(name);
    rules.permitted = permitted_name(name, ext);
    rules.svg = ext == "svg";
    rules.raster = ext && raster_subtype(*ext).has_value();
    // Must give the same answer as `plain_text_candidate`: change both together.
    rules.candidate = rules.dotfile || (!rules.permitted && !rules.svg && !rules.raster);
    return rules;
}

Result<std::optional<Document>> read_plain_text_file(const fs::path &path) {
    if (!plain_text_candidate(path))
        return std::nullopt;
    return plain_text_document(LX_TRY(bounded_read(path, PLAIN_TEXT_LIMIT)));
}

std::optional<Document> plain_text_document(std::string bytes) {
    if (!support::is_utf8(bytes) || !is_plain_text(bytes))
        return std::nullopt;
    // Taken before the move below, which leaves `bytes` without its text.
    auto revision = digest(bytes);
    return Document{std::move(bytes), std::move(revision)};
}

Result<std::optional<Document>> read_plain_text_document(const fs::path &root, std::string_view relative) {
    // Runs first, so a path that breaks the rules is an error, not none; a missing file passes
    // here and fails at the opening or the read.
    auto file = LX_TRY(resolve(root, relative));
    if (!plain_text_candidate(file))
        return std::nullopt;
    // Read through the opened folder, so a folder swapped for a link since the check cannot hand
    // over a file from elsewhere as the project's.
    auto opened = LX_TRY(open_project_file(root, relative, false));
    return plain_text_document(LX_TRY(read_at(opened.folder.get(), opened.name, PLAIN_TEXT_LIMIT)));
}

Result<std::optional<Document>> read_plain_text(Workspace &workspace, std::string_view window,
                                                std::string_view path,
                                                const std::optional<std::string> &root) {
    if (!editor_text_enabled(fs::path(std::string(path))))
        return fail("Plain-text fallback is disabled in this build");
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(selected_for(project.root(), root));
    return read_plain_text_document(selected, path);
}

} // namespace project
