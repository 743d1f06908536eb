#pragma once
// The plain-text fallback: text files that are not editable sources (dotfiles, programming
// languages) which the editor may still show and save when they really are plain text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "project/project.h"
#include "support/result.h"

namespace project {

inline constexpr std::uint64_t PLAIN_TEXT_LIMIT = SOURCE_LIMIT;

// Whether the editor may show the file as text when it is not an editable source.
bool editor_text_enabled(const std::filesystem::path &path);

// Whether the fallback reads the file at all; decided from the name, no file is opened.
bool plain_text_candidate(const std::filesystem::path &path);

// The file rules' answers for a directory entry's name (no "/", never "." or ".."), the extension
// found once: the file tree and the search classify every name of a walk.
struct NameRules {
    bool dotfile = false;   // is_dotfile
    bool permitted = false; // permitted_text
    bool svg = false;       // the extension is "svg"
    bool raster = false;    // raster_type recognises it
    bool candidate = false; // plain_text_candidate
};
NameRules name_rules(std::string_view name);

// The file as a document, or none when it is not a candidate, not UTF-8, or holds control
// characters; read errors ("File does not exist", "File exceeds the size limit") pass on.
Result<std::optional<Document>> read_plain_text_file(const std::filesystem::path &path);

// Bytes already read as such a document: none when not UTF-8 or holding control characters.
std::optional<Document> plain_text_document(std::string bytes);

// The same for a project-relative path, after the project's path rules.
Result<std::optional<Document>> read_plain_text_document(const std::filesystem::path &root,
                                                         std::string_view relative);

// The command: rule, lock, root check, path rules, then the read under the lock.
Result<std::optional<Document>> read_plain_text(Workspace &workspace, std::string_view window,
                                                std::string_view path,
                                                const std::optional<std::string> &root);

} // namespace project
