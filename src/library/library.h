#pragma once
// The beehiiv library of a project: post templates and draft posts mirrored as HTML sources, each
// with a record under ".lanternix/beehiiv/" that says which account, publication and remote object
// it belongs to, what the remote looked like when last synchronised, and whether a push is open.
// Records move with the project's history; every change of them is a journaled commit or a checked
// file write. This header holds the records, the request, the gates and the `beehiiv_library`
// command; the push plans are in library/push.h.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git.h"
#include "drafts/drafts.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace provider_drafts {
class Api;
}

namespace provider_drafts::library {

namespace fs = std::filesystem;

// ---- Kinds and typed ids

enum class Kind : std::uint8_t { Template, Draft };
std::string_view kind_name(Kind kind);       // "template", "draft"
std::string_view collection_word(Kind kind); // "templates", "drafts"
std::string_view kind_prefix(Kind kind);     // "post_template_", "post_"
std::optional<Kind> kind_from(std::string_view name);

// `text` is `prefix` (exact) followed by a UUID in a standard form: else "invalid_identifier".
Status typed_id(std::string_view text, std::string_view prefix);
// typed_id with the prefix of the kind's remote objects.
Status kind_id(Kind kind, std::string_view text);
// "/v2/publications/<publication>/posts" or ".../post_templates"; "invalid_identifier".
Result<std::string> collection(Kind kind, std::string_view publication);

// ---- Records

struct Version {
    std::string remote;
    std::optional<std::string> source_commit;
    bool operator==(const Version &) const = default;
};

struct Record {
    std::uint8_t version = 1;
    std::string id;         // lower-case hyphenated UUID; also the file name
    std::string connection; // lower-case hyphenated UUID of the draft account
    std::string publication;
    Kind kind = Kind::Draft;
    std::string path;
    bool local_source = false;
    std::string name;
    std::string subject;
    std::optional<std::string> remote;
    std::optional<std::string> fingerprint;
    support::Json details;
    std::optional<std::string> template_id; // "template" in the file
    std::optional<std::string> synced_blob;
    bool synced_file = false;
    std::vector<Version> versions;
    std::optional<std::string> pending;
    bool operator==(const Record &) const = default;
};
// Members in declaration order, `details` sorted at every depth, `synced_file` only when true.
void to_json(support::Json &out, const Record &record);
// Unknown keys ignored; a missing or mistyped member, a repeated key or an unknown kind is
// "storage_unavailable".
Result<Record> record_from_json(const support::Json &value);
Result<Record> record_from_text(std::string_view text);
// The record file text: two-space pretty JSON, UTF-8 unescaped, no final line feed.
Result<std::string> record_text(const Record &record);

inline constexpr std::string_view FOLDER = ".lanternix/beehiiv";
inline constexpr std::size_t ENTRY_LIMIT = 4096;
inline constexpr std::size_t RECORD_LIMIT = 1000;

std::string record_path(std::string_view id);   // ".lanternix/beehiiv/<id>.json"
std::string rendered_path(std::string_view id); // ".lanternix/beehiiv/<id>.rendered.html"
std::string snapshot_path(std::string_view id); // ".lanternix/beehiiv/<id>.source.html"

Status validate(const Record &record);
// Every record of the project in listing order: "library_full", "storage_unavailable", or the
// error of one record (one bad record fails the whole listing).
Result<std::vector<Record>> records(const fs::path &root);
// "library_full" when adding `records_added` records in `entries_added` new files of the record
// folder would take it past what the listing reads (RECORD_LIMIT records, ENTRY_LIMIT entries): a
// write that would leave the library unlistable is refused before it writes anything.
Status room_for(const fs::path &root, std::size_t records_added, std::size_t entries_added);
Result<Record> read_record(const fs::path &root, std::string_view id);
Result<std::optional<Record>> linked_record(const fs::path &root, std::string_view connection,
                                            std::string_view publication, Kind kind, std::string_view remote);
// The source text as last synchronised with beehiiv; none when it cannot be found. Never fails.
std::optional<std::string> synced_source(const fs::path &root, const Record &record);
// One link per record whose account (id -> account object) is a beehiiv account.
Result<std::vector<support::Json>>
sync_links(const fs::path &root, const std::map<std::string, support::Json, std::less<>> &accounts);

// ---- Repository and commits

// The project's repository ready for a commit: created when there is none and "git.initialize" is
// on ("git_required" otherwise), an unfinished import finished or rolled back.
Result<git::Repository> repository(const fs::path &root);
// The repository opened at the root only: "invalid_source" (linked ".git"), "git_required",
// "wrong_workspace" (its working tree is elsewhere).
Result<git::Repository> read_repository(const fs::path &root);
// A journaled commit of 1 to 24 edits under the repository's identity ("Lanternix" without one).
Result<std::string> commit(const fs::path &root, std::string_view message,
                           const std::vector<git::Edit> &edits);
// An edit of a project file expecting the revision it has now (none when absent).
Result<git::Edit> edit(const fs::path &root, std::string_view path, std::string content);
Result<git::Edit> record_edit(const fs::path &root, const Record &record);

// ---- The request

enum class ActionKind : std::uint8_t {
    preview,
    link_source,
    list,
    records,
    import,
    create_draft,
    source,
    prepare,
    push,
    recover,
    history,
    revision,
    restore,
    read_remote,
    reconcile
};

// One request of `beehiiv_library`; the members a kind does not have keep their defaults.
struct Action {
    ActionKind kind = ActionKind::records;
    std::string connection;
    std::string publication;
    Kind resource = Kind::Draft;
    std::optional<std::string> remote;
    std::optional<std::string> reviewed;
    bool capture = false;
    std::string path;
    std::string name;
    std::string subject;
    std::optional<bool> commit; // the history wish of link_source, import, prepare, reconcile
    std::string commit_id;      // the commit of revision and restore
    std::uint32_t page = 0;
    std::string id;
    std::string template_id;
    std::string plan;
    Content content;
    std::string revision;
    std::uint64_t offset = 0;
    bool replace = false;
    bool resolve_conflict = false;
};
// The object form tagged by "kind"; the error names the problem and the member.
Result<Action> read_action(const support::Json &value);

// ---- Gates and remote entries

// The registry's "read" of beehiiv, then "integrations.providers.beehiiv.library." + suffix.
Status require(std::string_view suffix);
Status validate_entry(const Action &action);
// At most 300 bytes, not blank, no NUL, LF or CR: else "invalid_metadata".
Status valid_name(std::string_view text);
std::string slug(std::string_view text);
std::string title(const support::Json &object);
std::string subject(const support::Json &object);
support::Json details(const support::Json &object);
std::string fingerprint(const support::Json &object);
Result<std::string> html(const support::Json &object);
Status editable(bool is_draft, const support::Json &object);

// ---- Remote access through a draft client (beehiiv)

namespace access {
// The "data" object of one post or post template, read with its e-mail HTML.
Result<support::Json> get(const Api &api, std::string_view publication, Kind kind, std::string_view remote);
Result<support::Json> create(const Api &api, std::string_view publication, Kind kind,
                             const support::Json &body);
Status update(const Api &api, std::string_view publication, std::string_view remote,
              const support::Json &body);
Status authorize(const Api &api, std::string_view publication);
} // namespace access

// The beehiiv client of an account: "account_missing" for an account of another provider.
Result<Api> api(const fs::path &drafts, std::string_view account);

// ---- The command

// Called by run() at the points where the window's project or the profile may have changed.
using Guard = std::function<Status()>;

Result<support::Json> run(const Guard &guard, const fs::path &root, const fs::path &drafts,
                          const Action &action);

Result<support::Json> beehiiv_library(std::string_view window, project::Workspace &workspace,
                                      std::string_view root, const Action &action);

} // namespace provider_drafts::library
