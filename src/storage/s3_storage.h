#pragma once
// S3 project storage: saved connections per connection profile (settings in a file, the secret
// in the keyring), an index per project of links between project items and object keys, and
// reviewed push, fetch and delete plans that run exactly as reviewed.
//
// Lock order: STORE first, then the project lock of project::Workspace; the project lock is never
// held while STORE is taken, and neither is held across a network request. The mutex of Plans
// covers map operations only.
//
// Everything here blocks on files, the keyring or the network: run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/connection_profiles.h"
#include "storage/s3_client.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}
namespace runtime {
class Clock;
}
namespace shell {
class App;
}

namespace s3_storage {

namespace fs = std::filesystem;
using support::Json;

enum class Operation { push, fetch, delete_ };
enum class Kind { file, folder };
std::string_view name(Operation operation);
std::string_view name(Kind kind);
// The gate of an operation: "push", "fetch" or "deleteRemote".
std::string_view operation_gate(Operation operation);

inline constexpr std::size_t CONNECTION_LIMIT = 50;
inline constexpr std::size_t LINK_LIMIT = 2000;
inline constexpr std::uint64_t CONNECTIONS_READ_LIMIT = 1'048'576;
inline constexpr std::uint64_t INDEX_READ_LIMIT = 16'777'216;
inline constexpr std::uint64_t FILE_LIMIT = 67'108'864;
inline constexpr std::uint64_t PLAN_BYTES_LIMIT = 134'217'728;
inline constexpr std::size_t PLAN_ENTRY_LIMIT = 1000;
// The folder listing of a fetch plan follows at most LIST_PAGE_LIMIT pages, LIST_EMPTY_LIMIT empty
// pages in a row, and for at most LIST_TIME_LIMIT: a service that keeps answering "more" without
// progress is not followed for ever.
inline constexpr std::size_t LIST_PAGE_LIMIT = 1000;
inline constexpr std::size_t LIST_EMPTY_LIMIT = 100;
inline constexpr std::chrono::seconds LIST_TIME_LIMIT{300};

// One remote object transferred under a link.
struct Copy {
    std::string path;
    std::string key;
    std::string etag;
    std::uint64_t size = 0;
    bool directory = false;
    bool operator==(const Copy &) const = default;
};

// A linked project file or folder ("" is the project root).
struct Link {
    std::string path;
    Kind kind = Kind::file;
    std::string connection;
    std::string bucket;
    std::string key;
    std::vector<Copy> objects;
    bool operator==(const Link &) const = default;
};

// One step of a plan. `content` (push only) is never serialised.
struct Entry {
    std::string path;
    std::string key;
    bool directory = false;
    std::uint64_t size = 0;
    std::optional<std::string> local;
    std::optional<std::string> remote;
    std::optional<std::string> content;
};

struct Review {
    std::string id;
    std::string root;
    Operation operation = Operation::push;
    std::string path;
    Kind kind = Kind::file;
    std::string connection;
    std::string bucket;
    std::string key;
    std::vector<Entry> files;
};

struct Index {
    std::uint8_t version = 1;
    std::string owner;
    std::string root;
    std::vector<Link> links;
};

// Stored forms: members in declaration order.
Json to_json(const Copy &copy);
Json to_json(const Link &link);
Json to_json(const Entry &entry);
Json to_json(const Review &review);

// Replies: the same members, sorted by name at every depth; "s3_storage" when it cannot be built.
Result<Json> to_value(std::vector<s3_client::Config> configs);
Result<Json> to_value(std::vector<Link> links);
Result<Json> to_value(s3_client::Config config);
Result<Json> to_value(const Review &review);
Result<Json> to_value(s3_client::Page page);

// The process-wide lock of every read-modify-write of the connections file and of index files.
// A holder that left by an exception poisons it: later takers answer "s3_storage".
struct StoreLock {};
extern support::Guarded<StoreLock> &STORE;
Result<support::Guarded<StoreLock>::Lock> take_store();

// The keyring service of saved connections' credentials.
std::string keychain_service();
// Removes the credentials that the journal of `data` (the application data folder) notes and no
// saved connection names: an item of profile P whose connection the connections file in
// `data`/profiles/P does not list (a connect killed between its keychain write and its record
// leaves one that nothing else reaches). An item no note of this folder names (another data
// folder's, one older than the journal) stays, and so does every item while a profile's folder or
// file cannot be read. Blocks on the keychain: never on the main thread.
void remove_orphan_secrets(const fs::path &data);

// --- files ---

// The text of an index file of project `root` and of a connections file, owned by the connection
// profile `owner`; "s3_storage" for any fault, or when the file names another owner or root.
Result<Index> index_from_text(std::string_view bytes, std::string_view owner, std::string_view root);
Result<std::string> index_text(const Index &index);
Result<std::vector<s3_client::Config>> connections_from_text(std::string_view bytes, std::string_view owner);
Result<std::string> connections_text(std::string_view owner, const std::vector<s3_client::Config> &list);

fs::path index_file(const fs::path &folder, const fs::path &root);
Result<Index> read_index(const fs::path &folder, const connection_profiles::Scope &scope,
                         const fs::path &root);
Status persist_index(const fs::path &folder, const fs::path &root, const Index &index);
Result<std::vector<s3_client::Config>> connections(const fs::path &folder,
                                                   const connection_profiles::Scope &scope);
Status persist_connections(const fs::path &folder, const connection_profiles::Scope &scope,
                           std::vector<s3_client::Config> list);
Result<s3_client::Config> owned_config(const fs::path &folder, const connection_profiles::Scope &scope,
                                       std::string_view id);

// The feature gate: the base keys, the gate's keys, the provider's adapter key; "s3_disabled".
Status require(std::optional<std::string_view> gate, std::optional<std::string_view> provider);

// The window's project root when `root` names it; "s3_project_changed" otherwise.
Result<fs::path> root_for(project::Workspace &workspace, std::string_view label, std::string_view root);

// --- sessions ---

using Validity = std::function<Status()>;

class Session {
public:
    std::string label;
    fs::path folder;
    s3_client::Config config;
    s3_client::Credentials credentials;
    connection_profiles::Scope scope;
    std::optional<fs::path> root;
    s3_client::Client client;
    project::Workspace *workspace;
    Validity validity;

