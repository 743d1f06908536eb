/*
 * Turns compiled-in constants into the application's configuration and package information, and
 * holds the updater settings. The first call to an accessor builds both records together, checking
 * the development address and parsing the version; a failure there ends the process, so callers
 * never see a half-built record. The records are then handed out by reference and stay unchanged.
 * The updater settings are separate: they can be replaced at run time, so they sit behind a mutex
 * and are handed out as copies.
 */
#include "context/configuration.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace context {

namespace {

constexpr std::string_view UPDATE_ENDPOINT = "https://updates.lanternix.app/latest.json";
// Base64 of our minisign public-key file ("untrusted comment: minisign public key: <id>" and the key line).
constexpr std::string_view UPDATE_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEFBMDRCMEEyNzYzRjFDRUMKUldUc0hEOTJvckFFcXJiVXNnM3VmdTFPc0VW"
    "cGdKZFJyeVNaUW1YSlBsSDdGcmt2WXZwczM2ckUK";
// The key is written as two adjoining literals; checking the joined length stops the build if part
// of it gets lost.
static_assert(UPDATE_PUBKEY.size() == 152);
static_assert(CONTENT_SECURITY_POLICY.size() == 230);

// The views need not end in a zero byte, so their lengths are passed along with the text.
[[noreturn]] void fatal(std::string_view what, std::string_view error) {
    std::fprintf(stderr, "lanternix: the generated context could not be built: %.*s: %.*s\n", int(what.size()),
                 what.data(), int(error.size()), error.data());
    std::exit(101);
}

// A numeric identifier: digits, no leading zero unless it is "0".
bool numeric(std::string_view part, std::uint64_t& out) {
    if (part.empty() || (part.size() > 1 && part[0] == '0'))
        return false;
    // The conversion stops at the first non-digit and reports values beyond 64 bits, so both the
    // end position and the error code are tested: "12a" fails on the first, a 30-digit number on
    // the second.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading zero.
bool identifiers(std::string_view text, bool pre_release) {
    if (text.empty())
        return false;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches doubled dots and also a trailing one: after "rc." the next part starts at the
        // end of the text and is empty.
        if (part.empty())
            return false;
        bool all_digits = true;
        for (char c : part) {
            bool digit = c >= '0' && c <= '9';
            all_digits = all_digits && digit;
            if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-')
                return false;
        }
        // "rc.01" is refused as a pre-release but accepted as build text; "0a" passes in both
        // because it is not all digits.
        if (pre_release && all_digits && part.size() > 1 && part[0] == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// "http://host:port/": the scheme, a host and an optional numeric port.
Status check_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else
        return fail("unsupported scheme");
    auto host_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, host_end);
    auto colon = authority.rfind(':');
    auto host = authority.substr(0, colon);
    if (host.empty())
        return fail("missing host");
    if (colon != std::string_view::npos) {
        std::uint64_t port = 0;
        // A colon with nothing after it fails too, since numeric() refuses empty text.
        if (!numeric(authority.substr(colon + 1), port) || port > 65535)
            return fail("invalid port");
    }
    return {};
}

shell::WindowConfig main_template() {
    shell::WindowConfig w;
    w.label = std::string(MAIN_WINDOW_LABEL);
    w.create = false; // the setup step opens it
    w.url = "index.html";
    w.title = "";
    w.width = 1280;
    w.height = 820;
    w.min_width = 760;
    w.min_height = 540;
    w.center = false;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.fullscreen = w.maximized = false;
    w.focus = w.focusable = w.visible = w.decorations = w.shadow = true;
    w.transparent = false;
    w.title_bar_style = shell::TitleBarStyle::Visible;
    w.hidden_title = false;
    w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = false;
    w.content_protected = w.skip_taskbar = w.accept_first_mouse = false;
    w.drag_drop_enabled = true;
    w.zoom_hotkeys_enabled = w.incognito = w.javascript_disabled = false;
    w.use_https_scheme = w.browser_extensions_enabled = false;
    w.allow_link_preview = w.general_autofill_enabled = true;
    return w;
}

struct Built {
    Configuration configuration;
    PackageInfo package;
};

// Identity, windows, policy, locations, then the package information whose version is parsed;
// the development address is checked as well. Compiled values always pass.
Built build() {
    Built built;
    auto& c = built.configuration;
    c.product_name = std::string(PRODUCT_NAME);
    c.version = std::string(VERSION);
    c.identifier = std::string(IDENTIFIER);
    // main_window() takes the front of this list without looking, so it must never be empty and
    // the main window must come first.
    c.windows = {main_template()};
    c.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
    c.dev_url = std::string(DEV_URL);
    c.frontend_dist = std::string(FRONTEND_DIST);
    for (auto icon : BUNDLE_ICONS)
        c.bundle_icons.emplace_back(icon);
    if (auto ok = check_url(c.dev_url); !ok)
        fatal("development server address", ok.error());

    // The configuration keeps the version as text while the package information keeps it parsed;
    // both come from the same constant.
    auto version = parse_version(VERSION);
    if (!version)
        fatal("version", version.error());
    built.package = PackageInfo{.name = std::string(PRODUCT_NAME),
                                .version = *version,
                                .authors = "",
                                .description = "",
                                .package_name = std::string(PACKAGE_NAME)};
    return built;
}

const Built& built() {
    // Initialisation of a local static runs once, and other threads arriving meanwhile wait for
    // it.
    static const Built value = build();
    return value;
}

// Guards the override below, which stays empty until set_updater_settings() is first called.
std::mutex g_updater_mutex;
std::optional<UpdaterSettings> g_updater_override;

} // namespace

Result<SemanticVersion> parse_version(std::string_view text) {
    auto invalid = [&] { return fail("invalid version: " + std::string(text)); };
    SemanticVersion version;
    auto core = text;
    // Build text is cut off first because it may contain a dash. "1.4.0-rc.1+build-7" yields build
    // "build-7", then pre-release "rc.1", then "1.4.0". A second "+" ends up in the build text and
    // is refused there.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build = std::string(core.substr(plus + 1));
        if (!identifiers(version.build, false))
            return invalid();
        core = core.substr(0, plus);
    }
    // The first dash separates, so later ones belong to the pre-release: "1.0.0-a-b" has "a-b".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(core.substr(dash + 1));
        if (!identifiers(version.pre, true))
            return invalid();
        core = core.substr(0, dash);
    }
    auto first = core.find('.');
    auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos)
        return invalid();
    if (!numeric(core.substr(0, first), version.major) ||
        !numeric(core.substr(first + 1, second - first - 1), version.minor) ||
        !numeric(core.substr(second + 1), version.patch))
        return invalid();
    return version;
}

