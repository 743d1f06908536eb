// Partial clones, made from a local source as `git clone --filter=blob:none` makes them: the
// commands answer from the objects the clone holds, as git does, and where an answer needs an
// object it has not fetched they say so and how to fetch it, never "not found".
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "agents/mcp_impl.h"
#include "git/impl.h"
#include "git/status_oracle.h"
#include "git/status_pieces.h"
#include "support/git_window.h"
#include "support/snippet_remote.h"

using support::Json;
using namespace status_oracle;
namespace fs = std::filesystem;

namespace {

class PartialClone : public GitWindow {
protected:
    void SetUp() override {
        GitWindow::SetUp();
        first = source.commit(
            "first",
            {{"a.txt", "one\n"}, {"b.txt", "bee\n"}, {"d/.gitignore", "*.log\n"}, {"d/keep.txt", "kept\n"}});
        second = source.commit("second", {{"a.txt", "two\n"}});
        old_blob = source.git({"rev-parse", "HEAD~1:a.txt"}).substr(0, 40);
        source.git({"config", "uploadpack.allowFilter", "true"});
    }

    // The window's repository made a clone of the source that fetched only the blobs its checkout
    // needs (with `sparse`, only those of the top folder's files; with "tree:0" as `filter`, only
    // the trees of its checkout too). git 2.39 marks it by "remote.origin.promisor" alone; older
    // versions recorded "extensions.partialClone" too, which git still reads.
    void clone(bool extension, bool sparse = false, const std::string &filter = "blob:none") {
        for (const auto &name : repo.names())
            fs::remove_all(repo / name);
        clone_into(repo, filter, sparse);
        if (extension)
            repo.git({"config", "extensions.partialClone", "origin"});
    }

    void clone_into(const TempRepo &into, const std::string &filter, bool sparse = false) const {
        std::vector<std::string> args = {"clone", "-q", "--filter=" + filter};
        if (sparse)
            args.push_back("--sparse");
        args.insert(args.end(), {testing_support::file_url(source.root()), "."});
        into.git(args);
    }

    // The git command a refusal names between backquotes, run once in the window's repository.
    void run_named(const std::string &refusal) {
        auto open = refusal.find('`'), close = refusal.find('`', open + 1);
        ASSERT_NE(close, std::string::npos) << refusal;
        std::istringstream words(refusal.substr(open + 1, close - open - 1));
        std::vector<std::string> args;
        for (std::string word; words >> word;)
            args.push_back(word);
        ASSERT_EQ(args.front(), "git");
        repo.git(std::vector<std::string>(args.begin() + 1, args.end()));
    }

    // The objects a refusal names in its fetch, in the order named.
    static std::vector<std::string> named_objects(const std::string &refusal) {
        std::vector<std::string> ids;
        std::regex id("[0-9a-f]{40}");
        for (std::sregex_iterator at(refusal.begin(), refusal.end(), id), end; at != end; ++at)
            ids.push_back(at->str());
        return ids;
    }

    // The objects the clone lacks, as git lists them without fetching any.
    std::vector<std::string> missing() const {
        std::istringstream lines(repo.git({"rev-list", "--objects", "--missing=print", "--all"}));
        std::vector<std::string> ids;
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("?"))
                ids.push_back(line.substr(1));
        return ids;
    }

    std::string reason(const std::string &id) const {
        return git::missing_object_text(*git::parse_oid(id), "origin");
    }

    std::string status_text() {
        auto status = invoke("git_status", Json{{"root", root()}});
        EXPECT_TRUE(status) << status.error();
        FlagMap shown;
        if (status)
            for (const auto &entry : (*status)["files"])
                shown[entry["path"].get<std::string>()] = {entry["staged"].get<bool>(),
                                                           entry["working"].get<bool>()};
        return text(shown);
    }

    // The status refuses with the reason that names the object `id`; once the fetch it names has
    // brought it, the status is git's, `then`.
    void expect_fetch_first(const std::string &id, const std::string &then) {
        auto status = invoke("git_status", Json{{"root", root()}});
        ASSERT_FALSE(status) << status->dump();
        EXPECT_EQ(status.error(), reason(id));
        repo.git({"fetch", "-q", "origin", id});
        EXPECT_EQ(status_text(), text(git_flags(repo)));
        EXPECT_EQ(status_text(), then);
    }

