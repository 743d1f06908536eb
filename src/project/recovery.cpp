/*
 * Stores, deletes and reads back the recovery copy of one project file. retain_source and
 * recover_source both lock the window's project, settle the root and go through recovery_path, so
 * the same root and path lead both to the same file.
 */
#include "project/recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "support/json.h"
#include "support/utf8.h"

namespace project {

namespace fs = std::filesystem;

namespace {

// Follows links and treats every failure of stat as absence, so a dangling link counts as nothing
// kept.
bool has_metadata(const fs::path &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

Result<fs::path> recovery_path(const Result<fs::path> &data_folder, const fs::path &root,
                               std::string_view relative) {
    // Called for its check alone, and first, so a refused path is reported even when the data
    // folder is unavailable too.
    LX_TRY(resolve(root, relative));
    std::string key = support::lossy_utf8(root.native());
    // Keeps root and path apart: "/a" with "bc" and "/ab" with "c" would otherwise both give
    // "/abc".
    key.push_back('\0');
    key.append(relative);
    if (!data_folder)
        return fail(data_folder.error());
    return *data_folder / "recovery" / digest(key);
}

Status retain_source(Workspace &workspace, const Result<fs::path> &data_folder, std::string_view window,
                     std::string_view path, const std::optional<Document> &document,
                     const std::optional<std::string> &root) {
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(selected_for(project.root(), root));
    auto file = LX_TRY(recovery_path(data_folder, selected, path));
    if (document) {
        // Checked before the JSON is built, so an oversized text is not serialized first.
        if (document->content.size() > RECOVERY_CONTENT_LIMIT)
            return fail("Recovery exceeds the size limit");
        auto bytes = support::dump(support::Json(*document));
        // Only an outsized revision can push the file past the read cap now; refusing it keeps
        // the promise that a retained text can always be recovered.
        if (bytes.size() > RECOVERY_FILE_LIMIT)
            return fail("Recovery exceeds the size limit");
        return atomic_write(file, bytes, true);
    }
    // Removing a recovery that does not exist succeeds, so the call can be repeated.
    if (!has_metadata(file))
        return {};
    std::error_code error;
    // remove also returns false, without an error, when the file vanished after the look above;
    // that counts as success.
    if (!fs::remove(file, error) && error)
        return fail(error.message());
    return {};
}

Result<std::optional<Document>> recover_source(Workspace &workspace, const Result<fs::path> &data_folder,
                                               std::string_view window, std::string_view path,
                                               const std::optional<std::string> &root) {
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(selected_for(project.root(), root));
    auto file = LX_TRY(recovery_path(data_folder, selected, path));
    if (!has_metadata(file))
        return std::nullopt;
    auto bytes = LX_TRY(bounded_read(file, RECOVERY_FILE_LIMIT));
    // A file holding JSON null reads as nothing kept, while malformed JSON or a repeated key is an
    // error.
    auto value = LX_TRY(support::parse_json(bytes, {.refuse_duplicate_keys = true}));
    if (value.is_null())
        return std::nullopt;
    return document_from_json(value);
}

} // namespace project
