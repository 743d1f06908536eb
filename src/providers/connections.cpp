/*
 * Keeps the list of provider connections in a JSON file per data folder and each connection's API
 * key in the keychain, joined by the connection's id. Reading goes through `load`, which refuses a
 * damaged list as a whole; changes load the list, edit it and write it back under one process-wide
 * lock. Since file and keychain cannot change in one step, connecting and disconnecting first take
 * a journal note, which the orphan sweep later checks against the saved records. Reading a key
 * passes the provider checks before the keychain is asked.
 */
#include "connections.h"

#include <set>
#include <system_error>

#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "context/configuration.h"
#include "platform/keychain.h"
#include "platform/shell.h"
#include "project/project.h"
#include "providers/adapters.h"
#include "providers/listing.h"
#include "providers/registry.h"
#include "providers/secret_journal.h"
#include "support/control.h"
#include "support/random.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace providers {

namespace {

namespace fs = std::filesystem;
using support::Json;

constexpr std::string_view FILE_NAME = "providers.json";

// Strict about the three required texts, which may be empty, and lenient about unknown fields,
// which are ignored. A region that is absent or null becomes an empty optional; any other non-text
// value is an error. The error texts here do not reach users, as `load` puts its own in their
// place.
Result<Connection> connection_from(const Json &value) {
    if (!value.is_object())
        return fail("not an object");
    Connection out;
    for (auto [field, target] :
         {std::pair{"id", &out.id}, {"provider", &out.provider}, {"name", &out.name}}) {
        auto found = value.find(field);
        if (found == value.end() || !found->is_string())
            return fail("missing field");
        *target = found->get<std::string>();
    }
    if (auto region = value.find("region"); region != value.end() && !region->is_null()) {
        if (!region->is_string())
            return fail("region");
        out.region = region->get<std::string>();
    }
    return out;
}

// Returns a copy, so the caller may go on to edit the vector, as `provider_disconnect` does.
Result<Connection> find(const std::vector<Connection> &connections, std::string_view id) {
    for (const auto &connection : connections)
        if (connection.id == id)
            return connection;
    return fail("Choose a provider connection");
}

} // namespace

// The region is written as null when absent, which `connection_from` reads back as an empty
// optional.
void to_json(Json &out, const Connection &connection) {
    out = Json::object();
    out["id"] = connection.id;
    out["provider"] = connection.provider;
    out["name"] = connection.name;
    out["region"] = connection.region ? Json(*connection.region) : Json(nullptr);
}

// The bool carries no data here: callers want only the lock, held from loading the list until it
// is written back. Without it two changes could load the same list and the later write would drop
// the earlier one.
support::Guarded<bool> &CONNECTIONS() {
    // Never destroyed: the start's sweep, on the blocking pool, may still hold it at exit.
    static auto *lock = new support::Guarded<bool>;
    return *lock;
}

// Writes, reads, removals and the sweep must all use this same name, or a stored key would not be
// found again.
std::string keychain_service() {
    return std::string(context::IDENTIFIER) + ".providers";
}

Result<std::vector<Connection>> load(const fs::path &folder) {
    fs::path file = folder / FILE_NAME;
    std::error_code error;
    // The link itself is examined, so a dangling link does not count as a missing file and goes on
    // to the read, which then decides.
    const auto status = fs::symlink_status(file, error);
    // Tested before `error`, because a missing file can set the error code as well. No file means
    // no connections yet, not a failure.
    if (status.type() == fs::file_type::not_found)
        return std::vector<Connection>();
    // A folder that cannot be read is no empty list: the file may well be there.
    if (error)
        return fail("Could not open provider connections");
    auto text = project::bounded_read(file, CONNECTIONS_FILE_LIMIT);
    if (!text)
        return fail("Could not open provider connections");
    auto json = support::parse_json(*text);
    if (!json || !json->is_array())
        return fail("Could not read provider connections");
    std::vector<Connection> out;
    // One bad row fails the whole load. If it were skipped, the next connect or disconnect would
    // write the list back without it and lose that record for good.
    for (const auto &value : *json) {
        auto connection = connection_from(value);
        if (!connection)
            return fail("Could not read provider connections");
        out.push_back(std::move(*connection));
    }
    return out;
}