    Result<Json> file_diff(const std::string &path, bool staged) {
        return invoke("git_file_diff", Json{{"root", root()}, {"path", path}, {"staged", staged}});
    }

    TempRepo source;
    std::string first, second, old_blob;
};

} // namespace

TEST_F(PartialClone, AnswersStatusPatchesAndStagingAsGitDoes) {
    for (bool extension : {true, false}) {
        SCOPED_TRACE(extension ? "extensions.partialClone" : "remote.origin.promisor alone");
        clone(extension);
        ASSERT_EQ(missing(), std::vector<std::string>{old_blob});
        repo.write("a.txt", "two\nthree\n");
        repo.write("c.txt", "sea\n");

        EXPECT_EQ(status_text(), text(git_flags(repo)));
        EXPECT_EQ(status_text(), "a.txt -W\nc.txt -W\n");
        auto patch = file_diff("a.txt", false);
        ASSERT_TRUE(patch) << patch.error();
        EXPECT_EQ(*patch, repo.git({"diff", "--", "a.txt"}));

        auto staged = invoke("git_stage", Json{{"path", "a.txt"}, {"staged", true}});
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(repo.git({"diff", "--cached", "--name-status"}), "M\ta.txt\n");
        EXPECT_EQ(status_text(), text(git_flags(repo)));
        patch = file_diff("a.txt", true);
        ASSERT_TRUE(patch) << patch.error();
        EXPECT_EQ(*patch, repo.git({"diff", "--cached", "--", "a.txt"}));
        // Answered from what the clone holds: nothing was fetched on the way.
        EXPECT_EQ(missing(), std::vector<std::string>{old_blob});
    }
}

// The first commit's a.txt is the one object the clone lacks: every answer that needs it says so and
// names the fetch that brings it; after that fetch the same questions are answered.
TEST_F(PartialClone, AnAnswerThatNeedsAnObjectNotFetchedSaysHowToFetchIt) {
    for (bool extension : {true, false}) {
        SCOPED_TRACE(extension ? "extensions.partialClone" : "remote.origin.promisor alone");
        clone(extension);
        auto diff = invoke("git_commit_diff", Json{{"root", root()}, {"id", second}});
        ASSERT_FALSE(diff);
        EXPECT_EQ(diff.error(), reason(old_blob));
        auto read = invoke("git_read_commit", Json{{"path", "a.txt"}, {"commit", first}, {"root", root()}});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), reason(old_blob));
        // The file that is there is read as ever.
        read = invoke("git_read_commit", Json{{"path", "b.txt"}, {"commit", first}, {"root", root()}});
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ((*read)["content"], "bee\n");

        repo.git({"fetch", "-q", "origin", old_blob});
        ASSERT_EQ(missing(), std::vector<std::string>{});
        diff = invoke("git_commit_diff", Json{{"root", root()}, {"id", second}});
        ASSERT_TRUE(diff) << diff.error();
        EXPECT_NE((*diff)["patch"].get<std::string>().find("-one\n+two\n"), std::string::npos);
        read = invoke("git_read_commit", Json{{"path", "a.txt"}, {"commit", first}, {"root", root()}});
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ((*read)["content"], "one\n");
    }
}

// A sparse clone keeps the ignore file of a folder outside its cone in the index alone, and has not
// fetched it; git reads it from there for an untracked file in that folder, fetching it as it does.
// Its rules are never taken for none: the status says which object to fetch, and lists what git
// lists once it is there.
TEST_F(PartialClone, AnIgnoreFileNotFetchedIsFetchedBeforeTheStatusCountsItsRules) {
    for (bool extension : {true, false}) {
        SCOPED_TRACE(extension ? "extensions.partialClone" : "remote.origin.promisor alone");
        clone(extension, true);
        ASSERT_FALSE(fs::exists(repo / "d"));
        auto ignore_file = repo.git({"rev-parse", "HEAD:d/.gitignore"}).substr(0, 40);
        auto lacking = missing();
        ASSERT_NE(std::find(lacking.begin(), lacking.end(), ignore_file), lacking.end());
        repo.write("d/x.log", "log\n");
        expect_fetch_first(ignore_file, "");
    }
}

