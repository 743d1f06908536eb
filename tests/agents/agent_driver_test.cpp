// The agent job commands through the command surface: applying reviewed edits all or nothing,
// and the checks of agent_run and agent_cancel.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "context/configuration.h"
#include "ipc/driver_process.h"
#include "support/fake_codex.h"
#include "support/json.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using support::Json;

// A failed stat gives 0, which no recorded inode equals, so a file that has vanished shows up as a
// changed inode and not as a match.
ino_t inode(const fs::path &file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The driver script holds one JSON request per line, so the newline ends each command.
std::string line(const Json &value) {
    return support::dump(value) + "\n";
}

// The id passed here is the key under which replies() files the answer, so it has to be unique
// within one script.
Json call(std::string_view cmd, Json args, int id) {
    return Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", id}};
}

Json edit(std::string path, std::string before, std::string after) {
    return Json{{"path", std::move(path)}, {"before", std::move(before)}, {"after", std::move(after)}};
}

// The reply lines by id, as the driver wrote them.
std::map<int, std::string> replies(const std::vector<Json> &lines) {
    // Lines without an integer id are skipped. The id is erased before dumping, so expected
    // strings hold only the ok or err part. Looking up an id that got no reply yields an empty
    // string, which fails the comparison instead of throwing.
    std::map<int, std::string> out;
    for (const auto &l : lines)
        if (l.contains("id") && l["id"].is_number_integer()) {
            Json rest = l;
            rest.erase("id");
            out[l["id"].get<int>()] = support::dump(rest);
        }
    return out;
}

TEST(AgentDriver, ApplyWritesEveryEditOrNone) {
    TempDir dir;
    const std::string root = (dir / "project").string();
    for (const char *name : {"a", "b", "c", "d", "e", "f", "g", "h"})
        dir.write("project/" + std::string(name) + ".html", std::string("<p>") + name + "</p>");
    dir.write("project/emails/a.txt", "a");
    std::map<std::string, ino_t> before;
    // A second link keeps each original inode alive, so a replaced file can never get it back.
    fs::create_directories(dir / "links");
    // e and f are left out because their batch is meant to succeed; only files that must keep
    // their text need a recorded inode.
    for (const char *name : {"a", "b", "c", "d", "g", "h"}) {
        fs::create_hard_link(dir / "project" / (std::string(name) + ".html"), dir / "links" / name);
        before[name] = inode(dir / "project" / (std::string(name) + ".html"));
    }
    auto p = [](const char *name) { return std::string("<p>") + name + "</p>"; };
    const Json good = edit("g.html", p("g"), "new g");

    // One edit is repeated 17 times. Two copies of it, the first entry of the list below, are
    // answered as a changed source, while 17 get the same answer as an empty list, so the count
    // has to be checked before duplicates are.
    Json seventeen = Json::array();
    for (int i = 0; i < 17; ++i)
        seventeen.push_back(good);
    // All of these share one refusal: a repeated path, a file that is not HTML though its before
    // text matches, a dot directory, an empty path segment, a backslash, and a stale before text.
    // In the last one the valid edit of g.html comes first, so g.html shows whether a batch is
    // checked in full before it writes.
    const Json changed[] = {
        Json::array({good, good}),
        Json::array({edit("emails/a.txt", "a", "b")}),
        Json::array({edit(".lanternix/x.html", "", "x")}),
        Json::array({edit("a//b.html", "", "x")}),
        Json::array({edit("a\\b.html", "", "x")}),
        Json::array({good, edit("h.html", "<p>h</p>!", "new h")}),
    };
    // Order matters here: request 1 is sent before open_project and must fail for that reason,
    // while the later ones run against the opened project and differ from it by root or by edit
    // count.
    std::string script =
        line(call("agent_apply", {{"root", root}, {"edits", Json::array({good})}}, 1)) +
        line(call("open_project", {{"root", root}}, 2)) +
        line(call("agent_apply", {{"root", root + "/other"}, {"edits", Json::array({good})}}, 3)) +
        line(call("agent_apply", {{"root", root}, {"edits", Json::array()}}, 4)) +
        line(call("agent_apply", {{"root", root}, {"edits", seventeen}}, 5));
    // The six batches take ids 10 to 15 and leave id at 16, clear of the fixed ids 20 to 22 and
    // usable as the end of the checking loop below.
    int id = 10;
    for (const auto &edits : changed)
        script += line(call("agent_apply", {{"root", root}, {"edits", edits}}, id++));
    // This is 2 MiB plus one byte (2 * 1024 * 1024 = 2,097,152), the smallest text over that size.
    const std::string huge(2'097'153, 'x');
    // The oversized text sits third on purpose: a and b are replaced before c fails and must be
    // put back, while d is never reached.
    script +=
        line(call("agent_apply",
                  {{"root", root},
                   {"edits", Json::array({edit("a.html", p("a"), "new a"), edit("b.html", p("b"), "new b"),
                                          edit("c.html", p("c"), huge), edit("d.html", p("d"), "new d")})}},
                  20));
    script += line(
        call("agent_apply",
             {{"root", root},
              {"edits", Json::array({edit("e.html", p("e"), "new e"), edit("f.html", p("f"), "new f")})}},
             21));
    // The after field is missing, so this fails while the arguments are parsed. Only the start of
    // that message is compared below.
    script += line(call(
        "agent_apply", {{"root", root}, {"edits", Json::array({{{"path", "e.html"}, {"before", ""}}})}}, 22));

    auto got = replies(run_driver_in(dir / "home", script));
    EXPECT_EQ(got[1], R"({"err":"Open a project first"})");
    EXPECT_EQ(got[3], R"({"err":"The active project changed"})");
    EXPECT_EQ(got[4], R"({"err":"Provide reviewed source changes"})");
    EXPECT_EQ(got[5], R"({"err":"Provide reviewed source changes"})");
    for (int i = 10; i < id; ++i)
        EXPECT_EQ(got[i], R"({"err":"Source changed after review. Review the patch again."})") << i;
    EXPECT_EQ(got[20], R"({"err":"Source exceeds the size limit"})");
    EXPECT_EQ(got[21], R"({"ok":null})");
    EXPECT_TRUE(got[22].starts_with(
        R"({"err":"invalid args `edits` for command `agent_apply`: missing field `after`)"))
        << got[22];

    // Nothing refused was written; the failed batch put its first two files back.
    for (const char *name : {"a", "b", "c", "d", "g", "h"})
        EXPECT_EQ(dir.read("project/" + std::string(name) + ".html"), p(name)) << name;
    // a and b hold their old text under new inodes, which shows that they really were replaced and
    // then restored. Had the batch been refused up front, the inodes would be the same.
    EXPECT_NE(inode(dir / "project/a.html"), before["a"]);
    EXPECT_NE(inode(dir / "project/b.html"), before["b"]);
    // c and d come at and after the failure, and g and h belong to refused batches, so none of
    // them may have been replaced even by identical text.
    for (const char *name : {"c", "d", "g", "h"})
        EXPECT_EQ(inode(dir / "project" / (std::string(name) + ".html")), before[name]) << name;
    EXPECT_EQ(dir.read("project/e.html"), "new e");
    EXPECT_EQ(dir.read("project/f.html"), "new f");
}

TEST(AgentDriver, RunChecksAndCancel) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    const std::string uuid = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
    // The base request is complete except that its screenshot URL is one the command refuses, so
    // no call gets as far as running Codex. Fields in args override it. An empty {} arrives as
    // JSON null, which update() would reject, hence the is_object test.
    auto run = [&](Json args, int id) {
        Json base = {{"id", uuid},
                     {"kind", "find"},
                     {"screenshot", "http://127.0.0.1:9/x.png"},
                     {"context", Json::object()}};
        if (args.is_object())
            base.update(args);
        return line(call("agent_run", base, id));
    };
    // Each call starts a new driver on the same home directory, so a file written there between
    // calls is seen by the next one. TMPDIR points at a directory of the test's own, so leftovers
    // can be detected at the end.
    auto driver = [&](const std::string &script) {
        return replies(run_driver_in(dir / "home", script, "TMPDIR=" + (dir / "tmp").string() + " "));
    };
    // No Codex program anywhere.
    auto got = driver(run({}, 1));
    // The same request is answered with the URL error once Codex is configured, so the executable
    // is looked up before the screenshot is judged.
    EXPECT_EQ(got[1], R"({"err":"Choose an installed Codex executable"})");

    testing_support::FakeCodex fake(dir / "bin");
    fs::create_directories(dir / "home/data" / context::IDENTIFIER);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next driver starts and reads the path.
    std::ofstream(dir / "home/data" / context::IDENTIFIER / "codex-path") << fake.program().string();
    got = driver(run({{"id", "not-a-uuid"}}, 1) + run({{"context", Json::array()}}, 2) +
                 run({{"kind", "FIND"}}, 3) + run({}, 4) + run({}, 5) +
                 line(call("agent_cancel", {{"id", uuid}}, 6)) +
                 run({{"screenshot", "https://storage.lanternix.app/s/a.png"}}, 7));
    EXPECT_EQ(got[1], R"({"err":"Invalid agent request"})");
    EXPECT_EQ(got[2], R"({"err":"Invalid agent request"})");
    EXPECT_EQ(got[3], R"({"err":"Unsupported agent action"})");
    EXPECT_EQ(got[4], R"({"err":"Unrecognized screenshot URL"})");
    // Requests 4 and 5 use the same job id. Getting the URL error twice, and not a message about a
    // task in progress, means that a refused run does not keep its id occupied.
    EXPECT_EQ(got[5], R"({"err":"Unrecognized screenshot URL"})");
    // Cancelling an id that has no running job is a success, not an error.
    EXPECT_EQ(got[6], R"({"ok":null})");
    // A private-storage screenshot comes only through the screenshot cache, with its run binding.
    EXPECT_EQ(got[7], R"({"err":"lanternix_run_unavailable"})");
    // Every request above ended in a refusal, so Codex was never executed and no work directory
    // may be left in the temporary directory.
    EXPECT_EQ(fake.runs("exec"), 0);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

} // namespace