// Gives the sweep a yes or no for each account it asks about: does some saved record still carry
// that id? Failures end the sweep quietly, as nothing is returned to the caller.
void remove_orphan_keys(const fs::path &data) {
    // Taken as connect takes it across its note, its keychain write and its record.
    auto guard = CONNECTIONS().lock();
    if (!guard)
        return;
    // Every record of the data folder, read once and only when a note asks: the folder itself
    // (no profile) and each profile's folder.
    std::optional<std::set<std::string>> named;
    // Fills a local set and assigns `named` only at the end. A partial set could make a key in use
    // look like an orphan, so one unreadable list fails the lot, and `named` stays empty for a
    // fresh try at the next question.
    auto read_records = [&]() -> Status {
        std::set<std::string> ids;
        std::vector<fs::path> folders{data};
        std::error_code error;
        // `increment` with an error code is used because `++` would throw on a failed read.
        for (fs::directory_iterator it(data / "profiles", error), end; !error && it != end;
             it.increment(error))
            folders.push_back(it->path());
        // A missing "profiles" folder only means that there are no profiles; the data folder's own
        // list is still read.
        if (error && error != std::errc::no_such_file_or_directory)
            return fail("Could not open provider connections");
        for (const auto &folder : folders)
            for (const auto &connection : LX_TRY(load(folder)))
                ids.insert(connection.id);
        named = std::move(ids);
        return {};
    };
    secret_journal::sweep(data, keychain_service(), [&](std::string_view account) -> Result<bool> {
        if (!named)
            LX_TRY_VOID(read_records());
        return named->contains(std::string(account));
    });
}

// Like `find`, but with an error code instead of a sentence for the user, and without any check
// that the provider is allowed.
Result<Connection> saved(const fs::path &folder, std::string_view id) {
    for (auto &connection : LX_TRY(load(folder)))
        if (connection.id == id)
            return std::move(connection);
    return fail("account_missing");
}

// Replaces the whole file with the given list, so the caller must hold CONNECTIONS since the load
// that the list came from.
Status persist(const fs::path &folder, const std::vector<Connection> &connections) {
    return project::atomic_write(folder / FILE_NAME, support::dump(Json(connections)), true);
}

// Passes only template providers that are enabled in this build. "kit" is a known id but has a
// draft backend, so it ends in "Unknown provider", while an id not in the table returns the
// look-up's own "unknown_provider".
Status allow_provider(std::string_view provider) {
    const auto *adapter = LX_TRY(provider_adapters::get(provider));
    if (!std::holds_alternative<provider_adapters::Adapter::Template>(adapter->backend))
        return fail("Unknown provider");
    if (!provider_registry::enabled_with(provider))
        return fail("This provider is disabled in this build");
    return {};
}

// Returns the record together with its key. The checks run from cheap to costly, so a disabled
// provider, or one without the "read" operation, is refused before the keychain is touched.
// CONNECTIONS is not taken: a disconnect running at the same time can remove the key after the
// list was read, which shows up as an unavailable key.
Result<std::pair<Connection, std::string>> credentials(const fs::path &folder, std::string_view id) {
    auto connections = LX_TRY(load(folder));
    Connection connection = LX_TRY(find(connections, id));
    LX_TRY_VOID(allow_provider(connection.provider));
    LX_TRY_VOID(provider_registry::require_with(connection.provider, "read"));
    auto key = platform::keychain::read(keychain_service(), connection.id);
    if (!key)
        return fail("Provider key is unavailable in Keychain");
    if (!support::is_utf8(*key))
        return fail("Provider key is invalid");
    return std::pair{std::move(connection), std::move(*key)};
}

// Adds two checks in front of `credentials`: Helo is turned away, and the provider must support
// `operation`. The call at the end loads the list again and also requires "read", so both
// operations must be available.
Result<std::pair<Connection, std::string>> legacy_credentials(const fs::path &folder, std::string_view id,
                                                              std::string_view operation) {
    auto connections = LX_TRY(load(folder));
    Connection connection = LX_TRY(find(connections, id));
    if (connection.provider == "helo")
        return fail("Use Helo template operations");
    LX_TRY_VOID(provider_registry::require_with(connection.provider, operation));
    return credentials(folder, id);
}

Result<std::vector<Json>> account_rows(const fs::path &folder) {
    std::vector<Json> out;
    for (const auto &connection : LX_TRY(load(folder))) {
        // Connections of providers that are not allowed are left out rather than failing the list.
        // That also makes the fixed kind below correct, since only template providers pass.
        if (!allow_provider(connection.provider))
            continue;
        out.push_back({{"id", connection.id},
                       {"provider", connection.provider},
                       {"kind", "template"},
                       {"name", connection.name},
                       {"region", connection.region ? Json(*connection.region) : Json(nullptr)}});
    }
    return out;
}

// True when one row joins exactly this connection with exactly this path; both are compared byte
// for byte, without normalising the path. Malformed rows are passed over. The type checks must
// come before `get_ref`, which throws on a value of another type.
bool linked_path(const std::vector<Json> &links, std::string_view connection, std::string_view path) {
    for (const auto &row : links) {
        if (!row.is_object())
            continue;
        auto c = row.find("connection");
        auto p = row.find("path");
        if (c != row.end() && p != row.end() && c->is_string() && p->is_string() &&
            c->get_ref<const std::string &>() == connection && p->get_ref<const std::string &>() == path)
            return true;
    }
    return false;
}

