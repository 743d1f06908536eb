#pragma once
// The link index: which project e-mail source is linked to which remote template or draft, one
// file per connection profile inside the project (".lanternix/sync/<owner>.json"), and the three
// commands that list links, record one, and bracket a sync with a checkpoint commit. The three
// commands run one at a time under STORE, taken after the connection profile is resolved and held
// until the answer, so a recording's read-modify-write of the index never interleaves with another.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace provider_sync {

namespace fs = std::filesystem;
using support::Json;

inline constexpr std::size_t LINK_LIMIT = 2000;
inline constexpr std::uint64_t INDEX_LIMIT = 8'388'608;

struct Link {
    std::string connection;
    std::string provider;
    std::string adapter; // "template" or "draft"
    std::string path;
    std::optional<std::string> remote;
    std::optional<std::string> destination;
    std::optional<std::string> record;
    std::optional<std::string> kind;
    std::optional<std::string> editor_type; // left out of the file when none
    std::string name;
    std::string subject;
    std::optional<std::string> synced_commit;
    std::optional<std::string> fingerprint;
    bool pending = false;
    bool operator==(const Link &) const = default;
};
// Every key in declared order, absent optional values as null, except `editor_type`.
void to_json(Json &out, const Link &link);

struct Index {
    std::uint8_t version = 1;
    std::optional<std::string> owner;
    std::vector<Link> links;
};

// What provider_sync_remember records, as the interface sends it.
struct Association {
    std::string connection;
    std::string adapter;
    std::string path;
    std::string remote;
    std::string revision;
    std::optional<std::string> destination;
    std::optional<std::string> record;
    std::optional<std::string> kind;
    std::optional<std::string> editor_type;
    std::string name;
    std::string subject;
    std::optional<std::string> fingerprint;
};

// Account id -> account object {id, provider, kind, ...}.
using Accounts = std::map<std::string, Json, std::less<>>;

// Serialises the three sync commands of every window. Holds no data.
support::Guarded<bool> &STORE();

// ".lanternix/sync/<owner>.json", "local" for a profile without an id.
std::string index_path(const std::optional<std::string> &owner);
// The profile's index; an empty one when the file or its folder does not exist (nothing is
// written). Any other failure to read it, a file that does not parse (duplicate keys included), a
// version other than 1, another owner or more than 2000 links: "storage_unavailable".
Result<Index> load_index(const fs::path &root, const std::optional<std::string> &owner);
// The index parsed from the file's bytes, with the same checks as load_index.
Result<Index> parse_index(std::string_view text, const std::optional<std::string> &owner);
// Pretty JSON (two-space indent) with one final line feed.
Result<std::string> index_text(const Index &index);
// A source that may be linked: no ".git" or ".lanternix" segment, a file name that does not begin
// with "." and an enabled e-mail format (.html, .htm, .mjml, .txt); "invalid_source".
Result<fs::path> source_path(const fs::path &root, std::string_view path);
// The window's project when it is `root`: "Open a project first", "The active project changed".
Result<fs::path> root_for(project::Workspace &workspace, std::string_view window, std::string_view root);
// The template connections and draft accounts of the profile's folder; a later id wins.
Result<Accounts> accounts(const fs::path &folder);
bool owned(const Json &link, const Accounts &accounts);
// May the account do "push" or "fetch": "account_missing", "operation_disabled", the registry's.
Status allowed(const Json &account, std::string_view operation);
// The sync feature keys, and the operation's when given: "operation_disabled".
Status require(const std::optional<std::string_view> &operation);
// One link per (connection, path), the later winning; a later draft link of the same remote keeps
// the earlier one's fingerprint, name and subject where its own are missing, null or empty.
std::vector<Json> unique_links(const std::vector<Json> &links);
// The Klaviyo editor type when it is 1 to 64 of "A"-"Z", "0"-"9", "_"; none otherwise.
std::optional<std::string> template_editor_type(std::string_view provider,
                                                const std::optional<std::string> &value);

// Commands.
Result<std::vector<Json>> provider_sync_links(project::Workspace &workspace, std::string_view window,
                                              std::string_view root);
// {link, commit}.
Result<Json> provider_sync_remember(project::Workspace &workspace, std::string_view window,
                                    std::string_view root, std::string_view operation,
                                    const Association &association, std::optional<bool> commit);
// {commit, document}.
Result<Json> provider_sync_checkpoint(project::Workspace &workspace, std::string_view window,
                                      std::string_view root, std::string_view connection,
                                      std::string_view path, std::string_view revision,
                                      std::string_view operation, const std::optional<std::string> &content,
                                      std::optional<bool> commit);

} // namespace provider_sync