// A file that the index names by a blob the clone has not fetched, holding a carriage return, as
// `git reset` would leave it but for the fetch git makes there; its working copy has carriage
// returns too, and its line ends are converted under "text=auto" or "core.autocrlf": git converts
// them only where the index's blob holds none, so it fetches that blob, and libgit2 takes a blob it
// cannot read for one without. Each road of the status, each writer that stages the file and its
// patch refuse with the fetch that brings the blob, before anything changes, and answer as git does
// once it is there.
struct LineEnds {
    const char *name;
    bool attribute; // "*.txt text=auto" in the repository's attributes; else core.autocrlf
    bool libgit2;   // a file system monitor, which only libgit2's status list answers
};
constexpr LineEnds LINE_ENDS[] = {{"text=auto", true, false},
                                  {"text=auto on libgit2's road", true, true},
                                  {"core.autocrlf", false, false},
                                  {"core.autocrlf on libgit2's road", false, true}};

class LineEndsNotFetched : public PartialClone {
protected:
    void SetUp() override {
        PartialClone::SetUp();
        source.commit("line ends", {{"d/f.txt", "a\r\n"}});
        crlf_blob = source.git({"rev-parse", "HEAD:d/f.txt"}).substr(0, 40);
        source.commit("later", {{"d/f.txt", "b\r\n"}});
    }

    // The clone with d/f.txt's index entry naming that blob and its working copy `working`.
    void clone_with(const LineEnds &line_ends, std::string_view working, bool extension = false) {
        clone(extension);
        if (line_ends.attribute)
            repo.write(".git/info/attributes", "*.txt text=auto\n");
        else
            repo.git({"config", "core.autocrlf", "true"});
        repo.git({"update-index", "--cacheinfo", "100644," + crlf_blob + ",d/f.txt"});
        // Set after git last wrote the index, which would otherwise carry the monitor's extension:
        // such an index has HEAD's side listed by libgit2 as well and the tree walked whole.
        if (line_ends.libgit2)
            repo.git({"config", "core.fsmonitor", "true"});
        repo.write("d/f.txt", working);
        auto lacking = missing();
        ASSERT_NE(std::find(lacking.begin(), lacking.end(), crlf_blob), lacking.end());
    }

    std::string crlf_blob;
};

// The working copy's line ends as the blob's ("a\r\n"): git finds it unchanged where libgit2 would
// convert it and find it changed. A bare carriage return ("a\r\r\n") makes the file binary to the
// conversion, which then never asks for the blob: answered at once, nothing fetched.
TEST_F(LineEndsNotFetched, TheStatusNeedsTheBlobOnlyWhereItDecidesTheConversion) {
    for (const auto &line_ends : LINE_ENDS)
        for (bool extension : {true, false}) {
            SCOPED_TRACE(std::string(line_ends.name) + ", " +
                         (extension ? "extensions.partialClone" : "remote.origin.promisor alone"));
            clone_with(line_ends, "a\r\n", extension);
            expect_fetch_first(crlf_blob, "d/f.txt S-\n");

            clone_with(line_ends, "a\r\r\n", extension);
            EXPECT_EQ(status_text(), "d/f.txt SW\n");
            auto lacking = missing();
            EXPECT_NE(std::find(lacking.begin(), lacking.end(), crlf_blob), lacking.end());
            EXPECT_EQ(status_text(), text(git_flags(repo)));
        }
}

// libgit2's road walks a large tree in pieces, each through a repository of its own: the same.
TEST_F(LineEndsNotFetched, TheStatusInPiecesNeedsTheBlobToo) {
    for (int folder = 0; folder < 12; ++folder)
        for (int file = 0; file < 100; ++file)
            source.write("p" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt",
                         std::to_string(file) + "\n");
    source.commit("many");
    clone_with(LINE_ENDS[1], "a\r\n");
    auto before = git::pieces_walked_by_libgit2();
    expect_fetch_first(crlf_blob, "d/f.txt S-\n");
    EXPECT_GT(git::pieces_walked_by_libgit2(), before) << "the tree was not split";
}

