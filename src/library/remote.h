#pragma once
// What comes into the library from beehiiv and from the project's history: importing remote
// entries, comparing and reconciling remote changes, linking existing files, walking and restoring a
// source's history, drafts made from templates, and the preview of a fetched entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "git/fetch_history.h"
#include "library/library.h"
#include "library/push.h"

namespace provider_drafts::library {

// ---- Import and reconcile

// Records the record file and its source (and, without git, the rendered file) under one message.
Result<std::optional<std::string>> checkpoint_fetch(const fs::path &root, const Record &record,
                                                    std::string_view source, std::string_view message,
                                                    fetch_history::Mode mode);
// A remote entry no record links yet becomes a record with its source; a record that already links
// it with the same fingerprint is answered unchanged, without a commit.
Result<std::pair<Record, std::optional<std::string>>>
import_with_history(const fs::path &root, std::string_view connection, std::string_view publication,
                    Kind kind, const support::Json &object, fetch_history::Mode mode);
// How the local copy of a linked record and the fetched remote object differ. Writes nothing.
Result<support::Json> incoming(const fs::path &root, const Record &record, const support::Json &object);
// Takes the reviewed remote revision in, replacing the local source or keeping it; uncommitted local
// work is secured in a commit of its own first.
Result<std::optional<std::string>> reconcile_with_history(const fs::path &root, std::string_view id,
                                                          const support::Json &object,
                                                          std::string_view reviewed,
                                                          std::string_view revision, bool replace,
                                                          bool resolve_conflict, fetch_history::Mode mode);
// A new record for an existing project file, linked to the remote object when there is one.
Result<Record> link_source_remote(const fs::path &root, std::string_view connection,
                                  std::string_view publication, Kind kind, std::string_view path,
                                  std::string_view name, std::string_view subject,
                                  const support::Json *object, PushHistory history);

// ---- History of a record's source

inline constexpr std::uint64_t HISTORY_WALK_LIMIT = 10000;
inline constexpr std::size_t HISTORY_PAGE = 20;

// The commits that changed the record's source, newest first: {"entries", "more"}.
Result<support::Json> history(const fs::path &root, const Record &record, std::uint64_t offset);
// The source text at HEAD or one of its ancestors.
Result<std::string> revision(const fs::path &root, const Record &record, std::string_view commit);
// Writes the source as it was at `commit` back in a new commit; HEAD's id when nothing changes.
Result<std::string> restore(const fs::path &root, std::string_view id, std::string_view commit);

// ---- Drafts from templates and previews

Result<Record> create_draft(const fs::path &root, std::string_view template_id, std::string_view name,
                            std::string_view subject);
// {"remote", "name", "subject", "html", "fingerprint"} of a fetched entry still as reviewed.
Result<support::Json> preview_value(Kind kind, std::string_view remote, const support::Json &object,
                                    const std::optional<std::string> &reviewed);

} // namespace provider_drafts::library

namespace provider_drafts::library {
// The command's flows for previews, linking, imports, remote reads, reconciles, drafts from
// templates and history, after run's common part; `mode` is the fetch history of import and
// reconcile.
Result<support::Json> incoming_kinds(const Guard &guard, const fs::path &root, const fs::path &drafts,
                                     const Action &action, std::optional<fetch_history::Mode> mode);
} // namespace provider_drafts::library
