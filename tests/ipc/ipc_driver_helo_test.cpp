// helo_templates through the driver with no account: the gate, the project check, the action
// reader and the history mode come before any account, keychain or network work.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver_process.h"
#include "support/json.h"
#include "support/temp_repo.h"

namespace {

using support::Json;

TEST(IpcDriverHelo, RefusesBeforeAnAccountIsNeeded) {
    TempDir home;
    TempRepo repo;
    TempRepo plain(false);
    TempRepo linked(false);
    TempRepo elsewhere;
    linked.symlink(".git", elsewhere.root() / ".git");
    const std::string T = "aaaaaaaa-1111-4111-8111-111111111111";
    std::string input;
    std::map<std::string, int> ids;
    auto add = [&](const std::string &name, const std::string &window, const char *cmd, Json args) {
        ids[name] = static_cast<int>(ids.size()) + 1;
        input += support::dump(
                     Json{{"window", window}, {"cmd", cmd}, {"args", std::move(args)}, {"id", ids[name]}}) +
                 "\n";
    };
    auto helo = [&](const std::string &name, const std::string &window, const std::string &root,
                    Json action) {
        add(name, window, "helo_templates",
            {{"root", root}, {"connection", "c"}, {"action", std::move(action)}});
    };
    for (auto window : {"plain", "linked"})
        input += support::dump(Json{{"window", window}, {"open", true}}) + "\n";
    add("open", "main", "open_project", {{"root", repo.root().string()}});
    add("open_plain", "plain", "open_project", {{"root", plain.root().string()}});
    add("open_linked", "linked", "open_project", {{"root", linked.root().string()}});
    const std::string root = repo.root().string();
    helo("preview", "main", root,
         {{"kind", "preview"}, {"resource", T}, {"operation", "Render"}, {"reviewed", "f"}});
    helo("other_root", "main", root + "/x", {{"kind", "records"}});
    helo("delete", "main", root, {{"kind", "delete"}});
    helo("no_keep_local", "main", root,
         {{"kind", "refresh"}, {"resource", T}, {"reviewed", "f"}, {"revisions", Json::array()}});
    helo("no_repository", "plain", plain.root().string(),
         {{"kind", "import"}, {"resource", T}, {"reviewed", "f"}, {"commit", true}});
    helo("linked_git", "linked", linked.root().string(),
         {{"kind", "import"}, {"resource", T}, {"reviewed", "f"}, {"commit", true}});
    helo("records", "main", root, {{"kind", "records"}});

    auto lines = run_driver_in(home.path(), input,
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string() + " ");
    std::map<int, Json> replies;
    for (const auto &line : lines)
        if (line.contains("id"))
            replies[line["id"].get<int>()] = line;
    auto err = [&](const std::string &name) {
        return replies[ids[name]].value("err", std::string("(no error)"));
    };
    const std::string prefix = "invalid args `action` for command `helo_templates`: ";
    EXPECT_EQ(err("preview"), "operation_disabled");
    EXPECT_EQ(err("other_root"), "wrong_workspace");
    EXPECT_TRUE(err("delete").starts_with(prefix + "unknown variant `delete`, expected one of `records`"))
        << err("delete");
    EXPECT_EQ(err("no_keep_local"), prefix + "missing field `keep_local`");
    EXPECT_EQ(err("no_repository"), "git_required");
    EXPECT_EQ(err("linked_git"), "invalid_source");
    EXPECT_EQ(err("records"), "lanternix_profile_required");
    EXPECT_FALSE(std::filesystem::exists(repo.root() / ".lanternix"));
    EXPECT_FALSE(std::filesystem::exists(plain.root() / ".git"));
}

} // namespace