// Reverses parse_version: since leading zeros and empty suffixes are refused there, text it
// accepted comes back unchanged.
std::string to_string(const SemanticVersion& version) {
    auto text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre.empty())
        text += "-" + version.pre;
    if (!version.build.empty())
        text += "+" + version.build;
    return text;
}

const Configuration& configuration() { return built().configuration; }

const PackageInfo& package_info() { return built().package; }

// The result points into the static configuration, so the caller must not free it; null means that
// no template has this label.
const shell::WindowConfig* window_template(std::string_view label) {
    for (const auto& window : configuration().windows)
        if (window.label == label)
            return &window;
    return nullptr;
}

const shell::WindowConfig& main_window() { return configuration().windows.front(); }

UpdaterSettings default_updater_settings() {
    return UpdaterSettings{
        .endpoints = {std::string(UPDATE_ENDPOINT)}, .pubkey = std::string(UPDATE_PUBKEY), .require_signed_version = true};
}

UpdaterSettings updater_settings() {
    std::lock_guard lock(g_updater_mutex);
    // Returns a copy made under the lock, so a later replacement cannot change what the caller
    // holds.
    return g_updater_override ? *g_updater_override : default_updater_settings();
}

void set_updater_settings(UpdaterSettings settings) {
    std::lock_guard lock(g_updater_mutex);
    // Replaces the settings as a whole, not field by field. Even a value with no endpoints counts
    // as an override; to return to the built-in values, pass default_updater_settings().
    g_updater_override = std::move(settings);
}

support::Json plugin_settings() {
    // Works on one snapshot, so endpoints, key and signature flag come from the same settings even
    // if another thread replaces them meanwhile.
    auto updater = updater_settings();
    support::Json endpoints = support::Json::array();
    for (const auto& endpoint : updater.endpoints)
        endpoints.push_back(endpoint);
    return support::Json{{"updater",
                          {{"endpoints", std::move(endpoints)},
                           {"pubkey", updater.pubkey},
                           {"requireSignedVersion", updater.require_signed_version}}}};
}

} // namespace context
