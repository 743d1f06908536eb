#pragma once
// The application's fixed description, compiled in: identity and version, the `main` window
// template every editor window is made from, the content-security policy of every page, where
// the interface comes from, and the settings of the updater plug-in. Built once and read-only
// afterwards; any thread may read it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_config.h"
#include "support/json.h"
#include "support/result.h"

namespace context {

inline constexpr std::string_view PRODUCT_NAME = "Lanternix";
inline constexpr std::string_view VERSION = "1.0.22";
// Names the application data folders and the keychain services.
inline constexpr std::string_view IDENTIFIER = "app.lanternix.desktop";
inline constexpr std::string_view PACKAGE_NAME = "lanternix-desktop";

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: "
    "http://ipc.localhost; img-src 'self' data: blob: https:; frame-src 'self' blob:; worker-src 'self' "
    "blob:; object-src 'none'; base-uri 'none'";

// Where a development build loads its pages from instead of the embedded assets.
inline constexpr std::string_view DEV_URL = "http://127.0.0.1:1420/";
inline constexpr std::string_view FRONTEND_DIST = "../dist";
inline constexpr std::string_view BUNDLE_ICONS[] = {"icons/icon.icns", "icons/icon.png"};

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;   // pre-release identifiers after "-", empty when none
    std::string build; // build metadata after "+", empty when none
    bool operator==(const SemanticVersion&) const = default;
};

// Strict semantic version text ("1.0.22", "2.0.0-rc.1+abc"): "invalid version: <text>".
Result<SemanticVersion> parse_version(std::string_view text);
std::string to_string(const SemanticVersion& version);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The updater plug-in's settings. The endpoint and key are settings (overridable in-process, as
// tests do to point the updater at a loopback fake), whose built values are ours.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey; // base64 of a minisign public-key file (152 characters)
    bool require_signed_version = true;
};

struct Configuration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<shell::WindowConfig> windows; // exactly the `main` template
    std::string content_security_policy;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
};

// Built on first use; the compiled values always parse (a failure ends the process with 101).
const Configuration& configuration();
const PackageInfo& package_info();
// The window template with this label (only "main" exists); none otherwise.
const shell::WindowConfig* window_template(std::string_view label);
// The template every editor window is made from.
const shell::WindowConfig& main_window();

// The current updater settings: the built values unless overridden.
UpdaterSettings updater_settings();
void set_updater_settings(UpdaterSettings settings);
// The built values.
UpdaterSettings default_updater_settings();
// The plug-in settings object: {"updater": {"endpoints": [...], "pubkey": ..., "requireSignedVersion": true}}.
support::Json plugin_settings();

} // namespace context
