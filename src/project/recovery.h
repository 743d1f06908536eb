#pragma once
// Recovery of unsaved source text: a copy of an open file's buffer kept in the application data
// folder ("recovery/<digest of root NUL path>"), so that it outlives a crash or a restart.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "project/project.h"
#include "support/result.h"

namespace project {

// The largest unsaved text kept.
inline constexpr std::uint64_t RECOVERY_CONTENT_LIMIT = SOURCE_LIMIT;

// The read cap of a recovery file. JSON writes a control character as "\u00XX", six bytes for
// one, so a retained text may grow sixfold on disk; the cap admits that, plus room for the keys
// and the revision. `retain_source` refuses anything whose file would not fit, so whatever it
// keeps, `recover_source` gives back.
inline constexpr std::uint64_t RECOVERY_FILE_LIMIT = 6 * RECOVERY_CONTENT_LIMIT + 65'536;

// The recovery file of a project file: the folder "recovery" of `data_folder` joined with the
// digest of the root as text, one NUL and the relative path as sent. The path must pass the
// project's path rules; the file itself need not exist. `data_folder` carries the error of a
// shell that cannot name the application data folder.
Result<std::filesystem::path> recovery_path(const Result<std::filesystem::path> &data_folder,
                                            const std::filesystem::path &root, std::string_view relative);

// Keeps `document` as the path's recovery, or removes the recovery when there is none.
Status retain_source(Workspace &workspace, const Result<std::filesystem::path> &data_folder,
                     std::string_view window, std::string_view path, const std::optional<Document> &document,
                     const std::optional<std::string> &root);

// The path's recovery, or none when nothing was kept.
Result<std::optional<Document>> recover_source(Workspace &workspace,
                                               const Result<std::filesystem::path> &data_folder,
                                               std::string_view window, std::string_view path,
                                               const std::optional<std::string> &root);

} // namespace project
