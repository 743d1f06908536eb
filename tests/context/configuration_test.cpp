/*
 * Pins the built-in configuration value by value: the product identity, the security policy, the
 * main window's template and the updater settings, and also covers version parsing. The window
 * template is tried out in a headless shell to show that its limits take effect. Updater settings
 * are shared by the whole process, so the test that overrides them puts the defaults back before
 * it ends.
 */
#include "context/configuration.h"

#include <gtest/gtest.h>

#include "platform/shell_headless.h"
#include "support/base64.h"

TEST(Configuration, IdentityAndPackage) {
    const auto& config = context::configuration();
    EXPECT_EQ(config.product_name, "Lanternix");
    EXPECT_EQ(config.version, "1.0.22");
    EXPECT_EQ(config.identifier, context::IDENTIFIER);
    const auto& package = context::package_info();
    EXPECT_EQ(package.name, "Lanternix");
    // The two empty strings are the pre-release and build parts, which "1.0.22" does not have.
    EXPECT_EQ(package.version, (context::SemanticVersion{1, 0, 22, "", ""}));
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "");
    EXPECT_EQ(package.package_name, "lanternix-desktop");
    EXPECT_EQ(config.dev_url, "http://127.0.0.1:1420/");
    EXPECT_EQ(config.frontend_dist, "../dist");
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.png"}));
}

// The root page test in assets_test.cpp spells out this same policy with hashes inserted, so a
// change to the text has to be made in both places.
TEST(Configuration, ContentSecurityPolicyIsExact) {
    const auto& policy = context::configuration().content_security_policy;
    EXPECT_EQ(policy.size(), 230u);
    EXPECT_EQ(policy, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: "
                      "http://ipc.localhost; img-src 'self' data: blob: https:; frame-src 'self' blob:; "
                      "worker-src 'self' blob:; object-src 'none'; base-uri 'none'");
}

TEST(Configuration, MainWindowTemplate) {
    ASSERT_EQ(context::configuration().windows.size(), 1u);
    // Compares addresses: the lookup must return the same object as main_window, not a copy. A
    // label without a template gives null.
    EXPECT_EQ(context::window_template("main"), &context::main_window());
    EXPECT_EQ(context::window_template("project-window-1"), nullptr);
    const auto& w = context::main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_FALSE(w.create);
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 820);
    EXPECT_EQ(w.min_width, 760);
    EXPECT_EQ(w.min_height, 540);
    // These fields are optional, and the check is that none of them is set.
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.traffic_light_position || w.parent);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.hidden_title || w.always_on_top ||
                 w.always_on_bottom || w.visible_on_all_workspaces || w.content_protected || w.skip_taskbar ||
                 w.accept_first_mouse || w.zoom_hotkeys_enabled || w.incognito || w.javascript_disabled ||
                 w.use_https_scheme || w.browser_extensions_enabled);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.focus && w.focusable && w.visible &&
                w.decorations && w.shadow && w.drag_drop_enabled && w.allow_link_preview && w.general_autofill_enabled);
    EXPECT_EQ(w.title_bar_style, shell::TitleBarStyle::Visible);
}

TEST(Configuration, WindowFromTheTemplateKeepsItsMinimumAndNoMaximum) {
    shell::HeadlessApp app;
    EXPECT_TRUE(app.window_labels().empty()); // the configuration alone opens nothing
    ASSERT_TRUE(app.create_window(context::main_window()));
    // The template's 1280 by 820 comes out unchanged in physical pixels, so the headless window
    // works at a scale of one.
    EXPECT_EQ(app.inner_size("main"), (shell::PhysicalSize{1280, 820}));
    EXPECT_EQ(app.title("main"), "");
    ASSERT_TRUE(app.set_size("main", {100, 100}));
    // The request for 100 by 100 is raised to the template's minimum in both directions.
    EXPECT_EQ(app.inner_size("main"), (shell::PhysicalSize{760, 540}));
    ASSERT_TRUE(app.set_size("main", {9000, 9000}));
    EXPECT_EQ(app.inner_size("main"), (shell::PhysicalSize{9000, 9000}));
}

TEST(Configuration, UpdaterSettingsHaveTheRightForm) {
    auto settings = context::default_updater_settings();
    ASSERT_EQ(settings.endpoints.size(), 1u);
    EXPECT_TRUE(settings.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(settings.endpoints[0].ends_with("/latest.json"));
    EXPECT_TRUE(settings.require_signed_version);
    ASSERT_EQ(settings.pubkey.size(), 152u);
    // The setting is base64 around a whole key file, whose second line is base64 again, hence the
    // two decoding steps.
    auto file = support::base64_decode(settings.pubkey);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->starts_with("untrusted comment: minisign public key: "));
    auto newline = file->find('\n');
    // Takes the text between the first newline and the file's last byte, its closing newline. The
    // 42 bytes expected of the key correspond to 56 base64 characters.
    auto key = support::base64_decode(file->substr(newline + 1, file->size() - newline - 2));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 42u); // algorithm "Ed", key id, Ed25519 public key
    EXPECT_TRUE(key->starts_with("Ed"));

    auto json = context::plugin_settings();
    // An exact text comparison, so it also fixes the order of the keys and the camel case of
    // requireSignedVersion.
    EXPECT_EQ(support::dump(json), "{\"updater\":{\"endpoints\":[\"" + settings.endpoints[0] + "\"],\"pubkey\":\"" +
                                       settings.pubkey + "\",\"requireSignedVersion\":true}}");
}

TEST(Configuration, UpdaterSettingsCanBeOverriddenInProcess) {
    context::set_updater_settings({.endpoints = {"http://127.0.0.1:9/latest.json"}, .pubkey = "k"});
    EXPECT_EQ(context::updater_settings().endpoints.at(0), "http://127.0.0.1:9/latest.json");
    EXPECT_EQ(context::plugin_settings()["updater"]["pubkey"], "k");
    // Other tests read the same settings, so the defaults must return. A failed EXPECT above lets
    // the test run on to this line; a failed ASSERT would skip it.
    context::set_updater_settings(context::default_updater_settings());
    EXPECT_EQ(context::updater_settings().pubkey.size(), 152u);
}

TEST(Configuration, SemanticVersions) {
    EXPECT_EQ(context::parse_version("2.0.0-rc.1+build.5"), (context::SemanticVersion{2, 0, 0, "rc.1", "build.5"}));
    EXPECT_EQ(context::to_string(*context::parse_version("2.0.0-rc.1+build.5")), "2.0.0-rc.1+build.5");
    // "0a" may start with a zero because it contains a letter; the purely numeric "01" in the list
    // below may not.
    EXPECT_EQ(context::parse_version("1.0.0-0a"), (context::SemanticVersion{1, 0, 0, "0a", ""}));
    // The 20-digit number is well formed but too large for 64 bits, so overflow is refused like
    // bad syntax. The error repeats the input unchanged.
    for (auto bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.-1", "1.0.0-", "1.0.0+", "1.0.0-01",
                     "1.0.0-a..b", "v1.0.0", "1.0.0 ", "1.0.x", "99999999999999999999.0.0"})
        EXPECT_EQ(context::parse_version(bad).error(), std::string("invalid version: ") + bad) << bad;
}
