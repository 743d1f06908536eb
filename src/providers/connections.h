#pragma once
// Template connections: the user's saved access to accounts at the template-backend providers.
// The list lives in `providers.json` of the connection profile's folder; each API key lives in the
// keychain (service "<identifier>.providers", account = connection id) and nowhere else: no reply,
// event, error text, log line or file holds it.
#include "providers/notify_connections.h"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace providers {

struct Connection {
    std::string id; // random UUID v4, lower case
    std::string provider;
    std::string name; // trimmed, never empty
    std::optional<std::string> region;
    bool operator==(const Connection &) const = default;
};

// {"id", "provider", "name", "region"}, region null when absent.
void to_json(support::Json &out, const Connection &connection);

// At most this many connections per connection profile.
inline constexpr std::size_t CONNECTION_LIMIT = 50;
// providers.json is read up to this many bytes; a larger file is refused, never read whole.
inline constexpr std::uint64_t CONNECTIONS_FILE_LIMIT = 1u << 20;

// Serialises the read-modify-write of connect and disconnect (count, keychain, file). Holds no
// data; a holder that left by an exception makes later changes "Provider connections are
// unavailable".
support::Guarded<bool> &CONNECTIONS();

// "<identifier>.providers".
std::string keychain_service();

// Removes the keys that the journal of the folder `data` (the application data folder) notes and
// no saved connection names, in that folder or any profile's folder under it: a connect killed
// between its keychain write and its record leaves one that nothing else reaches. A key no note of
// this folder names is never removed (another data folder's, or one older than the journal), and
// nothing is removed while a record or a folder cannot be read. Blocks on the keychain: never on the
// main thread.
void remove_orphan_keys(const std::filesystem::path &data);

// The connections of providers.json in `folder` (none when the file is missing): "Could not open
// provider connections", "Could not read provider connections".
Result<std::vector<Connection>> load(const std::filesystem::path &folder);
// The saved connection `id` of that list: "account_missing" when there is none.
Result<Connection> saved(const std::filesystem::path &folder, std::string_view id);
// Writes the whole list atomically; the write's error unchanged.
Status persist(const std::filesystem::path &folder, const std::vector<Connection> &connections);
// The provider may hold template connections in this build: "unknown_provider", "Unknown
// provider" (a draft provider), "This provider is disabled in this build".
Status allow_provider(std::string_view provider);
// The connection and its key, after the provider's read gate.
Result<std::pair<Connection, std::string>> credentials(const std::filesystem::path &folder,
                                                       std::string_view id);
// The same for the generic template operations, after the named operation's gate; Helo
// connections go through the Helo workspace ("Use Helo template operations").
Result<std::pair<Connection, std::string>>
legacy_credentials(const std::filesystem::path &folder, std::string_view id, std::string_view operation);

// The allowed connections of `folder` as account rows {id, provider, kind "template", name, region}.
Result<std::vector<support::Json>> account_rows(const std::filesystem::path &folder);
// Whether a link row names this connection and project path (both compared as JSON strings).
bool linked_path(const std::vector<support::Json> &links, std::string_view connection, std::string_view path);

// Commands.
Result<std::vector<Connection>> provider_connections(std::string_view window);
Status provider_disconnect(shell::App &app, std::string_view window, std::string_view connection);
// Proves the key by listing the first page of templates, then stores key and record. Blocks on
// the provider: call it from the blocking pool.
Result<Connection> provider_connect(shell::App &app, std::string_view window, std::string_view provider,
                                    std::string_view name, std::optional<std::string> region,
                                    std::string_view key);

} // namespace providers
