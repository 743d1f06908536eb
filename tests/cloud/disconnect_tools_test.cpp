/*
 * Exercises two operations on a connected account: dropping the connection, and sending one
 * allowed tool call to the MCP endpoint. The disconnect test watches the stored secret, the
 * emitted events and a counter together, since they must move together or not at all. The tool
 * tests share a fixture with a locked workspace and a seeded record. They check the exact request
 * sent, how results and errors are unpacked, and that a bad tool, context or folder is refused
 * before any traffic.
 */
#include "cloud/disconnect_tools.h"

#include <gtest/gtest.h>

#include "cloud/client.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/fake_cloud.h"
#include "support/random.h"
#include "support/temp_project.h"

namespace disconnect_tools_test {

namespace {

using cloud::Tokens;
using support::Json;
using testing_support::FakeCloud;
using testing_support::Reply;

Tokens record(std::string context = "ctx-1") {
    return Tokens{cloud::GrantKind::oauth, "access-1",         "refresh-1",
                  FakeCloud::NOW + 3600,   std::move(context), std::nullopt};
}

TEST(CloudDisconnect, ForgetsAndAnnounces) {
    FakeCloud cloud;
    shell::HeadlessApp app;
    // Taken first because the counter belongs to the process, not to this test, so only the
    // difference from here can be checked.
    auto ticket = cloud::CONNECT_CANCELLATION.load();
    ASSERT_TRUE(cloud::cloud_disconnect(app)); // nothing connected
    // Even with nothing connected, the text null is written instead of leaving the item absent; a
    // later load that finds it does not look for legacy items.
    EXPECT_EQ(cloud.secret(), "null");
    EXPECT_EQ(app.events_named("lanternix:oauth-changed").size(), 1u);
    EXPECT_EQ(cloud::CONNECT_CANCELLATION.load(), ticket + 1);

    // No Secret Service: nothing changes and nobody is told.
    cloud.keychain.fail(testing_support::FakeKeychain::Op::add, platform::keychain::Error::Code::unavailable);
    // Add fails as well as update, so the write cannot succeed whether it creates the item or
    // replaces it.
    cloud.keychain.fail(testing_support::FakeKeychain::Op::update,
                        platform::keychain::Error::Code::unavailable);
    EXPECT_EQ(cloud::cloud_disconnect(app).error(), "lanternix_keychain");
    EXPECT_EQ(app.events_named("lanternix:oauth-changed").size(), 1u);
    EXPECT_EQ(cloud::CONNECT_CANCELLATION.load(), ticket + 1);
}

class CloudTool : public ::testing::Test {
protected:
    // Locks the window to the project folder and stores a record with ctx-1, the two things a call
    // must agree with. A test gets a refusal by passing call() a different context or root.
    CloudTool() {
        workspace.lock("main").value().set(project.path());
        cloud.seed(record());
    }

    Result<Json> call(std::string_view tool, Json arguments, std::string context = "ctx-1",
                      std::filesystem::path root = {}) {
        return cloud::cloud_tool("main", workspace, root.empty() ? project.path() : root, context, tool,
                                 std::move(arguments));
    }
    // cloud has to be declared before origins, which reads the server's address from it during
    // construction.
    FakeCloud cloud;
    TempDir project;
    project::Workspace workspace;
    // The MCP endpoint is the loopback fake as well.
    cloud::testing::ScopedOrigins origins{cloud.server.origin(), cloud.server.origin()};
};

TEST_F(CloudTool, SendsOneToolCall) {
    cloud.server.script("POST", "/",
                        {Reply{200, R"({"result":{"structuredContent":{"clients":[],"context":"x"}}})"}});
    // The root is passed with a trailing separator and must still count as the locked folder.
    auto reply = call("list_email_clients", Json::object(), "ctx-1", project.path() / "");
    ASSERT_TRUE(reply) << reply.error();
    // The reply's own context, x, is replaced by the one the caller passed, so a server cannot
    // label a result with another connection.
    EXPECT_EQ(support::dump(*reply), R"({"clients":[],"context":"ctx-1"})");

    auto requests = cloud.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = Json::parse(requests[0].body);
    // The id is random, so its shape is checked first and a fixed text then takes its place, which
    // lets the rest of the body be compared as a whole.
    EXPECT_TRUE(support::is_uuid(body["id"].get<std::string>()));
    body["id"] = "id";
    EXPECT_EQ(
        support::dump(body),
        R"({"id":"id","jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"list_email_clients"}})");
    EXPECT_EQ(testing_support::header(requests[0], "Authorization"), "Bearer access-1");
    EXPECT_EQ(testing_support::header(requests[0], "Accept"), "application/json, text/event-stream");
    EXPECT_EQ(testing_support::header(requests[0], "MCP-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(testing_support::header(requests[0], "Content-Type"), "application/json");

    // The refusal comes with HTTP 200: isError in the result marks it, and the code from the
    // structured content ends up in the message.
    cloud.server.script("POST", "/",
                        {Reply{200, R"({"result":{"isError":true,"structuredContent":{"code":"quota"}}})"}});
    EXPECT_EQ(call("start_email_rendering", Json::object()).error(),
              "Lanternix rejected the request (quota)");
    // Null content is treated as an empty object, which can take the context. The string in the
    // next script has nowhere to put one and is an error.
    cloud.server.script("POST", "/", {Reply{200, R"({"result":{"structuredContent":null}})"}});
    EXPECT_EQ(support::dump(call("get_account_limits", Json::object()).value()), R"({"context":"ctx-1"})");
    cloud.server.script("POST", "/", {Reply{200, R"({"result":{"structuredContent":"text"}})"}});
    EXPECT_EQ(call("get_account_limits", Json::object()).error(),
              "Lanternix returned an unexpected response");
}

TEST_F(CloudTool, RefusedBeforeAnyRequest) {
    // Names must match exactly, so a capital letter or a missing s is enough to refuse. Arguments
    // must be an object: an array, a string and null get the same error as an unknown tool.
    for (auto [tool, arguments] : std::initializer_list<std::pair<const char *, Json>>{
             {"List_email_clients", Json::object()},
             {"list_email_client", Json::object()},
             {"list_email_clients", Json::array()},
             {"list_email_clients", Json("x")},
             {"list_email_clients", Json(nullptr)},
         })
        EXPECT_EQ(call(tool, arguments).error(), "Unsupported screenshot operation") << tool;
    EXPECT_EQ(call("list_email_clients", Json::object(), "ctx-0").error(), "lanternix_connection_changed");
    EXPECT_EQ(call("list_email_clients", Json::object(), "ctx-1", project.path().parent_path()).error(),
              "lanternix_workspace_changed");
    // The empty log shows that the checks run before the access token is sent anywhere.
    EXPECT_TRUE(cloud.server.requests().empty());
}

} // namespace

} // namespace disconnect_tools_test