// git stages the working copy as it is ("c\r\n"), the blob holding a carriage return; libgit2 would
// convert it ("c\n"). Refused before the index or the objects change, by each writer; staged as git
// stages it once the blob is there.
TEST_F(LineEndsNotFetched, StagingIsRefusedBeforeAnythingChangesUntilTheBlobIsFetched) {
    const std::pair<const char *, Json> writers[] = {
        {"git_stage", Json{{"path", "d/f.txt"}, {"staged", true}}},
        {"git_stage_all", Json{{"root", root()}, {"staged", true}}},
        {"git_stage_folder", Json{{"root", root()}, {"path", "d"}, {"staged", true}}},
    };
    for (const auto &line_ends : LINE_ENDS)
        for (const auto &[command, args] : writers) {
            SCOPED_TRACE(std::string(command) + ", " + line_ends.name);
            clone_with(line_ends, "c\r\n");
            auto index = repo.read(".git/index");
            auto objects = repo.git({"count-objects"});

            auto staged = invoke(command, args);
            ASSERT_FALSE(staged) << staged->dump();
            EXPECT_EQ(staged.error(), reason(crlf_blob));
            EXPECT_EQ(repo.read(".git/index"), index);
            EXPECT_EQ(repo.git({"count-objects"}), objects);

            repo.git({"fetch", "-q", "origin", crlf_blob});
            staged = invoke(command, args);
            ASSERT_TRUE(staged) << staged.error();
            EXPECT_EQ(repo.git({"cat-file", "blob", ":d/f.txt"}), "c\r\n");
            EXPECT_EQ(text(git_flags(repo)), "d/f.txt S-\n");
        }
}

// Two files whose index blobs the clone lacks, each deciding the line ends of its file: staging
// them all names both in one fetch, and once that has run, stages them as git does.
TEST_F(LineEndsNotFetched, StagingNamesEveryBlobItNeedsInOneFetch) {
    source.commit("more line ends", {{"e/g.txt", "g\r\n"}});
    const std::string second_blob = source.git({"rev-parse", "HEAD:e/g.txt"}).substr(0, 40);
    source.commit("later still", {{"e/g.txt", "h\r\n"}});
    for (const auto &line_ends : LINE_ENDS) {
        SCOPED_TRACE(line_ends.name);
        clone_with(line_ends, "c\r\n");
        repo.git({"update-index", "--cacheinfo", "100644," + second_blob + ",e/g.txt"});
        repo.write("e/g.txt", "k\r\n");
        auto index = repo.read(".git/index");

        auto staged = invoke("git_stage_all", Json{{"root", root()}, {"staged", true}});
        ASSERT_FALSE(staged) << staged->dump();
        auto named = named_objects(staged.error());
        EXPECT_EQ(std::set<std::string>(named.begin(), named.end()),
                  (std::set<std::string>{crlf_blob, second_blob}));
        EXPECT_EQ(repo.read(".git/index"), index);

        run_named(staged.error());
        staged = invoke("git_stage_all", Json{{"root", root()}, {"staged", true}});
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(repo.git({"cat-file", "blob", ":d/f.txt"}), "c\r\n");
        EXPECT_EQ(repo.git({"cat-file", "blob", ":e/g.txt"}), "k\r\n");
        EXPECT_EQ(text(git_flags(repo)), "d/f.txt S-\ne/g.txt S-\n");
    }
}

// A file whose attributes say "-diff" is compared by its id alone, its content never read: its
// unstaged patch needs the blob all the same, where libgit2 would show the binary file changed.
TEST_F(LineEndsNotFetched, TheUnstagedPatchOfAFileComparedByIdNeedsTheBlob) {
    for (const auto &line_ends : LINE_ENDS) {
        SCOPED_TRACE(line_ends.name);
        clone_with(line_ends, "a\r\n");
        repo.write(".git/info/attributes", line_ends.attribute ? "*.txt text=auto -diff\n" : "*.txt -diff\n");
        auto patch = file_diff("d/f.txt", false);
        ASSERT_FALSE(patch) << patch->dump();
        EXPECT_EQ(patch.error(), reason(crlf_blob));
        repo.git({"fetch", "-q", "origin", crlf_blob});
        patch = file_diff("d/f.txt", false);
        ASSERT_TRUE(patch) << patch.error();
        EXPECT_EQ(*patch, repo.git({"diff", "--", "d/f.txt"}));
    }
}

