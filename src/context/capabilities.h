#pragma once
// Which windows may call which commands. The application's permission manifest (an allow and a deny
// permission per declared command), the permission sets of the shell's plug-ins, three capabilities
// (one per kind of window that runs the interface) and the access table resolved from them are built
// once and never change; `check` runs for every invocation before any handler sees it.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace capabilities {

// Key of the application's own manifest.
inline constexpr std::string_view APP_MANIFEST = "__app-acl__";
// The shell's own call that fetches a channel message's data: exempt from the check, so a channel
// serves any window that was allowed to call the command that opened it.
inline constexpr std::string_view CHANNEL_FETCH = "plugin:channel|fetch";

enum class Origin { Local, Remote };

struct Permission {
    std::string identifier; // "allow-save-source", "deny-save-source", "allow-set-title"
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

struct Manifest {
    std::string key;                    // "__app-acl__", "core:window", "dialog"
    std::vector<Permission> permissions;
    std::vector<std::string> default_set; // identifiers; "core:path:default" names another manifest's set
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;     // label patterns; "*" matches any run of characters
    std::vector<std::string> permissions; // "allow-save-source", "core:default", "dialog:allow-open"
    bool local = true;                    // pages served by the application itself only
};

// One capability's grant of a key: its window patterns, its origin, no scope.
struct AccessGrant {
    const Capability* capability;
};

struct AccessTable {
    // Key: an application command's name, or "plugin:<plug-in>|<command>".
    std::map<std::string, std::vector<AccessGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<AccessGrant>, std::less<>> denied;
};

class Authority {
public:
    // The tables of this build, resolved on first use and shared by every thread.
    static const Authority& get();
    Authority(const Authority&) = delete; // grants point into capabilities_
    Authority& operator=(const Authority&) = delete;

    const std::map<std::string, Manifest, std::less<>>& manifests() const { return manifests_; }
    const std::vector<Capability>& capabilities() const { return capabilities_; }
    const AccessTable& access() const { return access_; }

    // The grants that let `window` call `key`, or "Command <key> not allowed by ACL". The channel
    // fetch is exempt and answers with no grant.
    Result<std::vector<AccessGrant>> check(std::string_view key, std::string_view window,
                                           Origin origin = Origin::Local) const;

private:
    Authority();
    std::map<std::string, Manifest, std::less<>> manifests_;
    std::vector<Capability> capabilities_;
    AccessTable access_;
};

// "allow-" or "deny-" and the command name with every "_" replaced by "-".
std::string permission_identifier(bool allow, std::string_view command);

// Exact match, except that "*" matches any run of characters (the empty run included).
bool pattern_matches(std::string_view pattern, std::string_view label);

// The 195 names of the application's manifest: the 173 commands and the 22 declared only.
std::vector<std::string_view> declared_commands();

} // namespace capabilities
