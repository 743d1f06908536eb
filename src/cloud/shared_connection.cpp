/*
 * Keeps one token record in memory and in the keychain item SHARED_ACCOUNT, behind a guarded
 * process-wide state. The first load reads that item or, when it does not exist, picks one legacy
 * item, saves it as the shared one and clears the legacy items; later loads answer from memory.
 * Saves and disconnects write the keychain and update the state under the same lock, and the
 * generation tells a caller whether the connection changed between two looks. The functions at the
 * end map account names to this state or to plain keychain items and gate the record by build
 * keys.
 */
#include "cloud/shared_connection.h"

#include <algorithm>
#include <tuple>

#include "context/build_info.h"
#include "cloud/testing.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/random.h"

namespace cloud::shared {

using support::Json;
using KeychainCode = platform::keychain::Error::Code;

namespace {

constexpr std::string_view WINDOW_PREFIX = "oauth:window:";
constexpr std::string_view SIGNUP_PREFIX = "signup:window:";

// A load that fails leaves the state at not_loaded, so the next one tries the keychain again;
// without is a settled answer and is not read again.
struct Connection {
    enum class State { not_loaded, without, with };
    State state = State::not_loaded;
    std::optional<Tokens> tokens; // set exactly in State::with
    // Starts at 0: migrating a legacy item makes it 1, renewing that record's tokens keeps it at
    // 1, and disconnecting makes it 2. Reading an existing shared item does not change it.
    std::uint64_t generation = 0;

    Result<std::optional<Tokens>> load(std::string_view label, Secrets &secrets);
    Status save(const Tokens &tokens);
    void cleanup(Secrets &secrets);
};

namespace connection {
support::Guarded<Connection> STATE;
}

// A legacy item in the running for migration; the fields before the record are its sort key, in
// order of weight.
struct Candidate {
    bool own_window;
    std::uint64_t expires_at;
    std::string name;
    Tokens record;
};

// A legacy item as a record: none to skip the item, an error to stop the migration.
Result<std::optional<Tokens>> legacy_record(const std::string &name) {
    auto data = platform::keychain::read(keychain_service(), name);
    if (!data) {
        // An item can vanish between the listing and this read, which is a skip. Any other error
        // stops the migration, so that cleanup does not delete an item that could not be read.
        if (data.error().code == KeychainCode::not_found)
            return std::optional<Tokens>();
        return fail("lanternix_keychain");
    }
    auto value = support::parse_json(*data, {.refuse_duplicate_keys = true});
    if (!value)
        return std::optional<Tokens>();
    // The oldest items carry no context: each gets a fresh one of its own.
    if (name == "oauth" && (!value->is_object() || !value->contains("context"))) {
        if (!value->is_object())
            return std::optional<Tokens>();
        (*value)["context"] = support::uuid_v4();
    }
    auto record = tokens_from_value(*value);
    if (!record || record->access_token.empty() || record->context.empty())
        return std::optional<Tokens>();
    // The kind follows the item's name, whatever the stored record says.
    if (name.starts_with("signup:"))
        record->kind = GrantKind::signup;
    return std::optional<Tokens>(std::move(*record));
}

Result<std::optional<Tokens>> Connection::load(std::string_view label, Secrets &secrets) {
    if (state != State::not_loaded)
        return tokens;
    auto data = platform::keychain::read(keychain_service(), SHARED_ACCOUNT);
    if (data) {
        auto value = support::parse_json(*data, {.refuse_duplicate_keys = true});
        if (!value)
            return fail("lanternix_auth_rejected");
        // The mark that disconnect leaves: settled as no connection, without a look at legacy
        // items.
        if (value->is_null()) {
            state = State::without;
            return std::optional<Tokens>();
        }
        auto record = tokens_from_value(*value);
        if (!record)
            return fail("lanternix_auth_rejected");
        state = State::with;
        tokens = std::move(*record);
        return tokens;
    }
    // Only a missing item leads to migration; a failing keychain must not be taken for an empty
    // one.
    if (data.error().code != KeychainCode::not_found)
        return fail("lanternix_keychain");

    auto names = LX_TRY(secrets.legacy());
    std::string own = std::string(WINDOW_PREFIX) + std::string(label);
    std::vector<Candidate> candidates;
    for (const auto &name : names) {
        if (!is_legacy_name(name))
            continue;
        auto record = LX_TRY(legacy_record(name));
        if (record)
            candidates.push_back({name == own, record->expires_at, name, std::move(*record)});
    }
    if (candidates.empty()) {
        // Nothing is written to the keychain here, so the next process looks for legacy items
        // again.
        state = State::without;
        return std::optional<Tokens>();
    }
    // Tuples compare from left to right and true sorts above false: this window's item expiring at
    // 100 beats another window's expiring at 900. Among equals the later expiry wins, and the name
    // settles ties, so the choice does not depend on the order of the listing.
    auto winner = std::max_element(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        return std::tie(a.own_window, a.expires_at, a.name) < std::tie(b.own_window, b.expires_at, b.name);
    });
    Tokens record = winner->record;
    // Must come before the cleanup: if the write fails, the legacy items are still there for the
    // next load to migrate.
    LX_TRY_VOID(save(record));
    cleanup(secrets);
    return std::optional<Tokens>(std::move(record));
}

Status Connection::save(const Tokens &record) {
    auto text = tokens_json(record);
    if (!text)
        return fail("lanternix_auth_rejected");
    // The state is tested first because tokens holds a record only in State::with.
    bool same_context = state == State::with && tokens->context == record.context;
    // A renewal is visible at once, even if the keychain write below fails.
    if (same_context)
        tokens = record;
    // If this fails for a new context, state, tokens and generation are still the old ones; for a
    // renewal, memory holds the new tokens while the function reports the failure.
    if (!keychain::write(keychain_service(), SHARED_ACCOUNT, *text))
        return fail("lanternix_keychain");
    if (!same_context)
        ++generation;
    state = State::with;
    tokens = record;
    return {};
}

// Best effort: failures are ignored because the shared item has been written by the time this
// runs, and load stops at that item before it reaches legacy ones.
void Connection::cleanup(Secrets &secrets) {
    auto names = secrets.legacy();
    if (!names)
        return;
    for (const auto &name : *names)
        if (is_legacy_name(name))
            (void)platform::keychain::remove(keychain_service(), name);
}

Keychain &default_secrets() {
    static Keychain keychain;
    return keychain;
}

} // namespace

