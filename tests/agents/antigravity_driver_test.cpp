// An Antigravity chat turn through the command surface, with a fake `agy` first on PATH that speaks
// the agent client protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "chat/response_schema.h"
#include "context/configuration.h"
#include "ipc/driver_process.h"
#include "support/fake_agent.h"
#include "support/json.h"
#include "support/temp_project.h"

namespace antigravity_driver_test {

namespace {

namespace fs = std::filesystem;
using support::Json;

// Runs whole chat turns through the driver process against a scripted `agy` and checks both sides
// of the talk. The constants are shell lines with which the fake answers the requests numbered 1,
// 2, 3 and 5. The fixture builds a throwaway home, project and temp folder; its send() starts a
// driver, plays open_project and chat_send, and returns the chat reply. The tests then read what
// the fake recorded, because its work folder is gone by that time. A scenario has to be set before
// send() is called.
const std::string INIT = R"(say '{"id":1,"jsonrpc":"2.0","result":{"protocolVersion":1}}')";
// The id s-1 handed out here has to come back in the set_mode request, and updates under another
// id are not part of the answer.
const std::string CREATED =
    R"(say '{"id":2,"jsonrpc":"2.0","result":{"models":{"availableModels":[]},"sessionId":"s-1"}}')";
const std::string MODE = R"(say '{"id":3,"jsonrpc":"2.0","result":{}}')";
// Mid-prompt: a permission request, a file read, chunks of another session and an image chunk,
// then the answer in two text chunks.
const std::string PROMPT =
    R"(ask '{"id":"p1","jsonrpc":"2.0","method":"session/request_permission","params":{"sessionId":"s-1"}}')"
    "\n"
    R"(ask '{"id":7,"jsonrpc":"2.0","method":"fs/read_text_file","params":{"path":"/etc/hosts","sessionId":"s-1"}}')"
    "\n"
    R"(say '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-2","update":{"content":{"text":"other","type":"text"},"sessionUpdate":"agent_message_chunk"}}}')"
    "\n"
    R"(say '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"content":{"data":"AAAA","mimeType":"image/png","type":"image"},"sessionUpdate":"agent_message_chunk"}}}')"
    "\n"
    R"(say '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"content":{"text":"{\"message\":","type":"text"},"sessionUpdate":"agent_message_chunk"}}}')"
    "\n"
    R"(say '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"content":{"text":"\"hello from antigravity\"}","type":"text"},"sessionUpdate":"agent_message_chunk"}}}')"
    "\n"
    R"(say '{"id":5,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}}')";

class AntigravityDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before a driver starts: orphaned grandchildren are then handed to this
        // process, where send() can still find them.
        testing_support::become_subreaper();
        // TMPDIR points here, so it has to exist and start empty for the emptiness check in send()
        // to mean anything.
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "project");
        dir.write("project/email.html", "<p>Hi</p>");
    }
    // One chat_send on "gemini" in a fresh driver: its reply line.
    Json send() {
        const std::string root = (dir / "project").string();
        auto line = [](const Json &value) { return support::dump(value) + "\n"; };
        std::string script =
            line(Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}, {"id", 1}}) +
            line(Json{{"window", "main"},
                      {"cmd", "chat_send"},
                      {"args",
                       {{"root", root},
                        {"service", "gemini"},
                        {"locale", "en"},
                        {"messages", Json::array({{{"role", "user"}, {"content", "Say hello"}}})}}},
                      {"id", 2}});
        // The fake's folder stands first on PATH, so an `agy` installed on the machine is not
        // picked up instead.
        auto lines = run_driver_in(dir / "home", script,
                                   "PATH=" + (dir / "bin").string() + ":" + system_path +
                                       " TMPDIR=" + (dir / "tmp").string() + " ");
        // No agent and no work folder outlive the turn.
        EXPECT_TRUE(testing_support::no_descendant_left());
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        // The open_project reply comes out as well, so the chat reply is picked by its id. Without
        // one the caller gets an empty value, which fails its check for "ok".
        for (const auto &l : lines)
            if (l.contains("id") && l["id"] == 2)
                return l;
        return Json();
    }
    // Splits the recorded input at newlines. A last piece without a newline is dropped: "a\nb"
    // gives only "a".
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        std::string text = fake.recorded("lines");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        return out;
    }

    // Declared before the fake, which is built from a path inside it; members are initialized in
    // this order.
    TempDir dir;
    // An unset PATH becomes an empty string, since a std::string cannot be built from a null
    // pointer.
    std::string system_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    testing_support::FakeAgent fake{dir / "bin", "agy", false};
};