    Status check() const;
    // Runs `operation` with the window's project root under the project lock.
    Status project(const std::function<Status(const fs::path &)> &operation) const;
    template <class T>
    Result<T> project_value(const std::function<Result<T>(const fs::path &)> &operation) const {
        std::optional<Result<T>> out;
        auto status = project([&](const fs::path &root) -> Status {
            out = operation(root);
            return {};
        });
        if (!status)
            return fail(status.error());
        return std::move(*out);
    }
    Result<Index> index() const;
    // Takes STORE itself.
    Status record(const Review &review, const Copy &copy) const;
    Result<std::optional<s3_client::Object>> head(const std::string &bucket, std::string_view key) const;
    Result<s3_client::Page> list(const std::optional<std::string> &bucket, std::string_view prefix,
                                 const std::optional<std::string> &cursor, bool delimiter) const;

    // Project operations (through project()).
    Status check_target(std::string_view path, Kind kind) const;
    Result<std::vector<Entry>> scan_push(std::string_view path, Kind kind, std::string_view key) const;
    Result<std::optional<std::string>> local_state(std::string_view path, bool folder,
                                                   std::set<std::string> &seen) const;
    Status verify_local(const Entry &entry) const;
    Status write_local(const Entry &entry, std::string_view bytes) const;
    Status forget_key(const Review &review, const Entry &entry) const;
    Status unlink_path(const Review &review) const;
};

Result<Session> session(std::string_view label, project::Workspace &workspace,
                        const connection_profiles::Scope &scope, const std::optional<std::string> &root,
                        std::string_view connection);

// --- paths and keys ---

Status valid_relative(std::string_view path);
Result<fs::path> local_path(const fs::path &root, std::string_view path);
Result<std::string> remote_key(std::string_view key, bool folder);
bool under(std::string_view path, std::string_view prefix);
Result<std::string> download_path(std::string_view link_path, std::string_view link_key, bool folder,
                                  std::string_view object_key);
std::string_view content_type(std::string_view path);
// The digest of the project file at `path`, reached beneath the held root `root`.
Result<std::optional<std::string>> digest_file(const fs::path &root, std::string_view path);
std::optional<Link> find_link(const std::vector<Link> &links, std::string_view path, Kind kind);
void unlink_records(std::vector<Link> &links, std::string_view path, Kind kind);
// A character below U+0020 or from U+007F to U+009F.
bool control_character(std::string_view text);
// A bidirectional formatting character (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), which makes a name read other than it is.
bool bidi_control(std::string_view text);

// --- actions ---

struct Transfer {
    Operation operation = Operation::push;
    std::string path;
    Kind kind = Kind::file;
    std::string connection;
    std::string bucket;
    std::string key;
};

struct Item {
    std::string root;
    std::string path;
    Kind item = Kind::file;
};

namespace action {
struct Accounts {};
struct Connect {
    s3_client::Config config;
    s3_client::Credentials credentials;
};
struct Disconnect {
    std::string connection;
};
struct Buckets {
    std::string connection;
    std::optional<std::string> cursor;
};
struct Objects {
    std::string connection, bucket, prefix;
    std::optional<std::string> cursor;
};
struct Links {
    std::string root;
};
struct Inspect : Item {};
struct Url : Item {};
struct Prepare {
    std::string root;
    Transfer request;
};
struct Execute {
    std::string plan;
};
struct Cancel {
    std::string plan;
};
struct Unlink : Item {};
} // namespace action

using Action = std::variant<action::Accounts, action::Connect, action::Disconnect, action::Buckets,
                            action::Objects, action::Links, action::Inspect, action::Url, action::Prepare,
                            action::Execute, action::Cancel, action::Unlink>;

// Reads the `action` argument; the error is the reader's message (without the argument prefix).
Result<Action> read_action(const Json &value);

// --- plans ---

struct Plan {
    Review review;
    std::string label;
    connection_profiles::Scope scope;
    std::chrono::steady_clock::time_point stored;
};

inline constexpr std::size_t PLAN_LIMIT = 4;
inline constexpr std::chrono::seconds PLAN_LIFETIME{600};

// Prepared plans: at most one per window and PLAN_LIMIT in all, each for PLAN_LIFETIME.
class Plans {
public:
    Plans();
    explicit Plans(const runtime::Clock &clock);