bool is_legacy_name(std::string_view account) {
    return account == "oauth" || account.starts_with(WINDOW_PREFIX) || account.starts_with(SIGNUP_PREFIX);
}

Result<std::vector<std::string>> Keychain::legacy() {
    auto accounts = platform::keychain::accounts(keychain_service());
    if (!accounts)
        return fail("lanternix_keychain");
    std::vector<std::string> names;
    for (auto &name : *accounts)
        if (is_legacy_name(name))
            names.push_back(std::move(name));
    return names;
}

Result<std::optional<Tokens>> load(std::string_view label) {
    auto state = connection::STATE.lock();
    if (!state)
        return fail("lanternix_unavailable");
    return (*state)->load(label, default_secrets());
}

Status save(const Tokens &tokens) {
    auto state = connection::STATE.lock();
    if (!state)
        return fail("lanternix_unavailable");
    return (*state)->save(tokens);
}

Status disconnect() {
    auto state = connection::STATE.lock();
    if (!state)
        return fail("lanternix_unavailable");
    // Null is written instead of removing the item, because a missing item would make the next
    // process migrate legacy items again.
    if (!keychain::write(keychain_service(), SHARED_ACCOUNT, "null"))
        return fail("lanternix_keychain");
    auto &c = **state;
    c.state = Connection::State::without;
    c.tokens.reset();
    ++c.generation;
    c.cleanup(default_secrets());
    return {};
}

Result<std::uint64_t> generation() {
    auto state = connection::STATE.lock();
    if (!state)
        return fail("lanternix_unavailable");
    return (*state)->generation;
}

std::optional<Tokens> cached() {
    auto state = connection::STATE.try_lock();
    if (!state)
        return std::nullopt;
    return (*state)->tokens;
}

} // namespace cloud::shared

namespace cloud {

Status store(std::string_view account, const Tokens &tokens) {
    auto text = tokens_json(tokens);
    if (!text)
        return fail("Could not save session");
    if (account == SHARED_ACCOUNT) {
        // The round trip through text makes memory hold what a later read of the item would give.
        auto copy = tokens_from_json(*text);
        if (!copy)
            return fail("lanternix_auth_rejected");
        return shared::save(*copy);
    }
    if (!keychain::write(keychain_service(), account, *text))
        return fail("Could not save session in Keychain");
    return {};
}

std::optional<Tokens> stored(std::string_view account) {
    if (account == SHARED_ACCOUNT) {
        // The label counts only if this is the first load; a migration then prefers the item of
        // the window "main".
        auto loaded = shared::load("main");
        if (!loaded || !*loaded)
            return std::nullopt;
        auto copy = tokens_from_value(tokens_value(**loaded));
        if (!copy)
            return std::nullopt;
        return std::move(*copy);
    }
    auto data = platform::keychain::read(keychain_service(), account);
    if (!data)
        return std::nullopt;
    auto record = tokens_from_json(*data);
    if (!record)
        return std::nullopt;
    return std::move(*record);
}

std::optional<std::pair<std::string, Tokens>>
stored_connection(std::string_view label, std::optional<std::string_view> expected_context) {
    for (auto key :
         {"integrations.enabled", "integrations.cloud.enabled", "integrations.cloud.sharedConnection"})
        if (!build_info::enabled(key))
            return std::nullopt;
    bool oauth = build_info::enabled("integrations.cloud.oauth");
    bool signup = build_info::enabled("integrations.cloud.signup");
    if (!oauth && !signup)
        return std::nullopt;
    auto loaded = shared::load(label);
    if (!loaded || !*loaded)
        return std::nullopt;
    const Tokens &record = **loaded;
    // A signup record needs the signup key and any other kind the oauth key; switching a key off
    // hides the record without deleting it.
    if (!(record.kind == GrantKind::signup ? signup : oauth))
        return std::nullopt;
    if (expected_context && record.context != *expected_context)
        return std::nullopt;
    return std::pair<std::string, Tokens>(std::string(SHARED_ACCOUNT), record);
}

namespace testing {

// Returns to the never-loaded state, generation 0 included, so the next load reads the keychain
// again.
void reset_connection() {
    if (auto state = shared::connection::STATE.lock())
        **state = shared::Connection{};
    forget_api_sessions();
}

} // namespace testing

} // namespace cloud