// A switch to a branch whose files the clone has not fetched: git fetches them first, libgit2 would
// write the files it holds and stop at the first it lacks. The switch is refused before anything
// changes, with the fetch that brings what it lacks; then it switches as git does.
TEST_F(PartialClone, ASwitchToFilesNotFetchedIsRefusedBeforeAnythingChanges) {
    source.git({"switch", "-q", "-c", "other"});
    source.commit("other", {{"a.txt", "bee\n"}, {"z.txt", "zed\n"}});
    source.git({"switch", "-q", "main"});
    auto zed = source.git({"rev-parse", "other:z.txt"}).substr(0, 40);
    for (bool extension : {true, false}) {
        SCOPED_TRACE(extension ? "extensions.partialClone" : "remote.origin.promisor alone");
        clone(extension);
        repo.git({"branch", "-q", "other", "origin/other"});
        auto lacking = missing();
        ASSERT_NE(std::find(lacking.begin(), lacking.end(), zed), lacking.end());
        auto head = repo.head();

        auto switched = invoke("git_switch_branch", Json{{"branch", "other"}, {"create", false}});
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error(), reason(zed));
        EXPECT_EQ(repo.read("a.txt"), "two\n");
        EXPECT_FALSE(fs::exists(repo / "z.txt"));
        EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
        EXPECT_EQ(repo.head(), head);
        EXPECT_EQ(text(git_flags(repo)), "");

        repo.git({"fetch", "-q", "origin", zed});
        switched = invoke("git_switch_branch", Json{{"branch", "other"}, {"create", false}});
        ASSERT_TRUE(switched) << switched.error();
        EXPECT_EQ(repo.read("a.txt"), "bee\n");
        EXPECT_EQ(repo.read("z.txt"), "zed\n");
        EXPECT_EQ(text(git_flags(repo)), "");
    }
}

// A switch to a branch that changes files in folders, in a clone that lacks several of its objects:
// the refusal names them all in one fetch where it knows them, and `git switch` where trees the
// clone lacks hide what they hold or the list would be long. Running what it names once lets the
// next switch through, which leaves the clone as `git switch` leaves a twin clone; so does the
// switch back.
TEST_F(PartialClone, RunningWhatASwitchsRefusalNamesOnceLetsTheNextSwitchThrough) {
    source.git({"switch", "-q", "-c", "other"});
    source.commit("other", {{"a.txt", "other a\n"},
                            {"z.txt", "zed\n"},
                            {"d/keep.txt", "kept on other\n"},
                            {"n/m/deep.txt", "deep\n"}});
    std::set<std::string> needed;
    for (const char *path : {"a.txt", "z.txt", "d/keep.txt", "n/m/deep.txt"})
        needed.insert(source.git({"rev-parse", std::string("other:") + path}).substr(0, 40));
    source.git({"switch", "-q", "-c", "many", "main"});
    for (int k = 0; k < 25; ++k)
        source.write("many/f" + std::to_string(k) + ".txt", std::to_string(k) + " on many\n");
    source.commit("many");
    source.git({"switch", "-q", "main"});
    const std::string git_switch = "This partial clone has not fetched what the switch to \"%\" needs yet. "
                                   "Switch with `git switch %`, which fetches it.";
    struct Case {
        const char *filter, *branch;
        bool fetch; // the refusal names a fetch of what it needs; else `git switch`
    };
    for (const Case c : {Case{"blob:none", "other", true}, Case{"tree:0", "other", false},
                         Case{"blob:none", "many", false}}) {
        SCOPED_TRACE(std::string(c.filter) + " to " + c.branch);
        clone(false, false, c.filter);
        repo.git({"branch", "-q", c.branch, std::string("origin/") + c.branch});
        auto head = repo.head();

        auto switched = invoke("git_switch_branch", Json{{"branch", c.branch}, {"create", false}});
        ASSERT_FALSE(switched);
        if (c.fetch) {
            auto named = named_objects(switched.error());
            EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), needed) << switched.error();
            EXPECT_EQ(named.size(), needed.size()) << switched.error();
        } else {
            EXPECT_EQ(switched.error(), std::regex_replace(git_switch, std::regex("%"), c.branch));
        }
        EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
        EXPECT_EQ(repo.head(), head);
        EXPECT_EQ(text(git_flags(repo)), "");

        run_named(switched.error());
        TempRepo twin(false);
        clone_into(twin, c.filter);
        twin.git({"branch", "-q", c.branch, std::string("origin/") + c.branch});
        for (const char *to : {c.branch, "main"}) {
            SCOPED_TRACE(std::string("then to ") + to);
            switched = invoke("git_switch_branch", Json{{"branch", to}, {"create", false}});
            ASSERT_TRUE(switched) << switched.error();
            twin.git({"switch", "-q", to});
            EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), twin.git({"symbolic-ref", "HEAD"}));
            EXPECT_EQ(repo.git({"ls-files", "-s"}), twin.git({"ls-files", "-s"}));
            EXPECT_EQ(text(git_flags(repo)), "");
        }
    }
}

