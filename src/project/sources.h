#pragma once
// The editor's source commands on a window's project: read, save (also the plain-text form)
// and create, each under the workspace lock after the root check and the path rules.
#include <optional>
#include <string>
#include <string_view>

#include "project/project.h"
#include "support/result.h"

namespace project {

Result<Document> read_source(Workspace &workspace, std::string_view window, std::string_view path,
                             const std::optional<std::string> &root);

// Replaces an existing file whose digest still equals `revision`. With `plain_text` the file is
// one the editor shows through the plain-text fallback instead of an editable source.
Result<Document> save_source(Workspace &workspace, std::string_view window, std::string_view path,
                             std::string_view content, std::string_view revision,
                             const std::optional<std::string> &root, std::optional<bool> plain_text);

// Creates a new editable source (never replaces one); missing folders on the way are made.
Result<Document> create_source(Workspace &workspace, std::string_view window, std::string_view path,
                               std::string_view content, const std::optional<std::string> &root);

} // namespace project