Result<std::vector<Connection>> provider_connections(std::string_view window) {
    auto folder = connection_profiles::directory(window);
    // A window that still needs a profile has no connections to show, so this one error becomes an
    // empty list; the others are passed on.
    if (!folder && folder.error() == "lanternix_profile_required")
        return std::vector<Connection>();
    if (!folder)
        return fail(folder.error());
    std::vector<Connection> out;
    for (auto &connection : LX_TRY(load(*folder)))
        if (allow_provider(connection.provider))
            out.push_back(std::move(connection));
    return out;
}

// Removes the record first and the key second. If the run ends in between, what remains is a key
// without a record, which the note lets the sweep find, and not a listed connection whose key is
// gone.
Status provider_disconnect(shell::App &app, std::string_view window, std::string_view id) {
    if (!build_info::enabled("integrations.providers.connections.settings"))
        return fail("operation_disabled");
    auto guard = CONNECTIONS().lock();
    if (!guard)
        return fail("Provider connections are unavailable");
    fs::path folder = LX_TRY(connection_profiles::directory(window));
    auto connections = LX_TRY(load(folder));
    Connection connection = LX_TRY(find(connections, id));
    LX_TRY_VOID(allow_provider(connection.provider));
    std::erase_if(connections, [&](const Connection &c) { return c.id == id; });
    auto note = LX_TRY(secret_journal::Note::take(keychain_service(), connection.id));
    // On failure the key is left alone, and the saved list still names the id, so the sweep's
    // question about this account is answered with yes.
    LX_TRY_VOID(persist(folder, connections));
    note.settle_if_gone(platform::keychain::remove(keychain_service(), connection.id));
    notify_connections(app);
    return {};
}

// Validates the input, tries the key against the provider, then stores the key and last the
// record. The lock is taken only after the network request, so a slow provider does not hold up
// other connection changes; whatever may have changed in the meantime is therefore read or checked
// again under the lock.
Result<Connection> provider_connect(shell::App &app, std::string_view window, std::string_view provider,
                                    std::string_view name, std::optional<std::string> region,
                                    std::string_view key) {
    if (!build_info::enabled("integrations.providers.connections.settings"))
        return fail("operation_disabled");
    LX_TRY_VOID(allow_provider(provider));
    LX_TRY_VOID(provider_registry::require_with(provider, "apiKey"));
    const auto *adapter = LX_TRY(provider_adapters::get(provider));
    // Called only for its region check. A Mailchimp account without a usable region stops here
    // with "invalid_region", before anything is sent.
    LX_TRY(adapter->base_url(region));

    // The trimmed texts are the ones stored, but the limits below count the bytes of the untrimmed
    // ones: a 99-byte name with two spaces after it makes 101 and is refused.
    std::string_view trimmed_name = support::trim_unicode(name);
    std::string_view trimmed_key = support::trim_unicode(key);
    // A key must fit in one header line: a control character anywhere (a line break at its end
    // included) is refused here rather than trimmed away.
    if (trimmed_name.empty() || name.size() > 100 || trimmed_key.empty() || key.size() > 512 ||
        support::has_control(key))
        return fail("Provide a connection name and valid API key");

    auto scope = LX_TRY(connection_profiles::Scope::current(window));
    fs::path folder = LX_TRY(scope.app_directory());
    // The new id serves both as the record's id and as the keychain account name, so it must exist
    // before the note is taken.
    Connection connection{support::uuid_v4(), std::string(provider), std::string(trimmed_name),
                          std::move(region)};

    // The probe: the key must list the first page before anything is stored.
    LX_TRY(list(connection, std::string(trimmed_key), std::nullopt));

    auto guard = CONNECTIONS().lock();
    if (!guard)
        return fail("Provider connections are unavailable");
    // The window may have moved to another profile during the probe; `folder` would then belong to
    // the earlier one.
    LX_TRY_VOID(scope.ensure_current(window));
    // Loaded under the lock, so a connection added during the probe is kept and counts towards the
    // limit.
    auto connections = LX_TRY(load(folder));
    if (connections.size() >= CONNECTION_LIMIT)
        return fail("Too many provider connections");
    // Noted before the key is written: a run killed before its record is saved leaves a key that
    // the next start knows to be its own. A write that failed may still have stored the key (a
    // keyring that answered too late): the note stays for the next start then.
    auto note = LX_TRY(secret_journal::Note::take(keychain_service(), connection.id));
    if (!platform::keychain::write(keychain_service(), connection.id, "", trimmed_key))
        return fail("Could not save the API key in Keychain");
    connections.push_back(connection);
    // Without a record nothing would refer to the new key, so it is taken out again, and the
    // outcome of that removal decides about the note.
    if (auto written = persist(folder, connections); !written) {
        note.settle_if_gone(platform::keychain::remove(keychain_service(), connection.id));
        return fail(written.error());
    }
    // Settled only now that both key and record are stored; any earlier and a crash would leave a
    // key without a note.
    note.settle();
    notify_connections(app);
    return connection;
}

} // namespace providers
