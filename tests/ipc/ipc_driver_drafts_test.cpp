// provider_draft through the driver on a temporary repository, with no Secret Service: committed
// sources, the window's project check, and the argument errors of its request.
#include <gtest/gtest.h>

#include "driver_process.h"
#include "support/json.h"
#include "support/temp_repo.h"

using support::Json;

// Checks how the driver answers draft requests, from parsing the arguments to reading a committed
// file. A temporary repository with one commit is opened as the project, then sixteen numbered
// requests go out in one batch and the replies are gathered by id. Some requests are well formed
// and others break one rule each, so the error text shows which stage stopped them: argument
// parsing, the project check, the source lookup or the profile requirement. The numbers beside the
// requests must match the counter, because the expectations use them directly.
TEST(IpcDriverDrafts, SourcesWorkspaceAndRequestErrors) {
    TempRepo repo;
    auto head = repo.commit("first", {{"emails/a.html", "<p>a</p>\n"}, {"notes.txt", "n\n"}});
    std::string root = repo.root().string();
    TempDir scratch;
    const std::string uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

    // Carries no id, so it has no part in the reply count checked below.
    std::string input = support::dump(Json{{"window", "main"}, {"open", true}}) + "\n";
    int id = 0;
    auto add = [&](Json args, std::string window = "main") {
        input +=
            support::dump(Json{
                {"window", window}, {"cmd", "provider_draft"}, {"args", std::move(args)}, {"id", ++id}}) +
            "\n";
    };
    auto draft = [&](Json action) { add(Json{{"root", root}, {"action", std::move(action)}}); };
    // Takes id 0 without touching the counter, so the first draft request is number 1. It has to
    // precede the drafts, which need an open project.
    input += support::dump(
                 Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}, {"id", 0}}) +
             "\n";
    draft({{"kind", "source"}, {"path", "emails/a.html"}});                                     // 1
    // This path was never committed, and the answer is a null "ok", not an error. The upper-case
    // extension passes, while notes.txt without a commit is refused.
    draft({{"kind", "source"}, {"path", "emails/x.HTM"}});                                      // 2
    draft({{"kind", "source"}, {"path", "notes.txt"}});                                         // 3
    // The same file that is refused without a commit is returned when the commit is named.
    draft({{"kind", "source"}, {"path", "notes.txt"}, {"commit", head}});                       // 4
    // Forty letters have the form of a commit id, but the repository has no such commit.
    draft({{"kind", "source"}, {"path", "emails/a.html"}, {"commit", std::string(40, 'a')}});   // 5
    // Even a kind that reads no file is held to the window's project, as request 7 is.
    add({{"root", "/elsewhere"}, {"action", {{"kind", "accounts"}}}});                          // 6
    add({{"root", "/elsewhere"}, {"action", {{"kind", "source"}, {"path", "emails/a.html"}}}}); // 7
    draft({{"kind", "bogus"}});                                                                 // 8
    // The array form of an action: "browse_saved" is taken as the kind, which leaves 0 of the 3
    // elements it needs, hence the length in the error.
    draft(Json::array({"browse_saved"}));                                                       // 9
    // The braced upper-case and urn: spellings of the ids and the unknown member all get through
    // parsing, since the reply is the profile error and not an argument error.
    draft({{"kind", "create"},
           {"connection", "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"},
           {"destination", "list1"},
           {"id", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
           {"source", {{"path", "emails/a.html"}, {"commit", head}}},
           {"metadata", {{"name", "n"}, {"subject", "s"}}},
           {"content", {{"html", "<p>a</p>"}}},
           {"unknown", true}});                                                                         // 10
    // A number is read as a variant index. With five operations the valid indexes are 0 to 4, so 5
    // is the first one out of range.
    draft({{"kind", "mailchimp_sections"}, {"connection", uuid}, {"request", {{"operation", 5}}}});     // 11
    // The capital M makes the provider unknown, and this is reported as an argument error with the
    // usual prefix.
    draft({{"kind", "latest"}, {"provider", "Mailchimp"}, {"connection", uuid}, {"destination", "d"}}); // 12
    draft({{"kind", "mailchimp_sections"},
           {"connection", uuid},
           {"request", {{"operation", "list"}, {"offset", 0}}}}); // 13

    // Another command without a root, on the same counter, so its requests continue as 14 to 16.
    auto accounts = [&](Json action) {
        input += support::dump(Json{{"window", "main"},
                                    {"cmd", "provider_accounts"},
                                    {"args", {{"action", action}}},
                                    {"id", ++id}}) +
                 "\n";
    };
    accounts({{"kind", "accounts"}});                           // 14
    accounts({{"kind", "auth_options"}});                       // 15
    accounts({{"kind", "destinations"}, {"connection", uuid}}); // 16

    // The bus address names a socket that the test never creates, which keeps the driver away from
    // the desktop session's Secret Service.
    auto lines = run_driver_in(scratch.path(), input,
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "no-bus").string() + " ");
    std::map<int, Json> replies;
    for (const auto &line : lines)
        if (line.contains("id"))
            replies[line["id"].get<int>()] = line;
    // Requests 0 to 16 make 17 replies. The test stops here if one is absent, because indexing the
    // map below would quietly create an empty entry.
    ASSERT_EQ(replies.size(), std::size_t(id + 1)) << support::dump(Json(lines));
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0];
    EXPECT_EQ(replies[1]["ok"], (Json{{"id", head}, {"content", "<p>a</p>\n"}}));
    EXPECT_EQ(replies[2]["ok"], nullptr) << replies[2];
    EXPECT_EQ(replies[3]["err"], "invalid_source");
    EXPECT_EQ(replies[4]["ok"], (Json{{"id", head}, {"content", "n\n"}}));
    EXPECT_EQ(replies[5]["err"], "invalid_source");
    EXPECT_EQ(replies[6]["err"], "wrong_workspace");
    EXPECT_EQ(replies[7]["err"], "wrong_workspace");
    const std::string prefix = "invalid args `action` for command `provider_draft`: ";
    EXPECT_EQ(
        replies[8]["err"],
        prefix + "unknown variant `bogus`, expected one of `mailchimp_sections`, `accounts`, `auth_options`, "
                 "`connect_oauth`, `connect`, `disconnect`, `destinations`, `browse`, `browse_saved`, "
                 "`source`, `read`, `latest`, `capture`, `create`, `update`, `resume`, `receipts`, `test`");
    EXPECT_EQ(replies[9]["err"],
              prefix + "invalid length 0, expected struct variant Action::BrowseSaved with 3 elements");
    EXPECT_EQ(replies[10]["err"], "lanternix_profile_required");
    // Only the end of the message is compared, so the wording before it may change.
    EXPECT_TRUE(replies[11]["err"].get<std::string>().ends_with("expected variant index 0 <= i < 5"))
        << replies[11];
    EXPECT_EQ(replies[12]["err"], prefix + "unknown_provider");
    EXPECT_EQ(replies[13]["err"], "lanternix_profile_required");
    // Listing accounts works without a profile and gives an empty list, while auth_options next to
    // it requires one.
    EXPECT_EQ(replies[14]["ok"], Json::array());
    EXPECT_EQ(replies[15]["err"], "lanternix_profile_required");
    EXPECT_EQ(replies[16]["err"], "operation_disabled");
}