    // Removes every plan of the window (a destroyed window's).
    void forget(std::string_view label);
    std::size_t size();

    // Purges aged plans and the window's plans, then stores the plan: "s3_limit" when full.
    Status store(Plan plan);
    // The window's plan under the current scope, removed from the map: "s3_plan_expired".
    Result<Plan> take(std::string_view id, std::string_view label, const connection_profiles::Scope &scope);
    Status cancel(std::string_view id, std::string_view label, const connection_profiles::Scope &scope);

    support::Guarded<std::map<std::string, Plan, std::less<>>> map;
    const runtime::Clock &clock;
};

Result<Json> prepare(std::string_view label, project::Workspace &workspace, Plans &plans,
                     const connection_profiles::Scope &scope, const std::string &root,
                     const Transfer &request);
Result<Json> execute(shell::App &app, std::string_view label, project::Workspace &workspace, Plans &plans,
                     const connection_profiles::Scope &scope, std::string_view id);

// --- the command ---

Result<Json> remote_copy(std::string_view label, project::Workspace &workspace,
                         const connection_profiles::Scope &scope, const fs::path &folder, const Item &item,
                         bool url);
Result<Json> s3_storage(shell::App &app, std::string_view label, project::Workspace &workspace, Action action,
                        Plans &plans);

} // namespace s3_storage
