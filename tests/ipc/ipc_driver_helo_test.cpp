// helo_templates through the driver with no account: the gate, the project check, the action
// reader and the history mode come before any account, keychain or network work.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver_process.h"
#include "support/json.h"
#include "support/temp_repo.h"

namespace {

using support::Json;

// Opens `root` in the window `main`, runs each named action against it and answers the error of
// each by name.
std::map<std::string, std::string> errors(const TempDir &home, const std::string &root,
                                          const std::vector<std::pair<std::string, Json>> &actions,
                                          const std::string &root_sent = "") {
    // The whole input is written before the driver starts, one JSON request per line. The project
    // is opened first, with id 0, because the later requests are checked against it.
    std::string input =
        support::dump(
            Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}, {"id", 0}}) +
        "\n";
    // Ids start at 1, so id minus 1 is the index of the action. `root_sent` replaces the root in
    // these requests but not in the opening one, which lets a test name a folder other than the
    // open project.
    for (std::size_t i = 0; i < actions.size(); ++i)
        input += support::dump(Json{{"window", "main"},
                                    {"cmd", "helo_templates"},
                                    {"args",
                                     {{"root", root_sent.empty() ? root : root_sent},
                                      {"connection", "c"},
                                      {"action", actions[i].second}}},
                                    {"id", i + 1}}) +
                 "\n";
    // Points the session bus at a socket that is not there, so the run cannot reach the keychain
    // of the person running the tests.
    auto lines = run_driver_in(home.path(), input,
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string() + " ");
    std::map<std::string, std::string> out;
    // Lines without an id are no replies, and id 0 is the opening of the project. A reply without
    // `err` is kept as "(no error)", so an unexpected success shows up in the comparison.
    for (const auto &line : lines)
        if (line.contains("id") && line["id"].get<std::size_t>() > 0)
            out[actions[line["id"].get<std::size_t>() - 1].first] =
                line.value("err", std::string("(no error)"));
    return out;
}

// Each request stops at a different check, and the error tells which one.
// `lanternix_profile_required` is the furthest a request can get here: it means that the earlier
// checks were passed.
TEST(IpcDriverHelo, RefusesBeforeAnAccountIsNeeded) {
    TempDir home;
    TempRepo repo;
    const std::string T = "aaaaaaaa-1111-4111-8111-111111111111";
    // Used on two folders that cannot take an import, so the git check is what differs between the
    // answers.
    const Json import = {{"kind", "import"}, {"resource", T}, {"reviewed", "f"}, {"commit", true}};
    auto err = errors(
        home, repo.root().string(),
        {{"preview", {{"kind", "preview"}, {"resource", T}, {"operation", "Render"}, {"reviewed", "f"}}},
         {"delete", {{"kind", "delete"}}},
         {"no_keep_local",
          {{"kind", "refresh"}, {"resource", T}, {"reviewed", "f"}, {"revisions", Json::array()}}},
         {"records", {{"kind", "records"}}}});
    // Errors of the argument reader carry this prefix; those of the later checks are bare codes.
    const std::string prefix = "invalid args `action` for command `helo_templates`: ";
    EXPECT_EQ(err["preview"], "operation_disabled");
    // Only the start is compared, because the list of accepted kinds goes on after `records`.
    EXPECT_TRUE(err["delete"].starts_with(prefix + "unknown variant `delete`, expected one of `records`"))
        << err["delete"];
    EXPECT_EQ(err["no_keep_local"], prefix + "missing field `keep_local`");
    EXPECT_EQ(err["records"], "lanternix_profile_required");
    // `root` is open but the request names a path below it, which is not the active project.
    EXPECT_EQ(errors(home, repo.root().string(), {{"other", {{"kind", "records"}}}},
                     repo.root().string() + "/x")["other"],
              "wrong_workspace");

    // A folder without git. The answer is about git and not about the profile, so this check comes
    // before the account is looked for.
    TempRepo plain(false);
    EXPECT_EQ(errors(home, plain.root().string(), {{"import", import}})["import"], "git_required");
    TempRepo linked(false);
    TempRepo elsewhere;
    // Here `.git` exists but is a link to another repository. It is refused with its own code, not
    // taken for a missing one.
    linked.symlink(".git", elsewhere.root() / ".git");
    EXPECT_EQ(errors(home, linked.root().string(), {{"import", import}})["import"], "invalid_source");
    // The refused actions must leave nothing behind, neither a state folder in the project nor a
    // new repository in the plain folder.
    EXPECT_FALSE(std::filesystem::exists(repo.root() / ".lanternix"));
    EXPECT_FALSE(std::filesystem::exists(plain.root() / ".git"));
}

} // namespace
