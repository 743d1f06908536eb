/*
 * Pins which commands each kind of window may call by asking the one shared Authority about pairs
 * of command and window label. One test sorts the whole command list by the window kinds that pass
 * and compares the group sizes; others go through chosen pairs, the resolved grants and the
 * application manifest. The totals depend on one another, so adding a command or moving it to
 * another window means updating several of them together.
 */
#include "context/capabilities.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ipc/command_list.h"

namespace {

using capabilities::Authority;

const std::string UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Label {
    std::string name;
    std::string kind; // which grant set the label should reach
};

// The two editor labels should behave alike. "mainx" is there to show that the grant for "main"
// needs the whole label, not a prefix.
std::vector<Label> labels() {
    return {{"main", "editor"},
            {"project-window-" + UUID, "editor"},
            {"detached-tab-" + UUID, "detached"},
            {"eml-window-" + UUID, "eml"},
            {"tools-window-" + UUID, "none"},
            {"terminal-window-" + UUID, "none"},
            {"mainx", "none"}};
}

TEST(Capabilities, EveryCommandIsGrantedToExactlyItsWindowKinds) {
    const auto& authority = Authority::get();
    // Group the commands by the set of window kinds the check lets through; the groups are the grants.
    std::map<std::set<std::string>, int> groups;
    for (const auto& command : ipc::command_list()) {
        // A set of kinds, so "main" and a project window add a single "editor" entry; whether the
        // two agree is left to the next test.
        std::set<std::string> passed;
        for (const auto& label : labels()) {
            auto r = authority.check(command.name, label.name);
            if (r) {
                passed.insert(label.kind);
                // A check that passes returns the grants that allowed it, so an empty list would
                // be a pass without a reason.
                EXPECT_FALSE(r->empty()) << command.name;
            } else {
                EXPECT_EQ(r.error(), "Command " + std::string(command.name) + " not allowed by ACL");
            }
            // main and project windows always agree, and nothing reaches the three labels without a grant.
            EXPECT_FALSE(label.kind == "none" && r) << command.name << " from " << label.name;
        }
        // A command that no window may call lands under the empty set, which is not among the
        // expected groups, so it fails the comparison.
        groups[passed]++;
    }
    // The groups add up to 56 + 111 + 5 + 1 = 173, the number of application commands in the
    // resolved table below. An editor window thus reaches 56 + 111 = 167 of them.
    std::map<std::set<std::string>, int> expected{{{"editor", "detached", "eml"}, 56},
                                                  {{"editor"}, 111},
                                                  {{"detached"}, 5},
                                                  {{"eml"}, 1}};
    EXPECT_EQ(groups, expected);
}

// Compares the verdicts only, not the grants behind them.
TEST(Capabilities, MainAndProjectWindowsAgreeOnEveryCommand) {
    const auto& authority = Authority::get();
    for (const auto& command : ipc::command_list())
        EXPECT_EQ(authority.check(command.name, "main").has_value(),
                  authority.check(command.name, "project-window-" + UUID).has_value())
            << command.name;
}

TEST(Capabilities, EdgeCasesOfTheGrants) {
    const auto& a = Authority::get();
    const std::string detached = "detached-tab-" + UUID, eml = "eml-window-" + UUID, tools = "tools-window-" + UUID;
    // The pairs show that grants go by single command, not by plugin: "plugin:dialog|open" passes
    // where "plugin:dialog|message" does not. Commands and labels match exactly, so a capital
    // letter or a trailing space is enough for a refusal.
    struct Case {
        std::string key, label;
        bool passes;
    } cases[] = {
        {"save_source", "main", true},
        {"save_source", "project-window-" + UUID, true},
        {"save_source", detached, false},
        {"save_detached_source", detached, true},
        {"save_detached_source", "main", false},
        {"close_eml_window", eml, true},
        {"close_eml_window", "main", false},
        {"close_eml_window", detached, false},
        {"parse_eml_source", "main", true},
        {"parse_eml_source", detached, true},
        {"parse_eml_source", eml, true},
        {"plugin:event|listen", tools, false},
        {"plugin:event|listen", "terminal-window-" + UUID, false},
        {"plugin:event|listen", eml, true},
        {"test_dock_menu", "main", false},
        {"test_dock_menu", eml, false},
        {"plugin:dialog|open", "main", true},
        {"plugin:dialog|open", detached, true},
        {"plugin:dialog|open", eml, true},
        {"plugin:dialog|message", "main", false},
        {"plugin:dialog|save", "main", false},
        {"plugin:updater|check", "main", false},
        {"plugin:updater|download_and_install", "main", false},
        {"plugin:window|set_title", "main", true},
        {"plugin:window|start_dragging", detached, true},
        {"plugin:window|close", "main", false},
        {"plugin:app|version", eml, true},
        {"save_source", "mainx", false},
        {"save_source", "Main", false},
        {"Save_source", "main", false},
        {"save_source ", "main", false},
        {"no_such_command", "main", false},
    };
    for (const auto& c : cases) {
        auto r = a.check(c.key, c.label);
        EXPECT_EQ(r.has_value(), c.passes) << c.key << " from " << c.label;
        if (!r) {
            // The message repeats the command as it was asked for, including a trailing space or
            // unusual case.
            EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
        }
    }
}

TEST(Capabilities, PagesOfAnotherOriginAreGrantedNothing) {
    // The other checks leave the origin out. With a remote one, even the label "main" does not
    // help, and the message is the same as for a missing grant.
    auto r = Authority::get().check("build_feature_signature", "main", capabilities::Origin::Remote);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command build_feature_signature not allowed by ACL");
}

TEST(Capabilities, TheChannelFetchIsExempt) {
    // Asked from a tools window, which has no grants, so the pass cannot come from one.
    EXPECT_TRUE(Authority::get().check(capabilities::CHANNEL_FETCH, "tools-window-" + UUID));
}

TEST(Capabilities, ResolvedTableHoldsTheApplicationAndShellCommands) {
    const auto& access = Authority::get().access();
    int app = 0, plugin = 0;
    // The map goes from command to the grants that allow it. Shell commands are told apart by
    // their "plugin:" prefix, and all other keys count as application commands.
    for (const auto& [key, grants] : access.allowed) {
        (key.starts_with("plugin:") ? plugin : app)++;
        EXPECT_FALSE(grants.empty());
        if (key.starts_with("plugin:")) {
            EXPECT_EQ(grants.size(), 3u) << key; // the shell set is the same in all three capabilities
        }
    }
    EXPECT_EQ(app, 173);
    EXPECT_EQ(plugin, 96);
    // With no deny entries, a refusal comes from the lack of a grant.
    EXPECT_TRUE(access.denied.empty());
}

TEST(Capabilities, ApplicationManifestDeclaresAnAllowAndDenyPerName) {
    const auto& manifests = Authority::get().manifests();
    const auto& app = manifests.at(std::string(capabilities::APP_MANIFEST));
    // 195 names with one allow and one deny permission each make the 390 permissions checked next.
    // That is 22 names more than the 173 application commands holding a grant.
    EXPECT_EQ(capabilities::declared_commands().size(), 195u);
    EXPECT_EQ(app.permissions.size(), 390u);
    EXPECT_TRUE(app.default_set.empty());
    // Gathered in a set so that the checks below do not depend on the order of the manifest.
    std::set<std::string> identifiers;
    for (const auto& p : app.permissions)
        identifiers.insert(p.identifier);
    EXPECT_TRUE(identifiers.contains("allow-git-stage-folder"));
    EXPECT_TRUE(identifiers.contains("deny-git-stage-folder"));
    EXPECT_TRUE(identifiers.contains("allow-test-dock-menu"));
    // The flag picks the "allow-" or "deny-" prefix, and underscores in the name become hyphens.
    EXPECT_EQ(capabilities::permission_identifier(true, "git_stage_folder"), "allow-git-stage-folder");
    EXPECT_EQ(capabilities::permission_identifier(false, "s3_storage"), "deny-s3-storage");
    // Declared-only names are in the manifest but granted nowhere.
    for (auto name : ipc::declared_only_commands()) {
        EXPECT_TRUE(identifiers.contains(capabilities::permission_identifier(true, name)));
        EXPECT_FALSE(Authority::get().access().allowed.contains(name)) << name;
    }
}

// A "*" stands for any run of characters, also an empty one, and the pattern must cover the whole
// label with case respected. For "a*b*c" and "axxbyyc" the stars take "xx" and "yy"; "axxbyy"
// fails because no "c" is left for the end.
TEST(Capabilities, LabelPatterns) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    } cases[] = {
        {"main", "main", true},          {"main", "mainx", false},         {"main", "xmain", false},
        {"main", "", false},             {"project-window-*", "project-window-", true},
        {"project-window-*", "project-window-a-b", true},                   {"project-window-*", "project-windo", false},
        {"*", "", true},                 {"a*b*c", "axxbyyc", true},        {"a*b*c", "axxbyy", false},
        {"eml-window-*", "Eml-window-1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(capabilities::pattern_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
}

} // namespace