// The patch of a commit whose files changed in its parent too, in a clone that lacks the parent's
// blobs (and, with "tree:0", its trees): the refusal names them all in one fetch where it knows
// them, and `git show` where trees hide them; once what it names has run, the patch is read.
TEST_F(PartialClone, RunningWhatAPatchsRefusalNamesOnceLetsItBeRead) {
    source.commit("third", {{"b.txt", "bee two\n"}, {"d/keep.txt", "kept two\n"}});
    std::set<std::string> needed;
    for (const char *path : {"b.txt", "d/keep.txt"})
        needed.insert(source.git({"rev-parse", std::string("HEAD:") + path}).substr(0, 40));
    auto fourth = source.commit("fourth", {{"b.txt", "bee three\n"}, {"d/keep.txt", "kept three\n"}});
    for (const char *filter : {"blob:none", "tree:0"}) {
        SCOPED_TRACE(filter);
        clone(false, false, filter);
        auto diff = invoke("git_commit_diff", Json{{"root", root()}, {"id", fourth}});
        ASSERT_FALSE(diff);
        if (filter == std::string("blob:none")) {
            auto named = named_objects(diff.error());
            EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), needed) << diff.error();
        } else {
            EXPECT_EQ(diff.error(), "This partial clone has not fetched what the patch of " + fourth +
                                        " needs yet. Fetch it by showing the commit with `git show " +
                                        fourth + "`, then try again.");
        }
        run_named(diff.error());
        diff = invoke("git_commit_diff", Json{{"root", root()}, {"id", fourth}});
        ASSERT_TRUE(diff) << diff.error();
        auto patch = (*diff)["patch"].get<std::string>();
        EXPECT_NE(patch.find("-bee two\n+bee three\n"), std::string::npos) << patch;
        EXPECT_NE(patch.find("-kept two\n+kept three\n"), std::string::npos) << patch;
    }
}

// The assistant's diff of one file (HEAD to the working copy through the index) reads the same
// conversion: where it would need the blob, it cannot be read, never printed with line ends git
// does not print; once the blob is there it is git's.
TEST_F(LineEndsNotFetched, TheAssistantsDiffNeedsTheBlobToo) {
    for (const auto &line_ends : LINE_ENDS) {
        SCOPED_TRACE(line_ends.name);
        clone_with(line_ends, "a\r\n");
        auto patch = mcp::git_diff(repo.root(), "d/f.txt");
        ASSERT_FALSE(patch) << *patch;
        EXPECT_EQ(patch.error(), "Could not read Git diff");
        repo.git({"fetch", "-q", "origin", crlf_blob});
        patch = mcp::git_diff(repo.root(), "d/f.txt");
        ASSERT_TRUE(patch) << patch.error();
        EXPECT_EQ(*patch, repo.git({"diff", "HEAD", "--", "d/f.txt"}));
    }
}