TEST_F(AntigravityDriver, ChatSendAnswersThroughAnIsolatedSession) {
    // The place in the list matches the request id: INIT is 1, MODE is 3, the empty fourth entry
    // answers nothing and PROMPT is 5. The settings file is copied out first because the work
    // folder does not survive the turn.
    fake.scenario(testing_support::acp_scenario(
        {"/bin/cp gemini/antigravity-cli/settings.json \"$0.rec/\"\n" + INIT, CREATED, MODE, "", PROMPT}));
    Json reply = send();
    ASSERT_TRUE(reply.contains("ok")) << reply;
    // The two text chunks of s-1 join to {"message":"hello from antigravity"}. Had the "other"
    // chunk of s-2 been added, the text would no longer parse as that object.
    EXPECT_EQ(reply["ok"]["message"], "hello from antigravity");

    const std::string work = fake.folder();
    EXPECT_EQ(fs::path(work).parent_path(), dir / "tmp");
    // Only the owner may enter the work folder, which holds the agent's settings.
    EXPECT_EQ(fake.folder_mode(), "700");
    EXPECT_EQ(fake.argv(),
              (std::vector<std::string>{"acp", "--gemini-dir", work + "/gemini", "--app-data-dir",
                                        "antigravity-cli", "--include-default-customizations=false"}));
    // Nothing is allowed or left to ask about, and each kind of tool is denied with a wildcard, so
    // the turn can only produce text.
    EXPECT_EQ(
        fake.recorded("settings.json"),
        R"json({"agentMode":"plan","permissions":{"allow":[],"ask":[],"deny":["read_file(*)","write_file(*)","read_url(*)","execute_url(*)","command(*)","unsandboxed(*)","mcp(*)"]},"toolPermission":"strict"})json");

    // The allow-list the driver had, PATH extended, the two markers and the three of Antigravity.
    std::vector<std::string> expected = {"CI=1",
                                         "NO_COLOR=1",
                                         "HOME=" + (dir / "home").string(),
                                         "TMPDIR=" + (dir / "tmp").string(),
                                         "XDG_CONFIG_HOME=" + (dir / "home/config").string(),
                                         "PATH=" + (dir / "bin").string() + ":" + system_path +
                                             ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
                                         "ANTIGRAVITY_GEMINI_DIR=" + work + "/gemini",
                                         "ANTIGRAVITY_APP_DATA_DIR=antigravity-cli",
                                         "AGY_CLI_DISABLE_AUTO_UPDATE=1"};
    // These depend on the machine running the test, so they are expected only when set here.
    for (const char *name : {"USER", "LOGNAME", "CLAUDE_CONFIG_DIR", "CURSOR_CONFIG_DIR",
                             "GOOGLE_CLOUD_PROJECT", "GOOGLE_CLOUD_LOCATION", "GOOGLE_CLOUD_QUOTA_PROJECT"})
        if (const char *value = std::getenv(name))
            expected.push_back(std::string(name) + "=" + value);
    // Both lists are sorted because the order of variables carries no meaning. Comparing them
    // whole makes an extra variable fail as surely as a missing one.
    auto env = fake.environment();
    std::sort(env.begin(), env.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(env, expected);

    auto lines = received();
    // Four requests and two replies to the agent. The count is asserted because the lines are
    // indexed below.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
                        R"("clientInfo":{"name":"lanternix","version":")" +
                            context::configuration().version + R"("},"protocolVersion":1}})");
    // The session works in the private folder, not in the user's project, and gets no MCP servers.
    EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + work +
                            R"(","mcpServers":[]}})");
    EXPECT_EQ(
        lines[2],
        R"({"id":3,"jsonrpc":"2.0","method":"session/set_mode","params":{"modeId":"plan","sessionId":"s-1"}})");
    // Parsed rather than compared as text, since only the id, the method and the end of the prompt
    // are pinned.
    Json prompt = *support::parse_json(lines[3]);
    EXPECT_EQ(prompt["id"], 5);
    EXPECT_EQ(prompt["method"], "session/prompt");
    ASSERT_EQ(prompt["params"]["prompt"].size(), 1u);
    const std::string text = prompt["params"]["prompt"][0]["text"];
    const std::string tail = "\nReturn exactly one JSON object matching this schema, with no surrounding "
                             "commentary or code fence:\n" +
                             support::dump(chat::response_schema());
    EXPECT_TRUE(text.ends_with(tail));
    // The permission request is turned down, and its id goes back as the string it came as.
    EXPECT_EQ(lines[4], R"({"id":"p1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
    // -32601 is the JSON-RPC code for an unknown method, so the file read gets an error and no
    // content.
    EXPECT_EQ(lines[5],
              R"({"error":{"code":-32601,"message":"Unsupported client operation"},"id":7,"jsonrpc":"2.0"})");
}

TEST_F(AntigravityDriver, SignInRefusalLinksOnlyAPrivateSavedLogin) {
    // The agent refuses until it finds the login linked into its configuration folder.
    const std::string mode =
        "if [ -L gemini/antigravity-cli/antigravity-oauth-token ]; then echo linked >> \"$0.rec/starts\"; " +
        MODE +
        "; else echo refused >> \"$0.rec/starts\"; "
        R"(say '{"error":{"code":-32000,"message":"Authentication required"},"id":3,"jsonrpc":"2.0"}')"
        "; fi";
    fake.scenario(testing_support::acp_scenario({INIT, CREATED, mode, "", PROMPT}));
    const fs::path login = dir / "home/.gemini/antigravity-cli/antigravity-oauth-token";
    dir.write("home/.gemini/antigravity-cli/antigravity-oauth-token", "token");

    // Exactly 0600, whatever the umask gave the new file; the first turn needs the login to be
    // private.
    fs::permissions(login, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    Json reply = send();
    ASSERT_TRUE(reply.contains("ok")) << reply;
    EXPECT_EQ(reply["ok"]["message"], "hello from antigravity");
    // Two starts in one turn: the first without the login, the second after the refusal with the
    // link in place.
    EXPECT_EQ(fake.recorded("starts"), "refused\nlinked\n");

    // The scenario appends to this file, so the starts of the first turn would otherwise show up
    // in the next check.
    fs::remove(fake.program().string() + ".rec/starts");
    // Now 0640: one extra read bit is enough to keep the login from being linked, so there is no
    // second start.
    fs::permissions(login, fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(support::dump(send()), R"({"id":2,"err":"chat_antigravity_sign_in_required"})");
    EXPECT_EQ(fake.recorded("starts"), "refused\n");
    // symlink_status does not follow links, so this shows the saved login is still a file of its
    // own.
    EXPECT_EQ(fs::symlink_status(login).type(), fs::file_type::regular);
}

} // namespace

} // namespace antigravity_driver_test
