/*
 * Checks an MCP server that answers JSON-RPC lines about a project's email sources, at three
 * levels: one request line through reply_line, a whole input through serve() on file descriptors,
 * and the built executable run by a shell. Small helpers build a tool call with a fixed id and the
 * reply expected for it, so many checks compare complete reply lines, where key order and escaping
 * count. Diff checks set up real repositories with the git command line and take the expected blob
 * ids from git itself. The last test covers the replacement of invalid UTF-8 on its own.
 */
#include "agents/mcp.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "context/build_info_testing.h"
#include "support/temp_project.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace {

std::string answer(const fs::path &root, std::string_view line) {
    return mcp::reply_line(root, line).value_or("<none>");
}

std::string call(const fs::path &root, std::string_view tool, const nlohmann::json &arguments = nullptr) {
    nlohmann::json params{{"name", tool}};
    // Left at its null default, the key is absent from the request rather than sent as null, so a
    // call without arguments can be tested.
    if (!arguments.is_null())
        params["arguments"] = arguments;
    // The id 7 is repeated in ok() and failed() below; change all three together.
    nlohmann::json request{{"id", 7}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", params}};
    return answer(root, request.dump());
}

// The tool result envelope around `text`, as the server writes it.
std::string ok(std::string_view text) {
    // Dumping the text as a JSON string adds the quotes and escapes, so expected texts can be
    // written with plain line feeds. The keys around it stand in alphabetical order, the order in
    // which nlohmann::json writes an object.
    nlohmann::json t = std::string(text);
    return R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":)" + t.dump() + R"(,"type":"text"}]}})";
}
std::string failed(std::string_view text) {
    nlohmann::json t = std::string(text);
    // A failed call is still a "result", not a JSON-RPC "error"; only the added isError sets it
    // apart from ok().
    return R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":)" + t.dump() +
           R"(,"type":"text"}],"isError":true}})";
}

// Runs git in `dir` through the shell. `args` goes in unquoted so that it can hold several words,
// while `dir` is in single quotes and so must not contain one.
void git(const fs::path &dir, const std::string &args) {
    // System and home configuration are kept out and the identity is fixed, so commits work on a
    // machine without git settings and local preferences don't change the diffs.
    std::string command =
        "cd '" + dir.string() +
        "' && GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t "
        "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t git " +
        args + " >/dev/null 2>&1";
    // A failed assertion leaves only this helper; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Success gives an empty text, so comparing with an expected message also fails when the call
// unexpectedly succeeded.
std::string error_of(const Status &status) {
    return status ? std::string() : status.error();
}

// The abbreviated blob id git prints on a diff's index line.
std::string blob_id(const TempDir &t, std::string_view content) {
    // Overwrites one file named "blob" in `t`. Repositories under test therefore live in a
    // subfolder of `t`, or this file would turn up in them as untracked.
    t.write("blob", content);
    std::string command = "git hash-object '" + (t / "blob").string() + "'";
    // Room for the 40 hex digits of a SHA-1 id and the line feed after them.
    std::string id(64, '\0');
    FILE *pipe = ::popen(command.c_str(), "r");
    std::size_t n = pipe ? std::fread(id.data(), 1, id.size(), pipe) : 0;
    if (pipe)
        ::pclose(pipe);
    // If git could not be started or printed nothing, n is 0 and the id is empty, which makes the
    // caller's comparison fail.
    return id.substr(0, std::min<std::size_t>(n, 7));
}

// Runs serve() over a file holding `input`; answers the status and what was written.
std::pair<Status, std::string> serve(const fs::path &root, const std::string &input, const TempDir &t) {
    t.write("in", input);
    // A regular file reports end of input after its last byte, so serve() comes back without a
    // second thread or process to close a pipe.
    int in = ::open((t / "in").c_str(), O_RDONLY);
    // O_TRUNC drops the replies of an earlier call, so one test can call this repeatedly with the
    // same folder.
    int out = ::open((t / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto status = mcp::serve({root.string()}, in, out);
    ::close(in);
    ::close(out);
    return {status, t.read("out")};
}

} // namespace

TEST(McpReply, AnswersTheProtocolTable) {
    TempProject p;
    const auto &r = p.root();
    // The id is null here because no id can be taken from a line that doesn't parse.
    const std::string invalid =
        R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})";
    // An array gets this single error whatever it contains, even when its one element would be a
    // valid ping.
    const std::string batch =
        R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
    // An id nested as deep as the line allows used to overflow the stack while it was echoed.
    auto nested_id = [](std::size_t depth) {
        return R"({"method":"ping","id":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The request object is a level too: 511 arrays make 512 levels and are echoed, while 512
    // arrays make 513 and count as invalid JSON.
    const std::string deepest = nested_id(511);
    const std::string too_deep = nested_id(512);
    const std::string lethal = nested_id(65'000);
    // `line` is only a view, so strings built at run time, such as `deepest`, must be named
    // variables that outlive the table. `expected` owns its text and may be built in place.
    struct Case {
        std::string_view line;
        std::string expected;
    };
    // An object with an id is answered, even if the id is null or the method is missing; without
    // an id even an unknown method stays silent, as do a bare string or number. Ids come back with
    // their type kept, but an object id has its keys sorted: {"z":1,"a":[true]} returns as
    // {"a":[true],"z":1}. Method names are case-sensitive, "jsonrpc" may be absent, and spaces or
    // a carriage return around the object do no harm.
    const Case cases[] = {
        {"not json\n", invalid},
        {"\n", invalid},
        {"{} {}\n", invalid},
        {"{\"id\":1,\"method\":\"ping\"", invalid},
        {"{\"id\":1,\"method\":\"x\xff\"}", invalid},
        {R"({"jsonrpc":"2.0","id":1,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Unknown method"},"id":1,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2})",
         R"({"error":{"code":-32601,"message":"Unknown method"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
        {R"({"jsonrpc":"2.0","method":"nope"})", "<none>"},
        {"[1,2]", batch},
        {R"([{"id":1,"method":"ping"}])", batch},
        {deepest,
         R"({"id":)" + std::string(511, '[') + std::string(511, ']') + R"(,"jsonrpc":"2.0","result":{}})"},
        {too_deep, invalid},
        {lethal, invalid},
        {"\"ping\"", "<none>"},
        {"3", "<none>"},
        {R"({"method":"ping","jsonrpc":"2.0","id":"a"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        {"  {\"id\":null,\"method\":\"ping\"}\r\n", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":{"z":1,"a":[true]},"method":"ping"})",
         R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})"},
        {R"({"id":1,"method":"initialize","params":"ignored"})",
         R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25",)"
         R"("serverInfo":{"name":"lanternix-desktop","version":"1.0.22"}}})"},
        {R"({"id":1,"method":"Ping"})",
         R"({"error":{"code":-32601,"message":"Unknown method"},"id":1,"jsonrpc":"2.0"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(answer(r, c.line), c.expected) << c.line;
}

TEST(McpReply, ListsTheToolsInOrderWithTheirFeatureKeys) {
    TempProject p;
    // Shared by the two tools that take a path, so their schemas are held to the same text.
    const std::string path_schema =
        R"({"additionalProperties":false,"properties":{"path":{"description":"Project-relative source path",)"
        R"("type":"string"}},"required":["path"],"type":"object"})";
    const std::string list =
        R"({"annotations":{"readOnlyHint":true},"description":"List editable email source paths in the selected project.",)"
        R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"list_project_files"})";
    const std::string read =
        R"({"annotations":{"readOnlyHint":true},"description":"Read an HTML, MJML, or CSS file within the selected project.",)"
        R"("inputSchema":)" +
        path_schema + R"(,"name":"read_email_source"})";
    const std::string diff =
        R"({"annotations":{"readOnlyHint":true},"description":"Read the unified diff from HEAD to the working copy for one email source file.",)"
        R"("inputSchema":)" +
        path_schema + R"(,"name":"get_git_diff"})";
    // The cursor has no effect: the complete list comes back in one reply.
    const std::string request = R"({"id":3,"method":"tools/list","params":{"cursor":"x"}})";
    EXPECT_EQ(answer(p.root(), request),
              R"({"id":3,"jsonrpc":"2.0","result":{"tools":[)" + list + "," + read + "," + diff + "]}}");

    // The same request is sent again with the feature key off, which shows that the list follows
    // the key's current state.
    build_info::testing::ScopedDisable off("integrations.mcp.gitDiff");
    EXPECT_EQ(answer(p.root(), request),
              R"({"id":3,"jsonrpc":"2.0","result":{"tools":[)" + list + "," + read + "]}}");
    // A disabled tool answers exactly like an unknown name. No a.html was written, so this also
    // shows that the tool is refused before its path is looked at.
    EXPECT_EQ(call(p.root(), "get_git_diff", {{"path", "a.html"}}),
              failed("Unknown tool or disabled in this build"));
}

TEST(McpReply, ToolFailuresAreResultsWithIsError) {
    TempProject p;
    p.write("index.html", "<p>hi</p>\n");
    p.write("notes.txt", "x");
    p.write("bad.html", "\xff\xfe");
    // One byte over 2 MiB, which meets the limit on the file itself. That limit has its own
    // message, apart from the output cap tested at the end.
    p.write("big.html", std::string(2 * 1024 * 1024 + 1, 'a'));
    p.mkdir("folder.html");
    p.symlink("link.html", "index.html");
    const auto &r = p.root();
    const std::string path_rule = "Path must be an editable email source";
    EXPECT_EQ(answer(r, R"({"id":7,"method":"tools/call"})"), failed("Missing tool name"));
    EXPECT_EQ(answer(r, R"({"id":7,"method":"tools/call","params":{"name":5}})"),
              failed("Missing tool name"));
    EXPECT_EQ(call(r, "delete_everything"), failed("Unknown tool or disabled in this build"));
    // Missing arguments, an array in place of an object, and a path that is not a string all end
    // in the same message as a path of the wrong kind.
    EXPECT_EQ(call(r, "read_email_source"), failed(path_rule));
    EXPECT_EQ(
        answer(
            r,
            R"({"id":7,"method":"tools/call","params":{"name":"read_email_source","arguments":["index.html"]}})"),
        failed(path_rule));
    EXPECT_EQ(call(r, "read_email_source", {{"path", 1}}), failed(path_rule));
    EXPECT_EQ(call(r, "read_email_source", {{"path", "notes.txt"}}), failed(path_rule));
    EXPECT_EQ(call(r, "read_email_source", {{"path", "../x.html"}}), failed(path_rule));
    // The different message shows that this path gets past the path rule and is stopped by a
    // separate check. It holds no forward slash, starts with "a" and ends in ".html", so the rule
    // sees nothing wrong with it.
    EXPECT_EQ(call(r, "read_email_source", {{"path", "a\\..\\..\\x.html"}}),
              failed("Path must stay inside the project"));
    // The link is refused although its target is an ordinary source in the same project.
    EXPECT_EQ(call(r, "read_email_source", {{"path", "link.html"}}),
              failed("Symbolic links are outside the project file scope"));
    EXPECT_EQ(call(r, "read_email_source", {{"path", "missing.html"}}), failed("File does not exist"));
    // A folder with a source's name is reported like a missing file.
    EXPECT_EQ(call(r, "read_email_source", {{"path", "folder.html"}}), failed("File does not exist"));
    EXPECT_EQ(call(r, "read_email_source", {{"path", "bad.html"}}), failed("Source must be UTF-8"));
    EXPECT_EQ(call(r, "read_email_source", {{"path", "big.html"}}), failed("File exceeds the size limit"));
    // Unknown arguments are ignored, although the listed schema declares additionalProperties
    // false.
    EXPECT_EQ(call(r, "read_email_source", {{"path", "index.html"}, {"extra", true}}), ok("<p>hi</p>\n"));

    // The output cap counts bytes of the tool's text.
    p.write("edge.html", std::string(mcp::OUTPUT_LIMIT, 'e'));
    // One byte over the cap. For this message to appear the file must still pass the file size
    // limit, so OUTPUT_LIMIT has to stay below that limit.
    p.write("over.html", std::string(mcp::OUTPUT_LIMIT + 1, 'o'));
    EXPECT_EQ(call(r, "read_email_source", {{"path", "edge.html"}}), ok(std::string(mcp::OUTPUT_LIMIT, 'e')));
    EXPECT_EQ(call(r, "read_email_source", {{"path", "over.html"}}), failed("Output exceeds the size limit"));
}

TEST(McpReply, PathRule) {
    // The ending is compared without regard to case, and spaces and subfolders are fine. The rule
    // looks at the text only; none of these files exist.
    for (auto path : {"a.html", "Emails/A.MJML", "x/y/z.htm", "s.CsS", "a b/c.html"})
        EXPECT_TRUE(mcp::allowed(path)) << path;
    // Refused are empty segments (a leading, doubled or trailing slash), segments that start with
    // a dot, which takes in "." and "..", and names whose last ending is not a source type, as in
    // "a.html.txt".
    for (auto path : {"", "/a.html", "a//b.html", "a/", "a.html/", ".hidden.html", "x/.h/a.html", "../a.html",
                      "./a.html", "a.txt", "a.", "html", "a.html.txt", "a.svg"})
        EXPECT_FALSE(mcp::allowed(path)) << path;
}

TEST(McpReply, ListsEditableEmailSources) {
    TempProject p;
    // The tool's text is itself a JSON array, so a project without sources gives "[]" rather than
    // an empty text.
    EXPECT_EQ(call(p.root(), "list_project_files"), ok("[]"));
    for (const char *f :
         {"index.html", "emails/Welcome.MJML", "styles/site.css", "old.htm", "notes.txt", "data.json",
          "logo.svg", "photo.png", ".hidden/x.html", ".env.html", "node_modules/pkg/a.html",
          "Node_Modules/b.html", ".lanternix/c.html", "build/out.html", "ignored.html"})
        p.write(f, "x");
    p.write(".gitignore", "build/\nignored.html\n");
    p.symlink("link.html", "index.html");
    // The "ignored" argument changes nothing: files matched by .gitignore stay out. So do hidden
    // names, node_modules in any letter case, the symbolic link and other file types. The rest is
    // sorted by path and keeps its spelling.
    EXPECT_EQ(call(p.root(), "list_project_files", {{"ignored", true}}),
              ok(R"(["emails/Welcome.MJML","index.html","old.htm","styles/site.css"])"));
}

TEST(McpReply, GitDiffFromHeadToTheWorkingCopy) {
    TempDir t;
    fs::path root = t / "repo";
    fs::create_directories(root);
    git(root, "init -q");
    const auto &r = root;
    // A new repository without commits: an untracked source shows as wholly added.
    t.write("repo/new.html", "<p>new</p>\n");
    // With no commit yet there is no HEAD to compare with, so the old side is /dev/null with an
    // all-zero id. The hunk header reads "+1" because a count of one line is left out.
    EXPECT_EQ(call(r, "get_git_diff", {{"path", "new.html"}}),
              ok("diff --git a/new.html b/new.html\nnew file mode 100644\nindex 0000000.." +
                 blob_id(t, "<p>new</p>\n") +
                 "\n--- /dev/null\n+++ b/new.html\n@@ -0,0 +1 @@\n+<p>new</p>\n"));

    t.write("repo/index.html", "a\nold\nc\n");
    t.write("repo/emails/welcome.html", "<p>hi</p>\n");
    t.write("repo/a*.html", "star\n");
    t.write("repo/ab.html", "ab\n");
    git(root, "add -A");
    git(root, "commit -qm one");
    // An unchanged file is a success with an empty text, not a failure.
    EXPECT_EQ(call(r, "get_git_diff", {{"path", "index.html"}}), ok(""));
    // Dropping the final line feed changes the last line as well: "c\n" becomes "c". So the hunk
    // below keeps only "a" as context and replaces two lines, three lines on each side.
    t.write("repo/index.html", "a\nnew\nc");
    t.write("repo/a*.html", "star2\n");
    t.write("repo/ab.html", "ab2\n");
    auto diff = nlohmann::json::parse(call(r, "get_git_diff", {{"path", "index.html"}}));
    EXPECT_EQ(diff["result"]["content"][0]["text"],
              "diff --git a/index.html b/index.html\nindex " + blob_id(t, "a\nold\nc\n") + ".." +
                  blob_id(t, "a\nnew\nc") +
                  " 100644\n--- a/index.html\n+++ b/index.html\n@@ -1,3 +1,3 @@\n a\n-old\n-c\n+new\n+c\n"
                  "\\ No newline at end of file\n");
    // A core.abbrev value libgit2 cannot map is read as git reads it.
    git(root, "config core.abbrev auto");
    // The whole reply is compared, so the ids must still be shortened to seven digits.
    EXPECT_EQ(nlohmann::json::parse(call(r, "get_git_diff", {{"path", "index.html"}})), diff);
    git(root, "config --unset core.abbrev");
    // An untracked source in a folder that holds tracked files, and one in an untracked folder.
    t.write("repo/emails/fresh.html", "<p>fresh</p>\n");
    t.write("repo/drafts/deep/draft.html", "<p>draft</p>\n");
    for (auto path : {"emails/fresh.html", "drafts/deep/draft.html"}) {
        auto text =
            nlohmann::json::parse(call(r, "get_git_diff", {{"path", path}}))["result"]["content"][0]["text"]
                .get<std::string>();
        EXPECT_TRUE(text.starts_with("diff --git a/" + std::string(path))) << text;
        EXPECT_NE(text.find("new file mode 100644"), std::string::npos) << text;
    }

    // "*" is taken literally, not as a wildcard.
    auto star =
        nlohmann::json::parse(call(r, "get_git_diff", {{"path", "a*.html"}}))["result"]["content"][0]["text"]
            .get<std::string>();
    EXPECT_NE(star.find("+star2"), std::string::npos);
    // As a wildcard, "a*.html" would match ab.html too. That file was also changed, to "ab2", so
    // its text would show up here if the name were expanded.
    EXPECT_EQ(star.find("ab2"), std::string::npos);

    // A folder named like a source would widen the diff to everything below it.
    t.write("repo/folder.html/inner.html", "x\n");
    EXPECT_EQ(call(r, "get_git_diff", {{"path", "folder.html"}}),
              failed("Path must be an editable email source"));
    // Now the folder is committed and then deleted from disk. The name is a folder only in HEAD,
    // so a check of the working copy alone would not notice it.
    git(root, "add -A");
    git(root, "commit -qm two");
    fs::remove_all(root / "folder.html");
    EXPECT_EQ(call(r, "get_git_diff", {{"path", "folder.html"}}),
              failed("Path must be an editable email source"));

    // Invalid UTF-8 in the patch becomes U+FFFD; a huge change stops the collection.
    t.write("repo/bytes.html", "ok\xff" + std::string(300, 'a') + "\n");
    EXPECT_NE(call(r, "get_git_diff", {{"path", "bytes.html"}}).find("+ok\xEF\xBF\xBD"), std::string::npos);
    std::string big;
    // The numbers take 188,890 digits, and "line " with the line feed adds 6 bytes to each of
    // 40,000 lines: 428,890 bytes. That is well under the 2 MiB file limit, so the diff's own
    // limit has to stop it.
    for (int i = 0; i < 40'000; ++i)
        big += "line " + std::to_string(i) + "\n";
    t.write("repo/big.html", big);
    EXPECT_EQ(call(r, "get_git_diff", {{"path", "big.html"}}), failed("Git diff exceeds the size limit"));
}

// Only the file asked for is diffed: a case-insensitive repository configuration must not widen
// "X.HTML" to a folder "x.html/" and everything in it, and a linked ".git" is refused as the git
// commands refuse it.
TEST(McpReply, GitDiffStaysOnTheExactFileInsideTheProject) {
    TempDir t;
    fs::path root = t / "repo";
    fs::create_directories(root);
    git(root, "init -q");
    git(root, "config core.ignorecase true");
    // The folder x.html and the file X.html differ only in case, so the test needs a file system
    // that tells them apart.
    t.write("repo/x.html/inner.html", "old\n");
    t.write("repo/X.html", "mine\n");
    git(root, "add -A");
    git(root, "commit -qm one");
    t.write("repo/x.html/inner.html", "changed\n");
    t.write("repo/x.html/.env", "SECRET=1\n");
    t.write("repo/x.html/untracked.html", "new\n");
    t.write("repo/X.html", "mine, changed\n");
    // No file has exactly this name, on disk or in HEAD. The answer is an empty diff, neither that
    // of X.html nor that of the folder.
    EXPECT_EQ(call(root, "get_git_diff", {{"path", "X.HTML"}}), ok(""));
    auto text = nlohmann::json::parse(
                    call(root, "get_git_diff", {{"path", "X.html"}}))["result"]["content"][0]["text"]
                    .get<std::string>();
    EXPECT_TRUE(text.starts_with("diff --git a/X.html b/X.html\n")) << text;
    EXPECT_NE(text.find("+mine, changed"), std::string::npos) << text;
    // The folder holds a changed, a hidden and an untracked file, so a diff that had widened to it
    // would show one of these words.
    EXPECT_EQ(text.find("inner"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

    fs::path linked = t / "linked";
    fs::create_directories(linked);
    t.write("linked/X.html", "other\n");
    // The link leads to a complete repository, so it is the link itself that causes the refusal,
    // not a missing repository.
    fs::create_directory_symlink(root / ".git", linked / ".git");
    EXPECT_EQ(call(linked, "get_git_diff", {{"path", "X.html"}}),
              failed("Symbolic links are outside the project file scope"));
}

TEST(McpReply, GitDiffNeedsTheTopOfAWorkingFolder) {
    TempDir t;
    t.write("plain/a.html", "x");
    EXPECT_EQ(call(t / "plain", "get_git_diff", {{"path", "a.html"}}), failed("Open a Git project"));
    t.write("repo/sub/a.html", "x");
    git(t / "repo", "init -q");
    // The repository one level up is not used: the project folder itself must be the top.
    EXPECT_EQ(call(t / "repo/sub", "get_git_diff", {{"path", "a.html"}}), failed("Open a Git project"));
    fs::create_directories(t / "bare");
    git(t / "bare", "init -q --bare");
    // A bare repository has no working copy to compare, and it gets a message of its own.
    EXPECT_EQ(call(t / "bare", "get_git_diff", {{"path", "a.html"}}),
              failed("The selected folder is not a Git project root"));
}

TEST(McpServe, FramesLinesAndEndsAsTheProtocolSays) {
    TempProject p;
    TempDir t;
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const std::string ping = R"({"id":1,"method":"ping"})";
    // End of input: success; a last line without a line feed is still answered.
    auto [status, out] = serve(p.root(), ping + "\n" + R"({"method":"n"})" + "\n" + ping, t);
    EXPECT_TRUE(status);
    EXPECT_EQ(out, pong + "\n" + pong + "\n");

    // A line of exactly the limit, its line feed included, is answered; one byte more ends the
    // server without an answer and nothing after it is read.
    std::string fits =
        ping.substr(0, ping.size() - 1) + std::string(mcp::LINE_LIMIT - ping.size() - 1, ' ') + "}\n";
    // With n bytes in ping, the parts add up to (n - 1) + (LINE_LIMIT - n - 1) + 2 = LINE_LIMIT.
    // The padding sits before the closing brace, so the line remains a valid ping.
    ASSERT_EQ(fits.size(), mcp::LINE_LIMIT);
    // The extra space makes the second line one byte too long. The first reply has already been
    // written by then, and the ping at the end gets none.
    std::tie(status, out) = serve(p.root(), fits + " " + fits + ping + "\n", t);
    EXPECT_EQ(error_of(status), "MCP request exceeds the size limit");
    EXPECT_EQ(out, pong + "\n");
    // There is no line feed at all here, so the limit must also hold for a line that never ends.
    std::tie(status, out) = serve(p.root(), std::string(mcp::LINE_LIMIT + 1, ' '), t);
    EXPECT_EQ(error_of(status), "MCP request exceeds the size limit");
    EXPECT_EQ(out, "");

    // Deep nesting is just invalid JSON, not a crash.
    std::tie(status, out) = serve(p.root(), std::string(100'000, '[') + "\n", t);
    // Invalid JSON is answered and the server goes on to a normal end; only the size limit turns
    // into a failure status.
    EXPECT_TRUE(status);
    EXPECT_EQ(out, R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"
                   "\n");
}

TEST(McpServe, StartFailures) {
    TempDir t;
    t.write("file.html", "x");
    // 0 and 1 are the test's own standard streams, so these calls are expected to fail on the
    // folder before any request is read.
    EXPECT_EQ(error_of(mcp::serve({}, 0, 1)), "Supply a project folder");
    EXPECT_EQ(error_of(mcp::serve({(t / "missing").string()}, 0, 1)), "Project folder is unavailable");
    // An empty argument is not taken as the current folder.
    EXPECT_EQ(error_of(mcp::serve({""}, 0, 1)), "Project folder is unavailable");
    EXPECT_EQ(error_of(mcp::serve({(t / "file.html").string()}, 0, 1)), "Choose a project folder");
}

// The built executable: exit statuses, and standard output holding nothing but reply lines.
TEST(McpProcess, ExitStatusesAndStreams) {
    TempProject p;
    TempDir t;
    // Answers the exit status, or -1, which no exit status equals, if the shell did not end
    // normally. Each run overwrites the captured stdout and stderr, so check them before the next
    // run.
    auto run = [&](const std::string &args, const std::string &input) {
        t.write("stdin", input);
        std::string command = std::string("'") + LX_EXECUTABLE + "' " + args + " < '" +
                              (t / "stdin").string() + "' > '" + (t / "stdout").string() + "' 2> '" +
                              (t / "stderr").string() + "'";
        int rc = std::system(command.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    const std::string root = "--mcp '" + p.root().string() + "'";
    // Arguments after the folder are ignored.
    EXPECT_EQ(run(root + " extra ignored", "{\"id\":1,\"method\":\"ping\"}\n"), 0);
    EXPECT_EQ(t.read("stdout"), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(t.read("stderr"), "");
    // LINE_LIMIT characters fit only without the line feed; with it the line is one byte over.
    EXPECT_EQ(run(root, std::string(mcp::LINE_LIMIT, 'x') + "\n"), 1);
    EXPECT_EQ(t.read("stdout"), "");
    EXPECT_EQ(t.read("stderr"), "MCP request exceeds the size limit\n");
    EXPECT_EQ(run("--mcp", ""), 1);
    EXPECT_EQ(t.read("stderr"), "Supply a project folder\n");
}

// The diff of an empty file under a line-end or ident rule, which libgit2 1.5.1 cannot load without
// ending the process: the server answers it and the next request.
TEST(McpProcess, AnswersAfterTheDiffOfAnEmptyFile) {
    TempDir t;
    fs::path root = t / "repo";
    fs::create_directories(root);
    git(root, "init -q");
    t.write("repo/.gitattributes", "* text=auto\n");
    // Gives the base commit some content. The empty page.html is written only after that commit,
    // so it is diffed as an untracked file.
    t.write("repo/keep.html", "k\n");
    git(root, "add -A");
    git(root, "commit -qm base");
    t.write("repo/page.html", "");
    const std::string diff =
        R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_git_diff","arguments":{"path":"page.html"}}})";
    // The ping behind the diff is the real probe: its reply can only appear if the process
    // survived the first request.
    t.write("stdin", diff + "\n" + R"({"id":1,"method":"ping"})" + "\n");
    std::string command = std::string("'") + LX_EXECUTABLE + "' --mcp '" + root.string() + "' < '" +
                          (t / "stdin").string() + "' > '" + (t / "stdout").string() + "' 2> '" +
                          (t / "stderr").string() + "'";
    int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << t.read("stderr");
    EXPECT_EQ(WEXITSTATUS(rc), 0) << t.read("stderr");
    // An empty file has no lines to add, so the diff ends after the file headers without a hunk.
    EXPECT_EQ(t.read("stdout"),
              ok("diff --git a/page.html b/page.html\nnew file mode 100644\nindex 0000000.." + blob_id(t, "") +
                 "\n--- /dev/null\n+++ b/page.html\n") +
                  "\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(LossyUtf8, ReplacesEachMaximalBadSubsequence) {
    struct Case {
        std::string_view in, out;
    };
    // A sequence that starts well and breaks off is replaced as one: E2 82 gives a single U+FFFD,
    // and a following "x" is kept. A byte that cannot follow its lead byte starts a new bad
    // sequence: ED allows only 80 to 9F next, so ED A0 80 gives three, and F4 allows only 80 to
    // 8F, so F4 90 gives two. The literal with FF is split because "b" would be read as another
    // hex digit of the escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // truncated sequence: one replacement
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong lead bytes are never valid
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xF0\x9F\x98\x80\xF4\x90", "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(support::lossy_utf8(c.in), c.out);
}
