// The storage records, the connections and index files of a connection profile, the feature
// gate and the construction of sessions.
#include <algorithm>
#include <array>

#include "context/build_info.h"
#include "context/configuration.h"
#include "platform/keychain.h"
#include "project/project.h"
#include "providers/secret_journal.h"
#include "storage/s3_storage.h"
#include "support/digest.h"
#include "support/utf8.h"

namespace s3_storage {

// Never destroyed: the start's sweep, on the blocking pool, may still hold it at exit.
support::Guarded<StoreLock> &STORE = *new support::Guarded<StoreLock>;

namespace {

constexpr std::string_view CONNECTIONS_FILE = "s3-connections.json";
constexpr std::string_view PROJECTS_FOLDER = "s3-projects";
constexpr std::string_view PROFILE_REQUIRED = "lanternix_profile_required";
constexpr std::string_view STORAGE = "s3_storage";
// Every one of these must be enabled before any storage feature works; both require and
// owned_config test them all.
constexpr std::array<std::string_view, 4> BASE_KEYS = {
    "integrations.enabled", "integrations.connectionProfiles", "integrations.s3.enabled",
    "integrations.s3.adapters.enabled"};

// Whether the file is there to be read. A file whose metadata cannot be read for another reason
// (a folder that cannot be searched) is an error, never taken for a missing one: what is written
// next would drop its records.
Result<bool> metadata_readable(const fs::path &path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // Tested before the error code, because a missing file can set that code as well and would
    // then be reported as a failure.
    if (status.type() == fs::file_type::not_found)
        return false;
    if (ec)
        return fail(ec.message());
    return true;
}

// The to_value functions all end here: keys are sorted, and an exception thrown on the way becomes
// an ordinary error instead of leaving the module.
Result<Json> reply(const Json &value) {
    try {
        return support::sort_keys(value);
    } catch (const std::exception &) {
        return fail(std::string(STORAGE));
    }
}

} // namespace

std::string_view name(Operation operation) {
    switch (operation) {
    case Operation::push:
        return "push";
    case Operation::fetch:
        return "fetch";
    case Operation::delete_:
        return "delete";
    }
    // Reached only by a value outside the enumeration.
    return "push";
}
// These names must match the rows in require. Only deletion differs: its gate is "deleteRemote",
// while the review shows "delete".
std::string_view operation_gate(Operation operation) {
    return operation == Operation::delete_ ? "deleteRemote" : name(operation);
}

// An absent local or remote state is written as null, so the reader always finds both keys. The
// entry's content is not part of the output.
Json to_json(const Entry &entry) {
    Json out = Json::object();
    out["path"] = entry.path;
    out["key"] = entry.key;
    out["directory"] = entry.directory;
    out["size"] = entry.size;
    out["local"] = entry.local ? Json(*entry.local) : Json(nullptr);
    out["remote"] = entry.remote ? Json(*entry.remote) : Json(nullptr);
    return out;
}
Json to_json(const Review &review) {
    Json out = Json::object();
    out["id"] = review.id;
    out["root"] = review.root;
    out["operation"] = name(review.operation);
    out["path"] = review.path;
    out["kind"] = name(review.kind);
    out["connection"] = review.connection;
    out["bucket"] = review.bucket;
    out["key"] = review.key;
    Json files = Json::array();
    // Files keep the order of the plan, which is also the order in which execute works through
    // them.
    for (const auto &e : review.files)
        files.push_back(to_json(e));
    out["files"] = std::move(files);
    return out;
}

Result<Json> to_value(std::vector<s3_client::Config> configs) {
    Json out = Json::array();
    for (const auto &c : configs)
        out.push_back(c.to_json());
    return reply(out);
}
Result<Json> to_value(std::vector<Link> links) {
    Json out = Json::array();
    for (const auto &l : links)
        out.push_back(to_json(l));
    return reply(out);
}
Result<Json> to_value(s3_client::Config config) {
    return reply(config.to_json());
}
Result<Json> to_value(const Review &review) {
    return reply(to_json(review));
}
Result<Json> to_value(s3_client::Page page) {
    return reply(page.to_json());
}

// The caller owns the returned lock and must keep it in a variable for as long as it works on the
// records; it is released when that variable goes out of scope.
Result<support::Guarded<StoreLock>::Lock> take_store() {
    auto lock = STORE.lock();
    if (!lock)
        return fail(std::string(STORAGE));
    return std::move(*lock);
}

// Sessions read credentials under this name and the sweep looks for orphans under it, so both must
// take it from here.
std::string keychain_service() {
    return std::string(context::IDENTIFIER) + ".s3";
}

void remove_orphan_secrets(const fs::path &data) {
    // Taken as connect takes it across its note, its keychain write and its record.
    auto store = take_store();
    // Without the lock the sweep is skipped, since it could otherwise judge a connection that is
    // still being recorded.
    if (!store)
        return;
    // The callback answers whether an account is still in use: true keeps its secret.
    providers::secret_journal::sweep(data, keychain_service(), [&](std::string_view account) -> Result<bool> {
        // "profile:<id>:<connection>", as Scope::key makes it; a note of ours names nothing else, and
        // an account it cannot place is kept.
        constexpr std::string_view PREFIX = "profile:";
        // With a 64-character id the prefix fills positions 0 to 7, the id 8 to 71, the colon
        // stands at 72 and the connection starts at 73. For an account shorter than the prefix,
        // find returns npos.
        const auto colon = account.find(':', PREFIX.size());
        if (!account.starts_with(PREFIX) || colon == std::string_view::npos)
            return true;
        connection_profiles::Scope scope;
        scope.id = std::string(account.substr(PREFIX.size(), colon - PREFIX.size()));
        // The id is used to build a folder path on the next step, so only 64 lower-case hex digits
        // are let through; this also rules out separators and dots.
        if (scope.id->size() != 64 || scope.id->find_first_not_of("0123456789abcdef") != std::string::npos)
            return true;
        // A list that cannot be read returns an error here. Taken as empty, it would make every
        // secret of the profile look orphaned.
        const auto list = LX_TRY(connections(scope.directory(data), scope));
        const std::string_view id = account.substr(colon + 1);
        return std::any_of(list.begin(), list.end(), [&](const s3_client::Config &c) { return c.id == id; });
    });
}

// --- files ---

fs::path index_file(const fs::path &folder, const fs::path &root) {
    // Each project root has its own index file. Hashing the path gives a name of fixed length
    // without separators, whatever the root contains.
    return folder / PROJECTS_FOLDER / (support::sha256_hex(support::lossy_utf8(root.native())) + ".json");
}

// A project without an index file gets an empty index for this profile and root, so callers need
// no separate case for the first transfer. Other failures to reach the file are returned as
// errors.
Result<Index> read_index(const fs::path &folder, const connection_profiles::Scope &scope,
                         const fs::path &root) {
    fs::path file = index_file(folder, root);
    if (!scope.id)
        return fail(std::string(PROFILE_REQUIRED));
    std::string root_text = support::lossy_utf8(root.native());
    if (!LX_TRY(metadata_readable(file)))
        return Index{1, *scope.id, root_text, {}};
    auto bytes = LX_TRY(project::bounded_read(file, INDEX_READ_LIMIT));
    return index_from_text(bytes, *scope.id, root_text);
}

Status persist_index(const fs::path &folder, const fs::path &root, const Index &index) {
    // The text is built before the file is touched, so an index that cannot be written as text
    // leaves the old file as it was.
    auto bytes = LX_TRY(index_text(index));
    return project::atomic_write(index_file(folder, root), bytes, true);
}

// A missing file means that the profile has no connections yet and gives an empty list; an
// unreadable one is an error.
Result<std::vector<s3_client::Config>> connections(const fs::path &folder,
                                                   const connection_profiles::Scope &scope) {
    if (!scope.id)
        return fail(std::string(PROFILE_REQUIRED));
    fs::path file = folder / CONNECTIONS_FILE;
    if (!LX_TRY(metadata_readable(file)))
        return std::vector<s3_client::Config>{};
    auto bytes = LX_TRY(project::bounded_read(file, CONNECTIONS_READ_LIMIT));
    return connections_from_text(bytes, *scope.id);
}

Status persist_connections(const fs::path &folder, const connection_profiles::Scope &scope,
                           std::vector<s3_client::Config> list) {
    if (!scope.id)
        return fail(std::string(PROFILE_REQUIRED));
    // The list replaces the whole file, so the caller must pass all the connections to keep, not
    // only the changed one.
    auto bytes = LX_TRY(connections_text(*scope.id, list));
    return project::atomic_write(folder / CONNECTIONS_FILE, bytes, true);
}

// Finds a connection in the profile's own file. The base gates come first, so a disabled feature
// does not even read it, and a config is handed out only after its provider is enabled and its
// fields validate.
Result<s3_client::Config> owned_config(const fs::path &folder, const connection_profiles::Scope &scope,
                                       std::string_view id) {
    for (auto key : BASE_KEYS)
        if (!build_info::enabled(key))
            return fail("s3_disabled");
    auto list = LX_TRY(connections(folder, scope));
    for (auto &config : list) {
        if (config.id != id)
            continue;
        LX_TRY_VOID(require(std::nullopt, config.provider));
        LX_TRY_VOID(config.validate());
        return std::move(config);
    }
    return fail("s3_connection_missing");
}

// Either argument may be left out and its test is then skipped; the base keys are tested in any
// case. For "deleteRemote" with "aws" the further keys are integrations.s3.deleteRemote and
// integrations.s3.adapters.aws.
Status require(std::optional<std::string_view> gate, std::optional<std::string_view> provider) {
    for (auto key : BASE_KEYS)
        if (!build_info::enabled(key))
            return fail("s3_disabled");
    if (gate) {
        struct Row {
            // A row names the gate, its own key and a second key that must be enabled too; an
            // empty second key means there is none.
            std::string_view gate, key, further;
        };
        static constexpr std::array<Row, 8> GATES = {{
            {"push", "integrations.s3.push", "workspace.editing"},
            {"fetch", "integrations.s3.fetch", "workspace.editing"},
            {"deleteRemote", "integrations.s3.deleteRemote", ""},
            {"browse", "integrations.s3.browse", ""},
            {"copyUrl", "integrations.s3.copyUrl", ""},
            {"unlink", "integrations.s3.unlink", ""},
            {"connect", "integrations.s3.connections.add", "integrations.s3.connections.enabled"},
            {"disconnect", "integrations.s3.connections.remove", "integrations.s3.connections.enabled"},
        }};
        for (const auto &row : GATES) {
            if (row.gate != *gate)
                continue;
            if (!build_info::enabled(row.key) || (!row.further.empty() && !build_info::enabled(row.further)))
                return fail("s3_disabled");
        }
    }
    if (provider) {
        // The name is held to the two known providers before a configuration key is built from it.
        if (*provider != "aws" && *provider != "compatible")
            return fail("s3_disabled");
        if (!build_info::enabled("integrations.s3.adapters." + std::string(*provider)))
            return fail("s3_disabled");
    }
    return {};
}

// The root text is only compared with the window's selection. What is returned is the window's own
// path, so a text made lossy for the review is not used to reach files.
Result<fs::path> root_for(project::Workspace &workspace, std::string_view label, std::string_view root) {
    auto window = LX_TRY(workspace.lock(label));
    auto selected = project::selected_for(*window, fs::path(std::string(root)));
    if (!selected)
        return fail("s3_project_changed");
    return **window;
}

// --- sessions ---

Result<Session> session(std::string_view label, project::Workspace &workspace,
                        const connection_profiles::Scope &scope, const std::optional<std::string> &root,
                        std::string_view connection) {
    // The scope is tested first, then the project root, the connection and its gates, and only
    // then is the keychain read. A caller whose window, project or connection no longer fits never
    // gets as far as the credentials.
    LX_TRY_VOID(scope.ensure_current(label));
    std::optional<fs::path> project_root;
    // Callers that need no project pass no root, and the session then has none.
    if (root)
        project_root = LX_TRY(root_for(workspace, label, *root));
    fs::path folder = LX_TRY(scope.app_directory());
    auto config = LX_TRY(owned_config(folder, scope, connection));
    auto stored = platform::keychain::read(keychain_service(), scope.key(connection));
    if (!stored)
        return fail("s3_credentials_missing");
    // A missing, unparsable or malformed secret gives the same error in each case. Duplicate keys
    // are refused, so it cannot matter which of two values a parser would keep.
    auto parsed = support::parse_json(*stored, {.refuse_duplicate_keys = true});
    if (!parsed)
        return fail("s3_credentials_missing");
    auto credentials = s3_client::Credentials::from_json(*parsed);
    if (!credentials)
        return fail("s3_credentials_missing");
    LX_TRY_VOID(credentials->validate());
    // Captures its own copies, since label and connection are views that may end before the
    // session does. Each call reads the connections file and the gates again, so a connection
    // removed or disabled during a long run is noticed.
    Validity validity = [label = std::string(label), folder, id = std::string(connection),
                         scope]() -> Status {
        LX_TRY_VOID(scope.ensure_current(label));
        LX_TRY(owned_config(folder, scope, id));
        return {};
    };
    auto client = s3_client::Client::create();
    if (!client)
        return fail("s3_network");
    // The folder can be moved here because the validity check already holds a copy. The session
    // keeps the address of the workspace, which must therefore outlive it.
    return Session{
        std::string(label),      std::move(folder),  std::move(config), std::move(*credentials), scope,
        std::move(project_root), std::move(*client), &workspace,        std::move(validity)};
}

} // namespace s3_storage
