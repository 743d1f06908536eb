#pragma once
// Connection profiles: the per-account data scope. Every subsystem that keeps data per cloud
// account asks Scope::current at the start of an operation, derives its folder (app_directory)
// and its keychain account names (key) from it, and checks Scope::ensure_current before it writes
// that the account did not change meanwhile. With "integrations.connectionProfiles" off every
// scope is empty, and per-account data lives directly in the application data folder under plain
// names.
//
// The profile id comes from the stored access token without checking its signature: it only
// names a local folder and never decides what the account may do.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.h"
#include "support/result.h"

namespace connection_profiles {

struct Scope {
    std::optional<std::string> id;      // 64 lower-case hexadecimal characters
    std::optional<std::string> context; // the stored connection's context

    bool operator==(const Scope &) const = default;

    // The current scope of the shared connection, or lanternix_profile_required. The label only
    // matters for the first load of the shared connection.
    static Result<Scope> current(std::string_view label);
    // lanternix_profile_changed unless the current scope is still this one.
    Status ensure_current(std::string_view label) const;
    // "profile:<id>:<name>" in a profile, the name alone otherwise.
    std::string key(std::string_view name) const;
    // base/profiles/<id> in a profile, base otherwise; nothing is created.
    std::filesystem::path directory(const std::filesystem::path &base) const;
    // directory() of the application data folder, or storage_unavailable.
    Result<std::filesystem::path> app_directory() const;
};

// Scope::current for the window, then its app_directory.
Result<std::filesystem::path> directory(std::string_view label);

// The command: operation_disabled with profiles off; none when no account gives a profile.
Result<std::optional<Scope>> connection_profile(std::string_view label);

// The scope's reply form: {"id": text or null, "context": text or null}.
void to_json(support::Json &out, const Scope &scope);

} // namespace connection_profiles

namespace cloud {

// The access token and context of the usable shared connection, none without one.
std::optional<std::pair<std::string, std::string>> profile_connection(std::string_view label);

} // namespace cloud
