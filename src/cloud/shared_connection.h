#pragma once
// The one cloud connection every window shares: the keychain item "oauth:shared" of the ".cloud"
// service, cached in memory behind one process-wide mutex, loaded on first use (migrating the
// per-window items of earlier versions once), saved, disconnected, and counted by a generation
// that grows whenever the connection appears, disappears or changes context.
//
// Keychain calls are made under the mutex, so loads, saves and disconnects are serialised across
// every window and thread; they block on D-Bus, so call these from a task or the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/tokens.h"
#include "support/result.h"

namespace cloud {

inline constexpr std::string_view SHARED_ACCOUNT = "oauth:shared";

namespace shared {

// Lists the legacy item names of the ".cloud" service.
class Secrets {
public:
    virtual ~Secrets() = default;
    virtual Result<std::vector<std::string>> legacy() = 0;
};

// The keychain's legacy items: "oauth", "oauth:window:<label>", "signup:window:<label>".
class Keychain final : public Secrets {
public:
    Result<std::vector<std::string>> legacy() override;
};

bool is_legacy_name(std::string_view account);

// The cached record (a copy), none when there is no connection; the first call reads the
// keychain, migrating legacy items for the window `label` when "oauth:shared" does not exist.
Result<std::optional<Tokens>> load(std::string_view label);
Status save(const Tokens &tokens);
// Writes `null` to "oauth:shared" (the item stays), forgets the record, grows the generation and
// deletes legacy items.
Status disconnect();
Result<std::uint64_t> generation();
// A copy of the cached record without waiting or reading the keychain: none while another thread
// holds the connection, before the first load, or with no connection.
std::optional<Tokens> cached();

} // namespace shared

// Saves a record under a keychain account name ("oauth:shared" goes through shared::save).
Status store(std::string_view account, const Tokens &tokens);
// Reads a record; none for nothing stored, any keychain error, or data that is not a record.
std::optional<Tokens> stored(std::string_view account);
// The account and record a window may use for cloud work: "oauth:shared" while the cloud
// connection keys allow it and its kind's key is on; with `expected_context`, only that context.
std::optional<std::pair<std::string, Tokens>>
stored_connection(std::string_view label, std::optional<std::string_view> expected_context);

} // namespace cloud
