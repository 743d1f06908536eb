// The driver as a black box: JSON lines in, JSON lines out.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/digest.h"
#include "driver_process.h"
#include "support/json.h"
#include "support/random.h"

namespace {

// Runs the driver on `input` with HOME in a scratch folder (`home` when given: the caller prepares it
// and removes it) and the XDG folders below it.
// `env` is put before the command as it is ("LANG=... ").
std::vector<support::Json> run_driver(const std::string& input, const std::filesystem::path& given_home = {},
                                      const std::string& env = "") {
    // The core restores sessions from the data folder: keep the driver away from the user's own.
    auto home = given_home.empty()
                    ? std::filesystem::temp_directory_path() / ("ipc-driver-home-" + support::random_text(8))
                    : given_home;
    // An existing folder is no error here, so a home the caller has already filled keeps its
    // files.
    std::filesystem::create_directories(home);
    auto lines = run_driver_in(home, input, env);
    // Only a home made by this call goes away. A caller's home stays, so a later run can start
    // from what an earlier one left there.
    if (given_home.empty())
        std::filesystem::remove_all(home);
    return lines;
}

// Replies are matched by position, since two of them carry no id. A request's own id comes back
// with its JSON type, so the string "three" is not turned into a number.
TEST(IpcDriver, AnswersEachLineInOrder) {
    auto lines = run_driver(R"({"window": "main", "open": true, "id": 1}
{"window": "tools-window-1", "cmd": "save_source", "args": {"path": "a"}, "id": 2}
{"window": "main", "cmd": "git_read_index", "id": "three"}
not json

{"window": "main", "cmd": "trash_project_item"}
{"window": "main", "open": true, "id": 5}
{"window": "main", "cmd": "build_feature_signature", "args": null, "id": 6}
)");
    // Eight input lines give seven replies: the blank line is skipped without an answer, which
    // makes lines[4] the reply to trash_project_item.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(support::dump(lines[0]), R"({"id":1,"ok":null})");
    // The refusal depends on the command as well as the window: git_read_index is refused even to
    // `main`, which the first line opened.
    EXPECT_EQ(support::dump(lines[1]), R"({"id":2,"err":"Command save_source not allowed by ACL"})");
    EXPECT_EQ(support::dump(lines[2]), R"({"id":"three","err":"Command git_read_index not allowed by ACL"})");
    EXPECT_TRUE(lines[3]["err"].get<std::string>().starts_with("invalid JSON line: ")) << lines[3];
    // A request sent without an id is still answered, and its reply leaves the key out instead of
    // writing a null.
    EXPECT_FALSE(lines[4].contains("id"));
    EXPECT_TRUE(lines[4].contains("err"));
    EXPECT_EQ(support::dump(lines[5]), R"({"id":5,"ok":null})"); // already open: nothing to do
    EXPECT_EQ(lines[6]["id"], 6);
    // Null args are accepted for this command. Only the length of the signature is checked, not
    // its value.
    EXPECT_EQ(lines[6]["ok"].get<std::string>().size(), 64u);
}

TEST(IpcDriver, EmptyInputEndsCleanly) {
    EXPECT_TRUE(run_driver("").empty());
}

// Arguments nested far deeper than any command takes are refused as a line, not a crash.
TEST(IpcDriver, DeeplyNestedArgumentsAreRefused) {
    // The brackets balance, so the text is well-formed JSON and its depth is the only reason to
    // refuse it. Code that recursed once per level could run out of stack on 100,000 levels.
    std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The second request shows that the driver goes on reading after it has refused a line.
    auto lines = run_driver(R"({"window": "main", "cmd": "project_files", "id": 1, "args": )" + deep + "}\n" +
                            R"({"window": "main", "open": true, "id": 2})" + "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["err"], "invalid JSON line: JSON nests deeper than 512 levels");
    EXPECT_EQ(support::dump(lines[1]), R"({"id":2,"ok":null})");
}

// The quit handshake ends the core while the script still holds its input open: the driver writes
// the reply and exits with the application's status instead of waiting for more input.
TEST(IpcDriver, ExitsWhenTheCoreQuits) {
    auto dir = std::filesystem::temp_directory_path() / ("ipc-driver-quit-" + support::random_text(8));
    std::filesystem::create_directories(dir);
    auto fifo = dir / "in";
    // With a FIFO the test decides when the input ends. A plain file would run out after the
    // request, and the driver would then exit whether or not it had obeyed the quit.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The timeout turns a driver that never quits into a failed check: after 60 seconds it ends
    // the driver and exits with 124, so the test doesn't hang.
    std::string command = "HOME=" + dir.string() + " XDG_DATA_HOME=" + (dir / "data").string() +
                          " XDG_CONFIG_HOME=" + (dir / "config").string() +
                          " XDG_CACHE_HOME=" + (dir / "cache").string() + " timeout 60 " +
                          std::string(LX_IPC_DRIVER) + " < " + fifo.string();
    // The reader has to be started first. Opening a FIFO for writing blocks until some process
    // opens it for reading, so with the two calls swapped this process would wait for a driver it
    // had not launched yet.
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    FILE *in = std::fopen(fifo.c_str(), "w"); // held open until the driver has exited
    ASSERT_NE(in, nullptr);
    std::fputs(R"({"window": "main", "cmd": "finish_workspace_action", "args": {"action": "quit"}, "id": 1})"
               "\n",
               in);
    // Without the flush the request would stay in this process's buffer, since the stream isn't
    // closed until later, and the driver would see no input.
    std::fflush(in);
    std::string text;
    // The loop ends when the driver's side of the pipe closes. `c` is an int so that EOF stays
    // distinct from a 0xFF byte.
    for (int c; (c = std::fgetc(out)) != EOF;)
        text += static_cast<char>(c);
    // pclose waits for the command to end, so it must come before fclose(in): closing the input
    // first would end the driver by end of file and hide a quit that did nothing.
    int status = pclose(out);
    std::fclose(in);
    std::filesystem::remove_all(dir);
    // pclose returns a wait status, not an exit code, so it has to be unpacked. A death by signal
    // fails the first half, a timeout's 124 the second.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The reply is searched for within the output, so other lines around it don't matter.
    EXPECT_NE(text.find(R"({"id":1,"ok":null})"), std::string::npos) << text;
}

} // namespace

namespace {

// The driver runs the whole core: a project opened in `main` is listed, read and saved.
TEST(IpcDriver, RunsProjectCommandsOnTheRealCore) {
    auto root = std::filesystem::temp_directory_path() / ("ipc-driver-project-" + support::random_text(8));
    std::filesystem::create_directories(root / "emails");
    std::ofstream(root / "emails" / "a.html") << "<p>hi</p>\n";
    // The temp folder may itself lie behind a symbolic link, so the requests carry the resolved
    // path. canonical fails on a path that does not exist, which is why the folders are made
    // first.
    root = std::filesystem::canonical(root);
    support::Json open = {
        {"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root.string()}}}, {"id", 1}};
    // No root is passed: the listing is of the project that the request before it opened in this
    // window.
    support::Json list = {{"window", "main"}, {"cmd", "project_files"}, {"id", 2}};
    support::Json read = {
        {"window", "main"}, {"cmd", "read_source"}, {"args", {{"path", "emails/a.html"}}}, {"id", 3}};
    auto lines =
        run_driver(support::dump(open) + "\n" + support::dump(list) + "\n" + support::dump(read) + "\n");
    std::map<int, support::Json> replies;
    // Lines without an id are passed over, so the checks below don't depend on what else the
    // driver prints between the replies.
    for (auto &line : lines)
        if (line.contains("id"))
            replies[line["id"].get<int>()] = line;
    // This comes before the lookups because operator[] on the map would quietly insert a null
    // value for a missing id.
    ASSERT_EQ(replies.size(), 3u) << support::dump(support::Json(lines));
    EXPECT_TRUE(replies[1].contains("ok")) << replies[1];
    EXPECT_EQ(replies[2]["ok"]["files"], support::Json::array({"emails/a.html"})) << replies[2];
    EXPECT_EQ(replies[3]["ok"]["content"], "<p>hi</p>\n") << replies[3];
    std::filesystem::remove_all(root);
}

} // namespace

namespace {

// Ids must be integers here: get<int> throws on a string id. Lines without an id are dropped, and
// of two replies with the same id the later one stays, so callers compare the map's size with the
// number of requests to notice a lost or doubled reply.
std::map<int, support::Json> replies_by_id(const std::vector<support::Json> &lines) {
    std::map<int, support::Json> replies;
    for (auto &line : lines)
        if (line.contains("id"))
            replies[line["id"].get<int>()] = line;
    return replies;
}

// Binary mode keeps the bytes and sizes exact, which the size limit tests rely on. The stream is a
// temporary, so the file is flushed and closed before the function returns. An existing file is
// overwritten.
void write_file(const std::filesystem::path &path, const std::string &bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Project search outside any repository, with a global excludes file that the user's ~/.gitconfig
// names only through an [include]; the tree and the search agree on it.
TEST(IpcDriver, ProjectSearchFollowsGitsIgnoreRules) {
    auto scratch = std::filesystem::temp_directory_path() / ("ipc-driver-search-" + support::random_text(8));
    auto home = scratch / "home";
    auto root = scratch / "project";
    // Git resolves an include path against the folder of the file that names it, so this one means
    // git/extra.inc below the home. The `~` in that file stands for HOME, so the run below must
    // get this same home.
    write_file(home / ".gitconfig", "[user]\n\tname = x\n[include]\n\tpath = git/extra.inc\n");
    write_file(home / "git" / "extra.inc", "[core]\n\texcludesFile = ~/global-ignore\n");
    write_file(home / "global-ignore", "*.secret.html\n");
    write_file(root / "emails" / "index.html", "<p>hi</p>\n");
    write_file(root / ".env", "A=1\n");
    // Some search tools obey a .ignore file, but git does not, so dot-only.html has to appear in
    // both searches.
    write_file(root / ".ignore", "dot-only.html\n");
    write_file(root / "dot-only.html", "");
    // The size limit is 2 MiB, 2 * 1,048,576 = 2,097,152 bytes, and is inclusive: exact.html is
    // found and over.html, one byte longer, is missing from both results.
    write_file(root / "exact.html", std::string(2'097'152, 'x'));
    write_file(root / "over.html", std::string(2'097'153, 'x'));
    write_file(root / "logo.png", "\x89PNG");
    write_file(root / ".gitignore", "build/\n");
    write_file(root / "build" / "out.html", "");
    write_file(root / "node_modules" / "m.js", "");
    write_file(root / "a.secret.html", "");
    root = std::filesystem::canonical(root);

    auto call = [](int id, const char *cmd, support::Json args) {
        return support::dump(
                   support::Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", id}}) +
               "\n";
    };
    // The searches need the project opened by the first call. The last call names the parent
    // folder, which exists and contains the project but is not the one that is open.
    auto lines =
        run_driver(call(1, "open_project", {{"root", root.string()}}) +
                       call(2, "project_search_files", {{"root", root.string()}, {"useGitignore", true}}) +
                       call(3, "project_search_files", {{"root", root.string()}, {"useGitignore", false}}) +
                       call(4, "project_search_files", {{"root", scratch.string()}, {"useGitignore", true}}),
                   home);
    auto replies = replies_by_id(lines);
    ASSERT_EQ(replies.size(), 4u) << support::dump(support::Json(lines));

    // Only membership is tested, so the tree may hold other entries, such as folders, without
    // breaking the test.
    std::set<std::string> tree;
    for (const auto &entry : replies[1]["ok"]["entries"])
        tree.insert(entry["path"].get<std::string>());
    EXPECT_TRUE(tree.count("emails/index.html")) << replies[1];
    EXPECT_FALSE(tree.count("a.secret.html")) << replies[1];

    auto file = [](const char *path, bool plain) {
        return support::Json{{"path", path}, {"plainText", plain}};
    };
    // These lists are exact, order included: paths ascend by byte, so the names that start with a
    // dot come before the letters. logo.png and node_modules/m.js are missing from both searches,
    // so leaving them out does not depend on useGitignore.
    EXPECT_EQ(replies[2]["ok"],
              support::Json::array({file(".env", true), file(".gitignore", true), file(".ignore", true),
                                    file("dot-only.html", false), file("emails/index.html", false),
                                    file("exact.html", false)}))
        << replies[2];
    // Turning the ignore rules off adds exactly two files: a.secret.html, hidden by the global
    // excludes file, and build/out.html, hidden by the project's .gitignore.
    EXPECT_EQ(replies[3]["ok"],
              support::Json::array({file(".env", true), file(".gitignore", true), file(".ignore", true),
                                    file("a.secret.html", false), file("build/out.html", false),
                                    file("dot-only.html", false), file("emails/index.html", false),
                                    file("exact.html", false)}))
        << replies[3];
    EXPECT_EQ(replies[4]["err"], "The active project changed");
    std::filesystem::remove_all(scratch);
}

// The command's own limit: a project of exactly 20,000 candidates is answered whole, one more
// candidate is refused.
TEST(IpcDriver, ProjectSearchAnswersUpToTwentyThousandFiles) {
    auto scratch = std::filesystem::temp_directory_path() / ("ipc-driver-limit-" + support::random_text(8));
    auto root = scratch / "project";
    // ofstream does not create folders, so they all have to exist before the files are written.
    for (int d = 0; d < 100; ++d)
        std::filesystem::create_directories(root / ("d" + std::to_string(d)));
    // The remainder spreads the files evenly, 200 to a folder: number 137 becomes d37/f137.html.
    for (int i = 0; i < 20'000; ++i)
        std::ofstream(root / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".html"));
    // It brings the tree to 20,001 files, so a limit that counted every file would already refuse
    // the first search.
    write_file(root / "d0" / "logo.png", ""); // not a candidate
    root = std::filesystem::canonical(root);
    auto call = [&](int id, const char *cmd, support::Json args) {
        return support::dump(
                   support::Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", id}}) +
               "\n";
    };
    auto search = support::Json{{"root", root.string()}, {"useGitignore", true}};
    // The home lies beside the project, not in it, so nothing the driver writes there can add to
    // the candidates. Both runs share it, and it goes away with the scratch folder.
    auto lines = run_driver(call(1, "open_project", {{"root", root.string()}}) +
                                call(2, "project_search_files", search),
                            scratch / "home");
    auto replies = replies_by_id(lines);
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(replies[2].contains("ok")) << replies[2].value("err", "");
    const auto &files = replies[2]["ok"];
    ASSERT_EQ(files.size(), 20'000u);
    // Strictly less means sorted and free of duplicates at once. The order is by text and not by
    // number: paths in d10 come before those in d2.
    for (std::size_t i = 1; i < files.size(); ++i)
        ASSERT_LT(files[i - 1]["path"].get<std::string>(), files[i]["path"].get<std::string>());

    write_file(root / "one-more.html", "");
    // The second run is a new process with no project open, so it has to open the project again
    // before it searches.
    lines = run_driver(call(1, "open_project", {{"root", root.string()}}) +
                           call(2, "project_search_files", search),
                       scratch / "home");
    replies = replies_by_id(lines);
    // Past the limit the answer is an error and not a list cut off at 20,000.
    EXPECT_EQ(replies[2]["err"], "project_search_limit");
    std::filesystem::remove_all(scratch);
}

// export_html through the headless save dialog: cancelled, refused before any dialog, written.
TEST(IpcDriver, ExportHtmlWritesTheChosenFile) {
    auto scratch = std::filesystem::temp_directory_path() / ("ipc-driver-export-" + support::random_text(8));
    // Its parent folder `out` is not created by the test, so the run has to make it for the file
    // to be written.
    auto first = scratch / "out" / "new.html";
    auto existing = scratch / "existing.html";
    write_file(existing, "old");
    // The mode is set outright because the umask could have given the file another one, and the
    // last check expects exactly 0644.
    std::filesystem::permissions(existing, std::filesystem::perms(0644));

    auto export_line = [](int id, const std::string &content) {
        return support::dump(support::Json{{"window", "main"},
                                           {"cmd", "export_html"},
                                           {"args", {{"filename", "email.html"}, {"content", content}}},
                                           {"id", id}}) +
               "\n";
    };
    // This line scripts the answer for a save dialog that a later export opens, so it must come
    // before that export in the input. It gets a reply of its own.
    auto dialog = [](int id, const std::filesystem::path &path) {
        return support::dump(support::Json{{"dialog", "save_file"}, {"path", path.string()}, {"id", id}}) +
               "\n";
    };
    // Six MiB is 6 * 1,048,576 = 6,291,456 bytes, the largest content accepted. Export 3 adds a
    // single byte to it and is refused.
    const std::string six_mib(6'291'456, 'x');
    // The dialog scripted before the oversized export is still there for the next one: the refusal
    // opened none.
    auto lines = run_driver(export_line(1, "<p>x</p>") + dialog(2, first) + export_line(3, six_mib + "x") +
                            export_line(4, six_mib) + dialog(5, existing) + export_line(6, "<p>new</p>"));
    auto replies = replies_by_id(lines);
    ASSERT_EQ(replies.size(), 6u) << support::dump(support::Json(lines));
    // No dialog has been scripted when the first export runs. That counts as cancelled, which is
    // an ok of false and not an error.
    EXPECT_EQ(replies[1]["ok"], false);
    EXPECT_EQ(replies[3]["err"], "Export exceeds the size limit");
    EXPECT_EQ(replies[4]["ok"], true);
    EXPECT_EQ(std::filesystem::file_size(first), six_mib.size());
    // A file the export creates is open to its owner only, while one that was already there keeps
    // the mode it had.
    EXPECT_EQ(std::filesystem::status(first).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
    EXPECT_EQ(replies[6]["ok"], true);
    std::ifstream in(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p>new</p>");
    EXPECT_EQ(std::filesystem::status(existing).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    std::filesystem::remove_all(scratch);
}

} // namespace

// Replies are looked up by id: 1 opens the project, 2 to 12 are the entries of `paths` in order,
// and 13 asks with another root. So replies[n] belongs to paths[n - 2], and an entry put in the
// middle shifts all the checks after it.
TEST(ChatFiles, ReadsAttachedFilesThroughTheDriver) {
    auto scratch = std::filesystem::temp_directory_path() / ("ipc-driver-chat-" + support::random_text(8));
    auto root = scratch / "project";
    // Eight bytes of PNG signature and the four of "rest" make 12. Being a multiple of three, they
    // encode to 16 base64 characters without padding, the text expected below.
    const std::string png("\x89PNG\r\n\x1a\nrest", 12);
    const std::string jpeg("\xFF\xD8\xFF\xE0jpeg", 8);
    write_file(root / "img" / "a.PNG", png);
    write_file(root / "img" / "b.JPG", jpeg);
    // The name says PNG and the bytes say JPEG, to show that an image's extension alone is not
    // enough.
    write_file(root / "img" / "fake.png", jpeg);
    write_file(root / "notes.txt", "hello");
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "a".
    write_file(root / "nul.txt", std::string("a\0b", 3));
    write_file(root / "exact.txt", std::string(240000, 'x'));
    write_file(root / "over.txt", std::string(240001, 'x'));
    std::filesystem::create_directories(root / "folder");
    // The target lies inside the project and can be read by its own name, so the later refusal is
    // about the link itself.
    std::filesystem::create_symlink(root / "notes.txt", root / "link.txt");
    root = std::filesystem::canonical(root);

    int id = 0;
    std::string input =
        support::dump(support::Json{
            {"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root.string()}}}, {"id", ++id}}) +
        "\n";
    const char *paths[] = {"img/a.PNG",    "img/b.JPG", "notes.txt", "nul.txt", "a//b.txt", ".GIT/x",
                           "img/fake.png", "exact.txt", "over.txt",  "folder",  "link.txt"};
    for (auto path : paths)
        input += support::dump(support::Json{{"window", "main"},
                                             {"cmd", "chat_context_file"},
                                             {"args", {{"root", root.string()}, {"path", path}}},
                                             {"id", ++id}}) +
                 "\n";
    input += support::dump(support::Json{{"window", "main"},
                                         {"cmd", "chat_context_file"},
                                         {"args", {{"root", scratch.string()}, {"path", "notes.txt"}}},
                                         {"id", ++id}}) +
             "\n";
    auto replies = replies_by_id(run_driver(input));
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(id));

    // The extension is matched whatever its case, and the path comes back as it was asked for.
    // Images are answered with `data`, text files with `content`.
    EXPECT_EQ(replies[2]["ok"],
              (support::Json{{"path", "img/a.PNG"}, {"data", "data:image/png;base64,iVBORw0KGgpyZXN0"}}));
    EXPECT_TRUE(replies[3]["ok"]["data"].get<std::string>().starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(replies[4]["ok"], (support::Json{{"path", "notes.txt"}, {"content", "hello"}}));
    EXPECT_EQ(replies[5]["err"], "chat_file_type");
    // Neither a//b.txt nor .GIT/x exists in the project, yet the error is the one for a wrong type
    // and not the chat_file_unavailable that the folder gets.
    EXPECT_EQ(replies[6]["err"], "chat_file_type");
    EXPECT_EQ(replies[7]["err"], "chat_file_type");
    EXPECT_EQ(replies[8]["err"], "chat_invalid_request");
    // 240,000 bytes is the largest text returned, and it comes back whole. One byte more gives
    // chat_file_limit, not a shortened text.
    EXPECT_EQ(replies[9]["ok"]["content"].get<std::string>().size(), 240000u);
    EXPECT_EQ(replies[10]["err"], "chat_file_limit");
    EXPECT_EQ(replies[11]["err"], "chat_file_unavailable");
    EXPECT_EQ(replies[12]["err"], "Symbolic links are outside the project file scope");
    EXPECT_EQ(replies[13]["err"], "chat_workspace_changed");
    std::filesystem::remove_all(scratch);
}
namespace {

// Spelling through the installed hunspell dictionaries, in a Spanish-speaking session.
TEST(IpcDriver, SpellingWithTheInstalledDictionaries) {
    auto root = std::filesystem::temp_directory_path() / ("ipc-driver-spelling-" + support::random_text(8));
    write_file(root / "a.html", "");
    root = std::filesystem::canonical(root);
    int id = 0;
    auto call = [&](const char* cmd, support::Json args) {
        return support::dump(support::Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", ++id}}) +
               "\n";
    };
    // `id` is raised inside `call`, after these arguments have been built, so id + 1 is the number
    // this line will get: the first check is request "r3" with id 3.
    auto check = [&](const std::string& text, const std::string& dictionary) {
        return call("spelling_check", {{"root", root.string()},
                                       {"document", "a.html"},
                                       {"requestId", "r" + std::to_string(id + 1)},
                                       {"text", text},
                                       {"dictionary", dictionary}});
    };
    std::string emoji;
    // Each emoji takes four bytes in UTF-8 and two units in UTF-16, so the text is 8,192
    // characters, 16,384 UTF-16 units or 32,768 bytes long. It is still accepted, and a single "x"
    // more is refused.
    for (int i = 0; i < 8192; ++i)
        emoji += "\xF0\x9F\x98\x80";
    std::string misspelled_128, misspelled_129;
    for (int i = 0; i < 128; ++i)
        misspelled_128 += "qzxv ";
    // The final word makes 129 misspellings, one more than a reply will list.
    misspelled_129 = misspelled_128 + "qzxv";
    // One line after the other: the ids follow the order of the lines.
    std::string input = call("open_project", {{"root", root.string()}});
    input += call("spelling_dictionaries", {});
    input += check("Ths \xF0\x9F\x98\x80 the wrld", "en_US");
    input += check(emoji, "en_US");
    input += check(emoji + "x", "en_US");
    input += check(misspelled_129, "en_US");
    input += check(misspelled_128, "en_US");
    input += check("hola mundo holaa", "es_ES");
    input += check("hola", "../en_US");
    // LANGUAGE, LC_ALL and LC_MESSAGES take precedence over LANG, so they are emptied to keep the
    // tester's own locale from choosing the dictionary. The trailing space separates the settings
    // from the command.
    auto lines = run_driver(input, {}, "LANGUAGE= LC_ALL= LC_MESSAGES= LANG=es_ES.UTF-8 ");
    auto replies = replies_by_id(lines);
    ASSERT_EQ(replies.size(), 9u) << support::dump(support::Json(lines));

    auto dictionaries = replies[2]["ok"];
    ASSERT_TRUE(dictionaries.is_object()) << replies[2];
    auto available = dictionaries["available"].get<std::vector<std::string>>();
    // The machine running the test must have both dictionaries installed.
    EXPECT_TRUE(std::count(available.begin(), available.end(), "en_US"));
    EXPECT_TRUE(std::count(available.begin(), available.end(), "es_ES"));
    EXPECT_EQ(dictionaries["current"], "es_ES");
    EXPECT_EQ(dictionaries["automatic"], false);
    auto unrevised = dictionaries;
    // The revision is a hash of the object that contains it, taken with the field blanked.
    // Blanking keeps the key in its place, whereas erasing it would change the text that is
    // hashed.
    unrevised["revision"] = "";
    EXPECT_EQ(dictionaries["revision"], support::sha256_hex(support::dump(unrevised)));

    auto range = [](int from, int to) { return support::Json{{"from", from}, {"to", to}}; };
    // Offsets count UTF-16 units and `to` is exclusive. "Ths" is 0 to 3, the emoji fills 4 and 5,
    // "the" starts at 7 and "wrld" runs from 11 to 15. Counted in characters it would start at 10.
    EXPECT_EQ(replies[3]["ok"]["ranges"], support::Json::array({range(0, 3), range(11, 15)})) << replies[3];
    EXPECT_EQ(replies[3]["ok"]["dictionary"], "en_US");
    EXPECT_EQ(replies[4]["ok"]["ranges"], support::Json::array()) << replies[4];
    EXPECT_EQ(replies[5]["err"], "spelling_limit");
    EXPECT_EQ(replies[6]["ok"]["ranges"].size(), 128u);
    // `partial` tells a list that was cut from one that is complete: 129 misspellings give 128
    // ranges and true, exactly 128 give the same number and false.
    EXPECT_EQ(replies[6]["ok"]["partial"], true);
    EXPECT_EQ(replies[7]["ok"]["ranges"].size(), 128u);
    EXPECT_EQ(replies[7]["ok"]["partial"], false);
    EXPECT_EQ(replies[8]["ok"]["ranges"], support::Json::array({range(11, 16)})) << replies[8];
    // The name reads as a path that leaves its folder. It is refused although en_US itself is
    // available.
    EXPECT_EQ(replies[9]["err"], "spelling_dictionary");
    std::filesystem::remove_all(root);
}

} // namespace

TEST(ChatTurn, RefusesTurnsThroughTheDriver) {
    auto scratch = std::filesystem::temp_directory_path() / ("ipc-driver-turn-" + support::random_text(8));
    auto root = scratch / "project";
    write_file(root / "email.html", "<p>Hi</p>");
    root = std::filesystem::canonical(root);
    using support::Json;
    int id = 0;
    std::string input;
    auto add = [&](const char *cmd, Json args) {
        input +=
            support::dump(Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", ++id}}) +
            "\n";
    };
    // Each turn starts from the same request and `edit` changes only what the case is about, so
    // the error can be put down to that change. The numbers after the calls are the ids checked
    // below.
    auto turn = [&](auto edit) {
        Json args{{"root", root.string()},
                  {"service", "openai"},
                  {"locale", "en"},
                  {"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})}};
        edit(args);
        add("chat_send", std::move(args));
    };
    add("open_project", {{"root", root.string()}});
    // Unedited, the request gets as far as the account check. The other errors therefore show
    // refusals that don't need an account.
    turn([](Json &) {});                                // 2
    turn([](Json &a) { a["mockScenario"] = "happy"; }); // 3
    turn([](Json &a) {
        a["service"] = "claude";
        a["codexModel"] = "gpt-5";
    }); // 4
    turn([](Json &a) {
        a["service"] = "antigravity";
        a["agentModel"] = "m1[fast]";
    });                                                                                                  // 5
    // The conversation now ends with the assistant's message instead of the user's.
    turn([](Json &a) { a["messages"].push_back({{"role", "assistant"}, {"content", "Hi"}}); });          // 6
    turn([](Json &a) { a["editMode"] = "Apply"; });                                                      // 7
    turn([&](Json &a) { a["root"] = scratch.string(); });                                                // 8
    turn([](Json &a) { a["assistant"] = {{"bogus", 1}}; });                                              // 9
    add("chat_agent_connection", {{"service", "openai"}, {"action", "status"}});                         // 10
    add("chat_agent_connection", {{"service", "openai"}, {"action", "save"}, {"key", "sk-0123456789"}}); // 11
    add("chat_agent_connection", {{"service", "codex"}, {"action", "save"}, {"key", "sk-0123456789"}});  // 12
    add("chat_agent_connection", {{"service", "claudeCode"}, {"action", "remove"}});                     // 13
    add("chat_connection",
        {{"root", root.string()}, {"service", "openai"}, {"action", "save"}, {"key", "sk-0123456789"}}); // 14

    // No Secret Service answers: no account is connected.
    auto lines =
        run_driver(input, {}, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch / "no-bus").string() + " ");
    // An event here would mean that one of the refused turns had started to send output.
    for (const auto &line : lines)
        EXPECT_FALSE(line.contains("event")) << line;
    auto replies = replies_by_id(lines);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(id));
    EXPECT_EQ(replies[2]["err"], "lanternix_profile_required");
    EXPECT_EQ(replies[3]["err"], "chat_mock_disabled");
    // Two different fields share this code: codexModel sent with the service claude, and
    // agentModel with brackets in its value sent with antigravity.
    EXPECT_EQ(replies[4]["err"], "codex_model_invalid");
    EXPECT_EQ(replies[5]["err"], "codex_model_invalid");
    EXPECT_EQ(replies[6]["err"], "chat_invalid_request");
    EXPECT_EQ(replies[7]["err"], "chat_invalid_request");
    EXPECT_EQ(replies[8]["err"], "chat_workspace_changed");
    // Only the start is compared, so fields added after `intent` in the list of expected names
    // don't break the test.
    EXPECT_TRUE(
        replies[9]["err"].get<std::string>().starts_with("invalid args `assistant` for command `chat_send`: "
                                                         "unknown field `bogus`, expected one of `intent`, "))
        << replies[9];
    // The bus address names a socket that does not exist, which keeps the run away from the user's
    // own keyring. Asking for the status then answers "not connected" and is no error.
    EXPECT_EQ(replies[10]["ok"], (Json{{"connected", false}}));
    // The same action and key fail differently by service: openai wants a profile first, while
    // codex does not take the request at all.
    EXPECT_EQ(replies[11]["err"], "lanternix_profile_required");
    EXPECT_EQ(replies[12]["err"], "chat_invalid_request");
    EXPECT_EQ(replies[13]["err"], "chat_cli_managed");
    EXPECT_EQ(replies[14]["err"], "chat_settings_required");
    std::filesystem::remove_all(scratch);
}
