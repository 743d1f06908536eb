// The status view read without libgit2 (configuration, references, index and trees by ourselves)
// against the view the libgit2 path builds for the same repository, and the forms it leaves to
// libgit2. git itself is the oracle for the configuration reader.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "git/git.h"
#include "git/config_files.h"
#include "git/impl.h"
#include "git/status_engine.h"
#include "git/status_oracle.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;

using status_oracle::libgit2_view;
using status_oracle::view_text;

namespace {

// When the call fails or finds no repository the view stays empty, and status_of has already
// failed the test by then.
struct Answer {
    std::string view;
    bool through_libgit2 = false;
};

// git::status as the command runs it, and whether it needed libgit2 for it.
Answer status_of(const TempRepo &repo) {
    // The count is compared with its value before the call instead of with zero, because earlier
    // cases in the same process may already have raised it.
    auto before = git::libgit2_uses();
    auto view = git::status(repo.root());
    Answer answer;
    answer.through_libgit2 = git::libgit2_uses() != before;
    // The result has two layers: the outer one fails with an error, the inner one is empty when
    // there is no repository. Both must hold before the view can be read.
    EXPECT_TRUE(view && *view) << (view ? "no repository" : view.error());
    if (view && *view)
        answer.view = view_text(**view);
    return answer;
}

// Two commits on main: a file at the top and files in nested folders.
void two_commits(TempRepo &repo) {
    // Only the second commit has old/d.txt and the new a.txt, so HEAD~1 and HEAD differ in both a
    // file and a folder.
    repo.commit("one", {{"a.txt", "a\n"}, {"dir/b.txt", "b\n"}, {"dir/sub/c.txt", "c\n"}});
    repo.commit("two", {{"a.txt", "a2\n"}, {"old/d.txt", "d\n"}});
}

} // namespace

// Each case gets a fresh repository and must pass two checks: the libgit2 count did not move, and
// the JSON text equals the one libgit2_view builds. Equal text alone would also hold if the call
// had quietly gone through libgit2.
TEST(PlainStatus, ViewMatchesLibgit2WithoutSettingItUp) {
    struct Case {
        const char *name;
        std::function<void(TempRepo &)> setup;
    };
    const std::vector<Case> cases = {
        {"loose and packed branches, nested names",
         [](TempRepo &r) {
             two_commits(r);
             // The names test the sort order: by bytes '-' (0x2d) comes before '/' (0x2f), so
             // feature-y precedes feature/x, and the capital in Zed precedes a.
             for (const char *b : {"feature/x", "feature-y", "Zed", "a"})
                 r.git({"branch", b, "HEAD~1"});
             // Packing also removes the loose files, so the branch commands after this one leave a
             // mix: a is in both places, with the packed entry still at the first commit and the
             // loose one at the second.
             r.git({"pack-refs", "--all"});
             // Loose again, shadowing its packed entry; and new loose ones between the packed names.
             r.git({"branch", "-f", "a", "HEAD"});
             for (const char *b : {"b-loose", "feature/z", "feature/x-2"})
                 r.git({"branch", b});
             r.write("a.txt", "edited\n");
         }},
        {"detached HEAD",
         [](TempRepo &r) {
             two_commits(r);
             r.git({"checkout", "-q", "--detach", "HEAD~1"});
             r.write("dir/b.txt", "changed\n");
         }},
        {"unborn HEAD with files staged",
         [](TempRepo &r) {
             // Only dir/b.txt is added, so a.txt stays untracked, and there is no HEAD tree to
             // compare the index with.
             r.write("a.txt", "a\n");
             r.write("dir/b.txt", "b\n");
             r.git({"add", "dir/b.txt"});
         }},
        {"unborn branch beside others",
         [](TempRepo &r) {
             two_commits(r);
             // An orphan checkout keeps the index and the files, so HEAD names a branch without a
             // commit while main still exists, and all four files count as staged.
             r.git({"checkout", "-q", "--orphan", "fresh"});
         }},
        {"staged changes read from packed trees",
         [](TempRepo &r) {
             two_commits(r);
             // Must come before the edits: it moves the committed trees into a pack, which is
             // where the comparison of index and HEAD then has to read them.
             r.git({"gc", "-q"});
             r.write("dir/sub/c.txt", "staged\n");
             r.write("dir/sub/new.txt", "new\n");
             r.git({"rm", "-q", "-r", "old"});
             r.git({"add", "dir"});
             // Written after the add, so this file differs only in the working tree while those
             // under dir/sub are staged.
             r.write("dir/b.txt", "working\n");
         }},
        {"identity in the global configuration",
         [](TempRepo &r) {
             two_commits(r);
             std::ofstream(r.home() / ".gitconfig")
                 << "[user]\n\tname = Global Name\n\temail = global@example.com\n";
         }},
        {"local identity over the global one, quoted, escaped, repeated",
         [](TempRepo &r) {
             two_commits(r);
             std::ofstream(r.home() / ".gitconfig")
                 << "[user]\n\tname = Global Name\n\temail = global@example.com\n";
             // git writes this value itself, so the quotes and the trailing backslash reach the
             // file in git's own escaping.
             r.git({"config", "user.name", "Ann \"A\" Lee\\"});
             // Section and key names ignore case, so both lines set user.email and the last one
             // wins; the quotes keep its two leading spaces, and the text after the semicolon is a
             // comment.
             std::ofstream(r / ".git/config", std::ios::app)
                 << "[User]\n\tEmail = first@example.com\n\temail = \"  last@example.com\" ; kept the last\n";
         }},
        {"valueless and non-UTF-8 identity",
         [](TempRepo &r) {
             two_commits(r);
             // A key without "=" has no value at all, which is not the same as an empty one. The
             // byte 0xff can never occur in valid UTF-8, yet the view still has to become JSON
             // text.
             std::ofstream(r / ".git/config", std::ios::app)
                 << "[user]\n\tname\n\temail = \xff@example.com\n";
         }},
        {"core.worktree naming the root, relative to the git folder",
         [](TempRepo &r) {
             two_commits(r);
             r.git({"config", "core.worktree", ".."});
             r.write("a.txt", "changed\n");
         }},
        {"per-worktree settings, the identity among them",
         [](TempRepo &r) {
             two_commits(r);
             // Has to be set first: with the extension on, "--worktree" writes to
             // .git/config.worktree; without it the name would land in .git/config and the case
             // would test nothing new.
             r.git({"config", "extensions.worktreeConfig", "true"});
             r.git({"config", "--worktree", "user.name", "Worktree Name"});
             r.write("a.txt", "changed\n");
         }},
    };
    for (const auto &c : cases) {
        TempRepo repo;
        c.setup(repo);
        auto answer = status_of(repo);
        EXPECT_FALSE(answer.through_libgit2) << c.name;
        EXPECT_EQ(answer.view, libgit2_view(repo)) << c.name;
    }

    // No ".git" at all: no repository, told without libgit2 either.
    TempRepo none(false);
    auto before = git::libgit2_uses();
    auto view = git::status(none.root());
    // A missing repository is a success holding nothing, not an error.
    ASSERT_TRUE(view);
    EXPECT_FALSE(*view);
    EXPECT_EQ(git::libgit2_uses(), before);
}

TEST(PlainStatus, UserConfigurationFromHomeAndXdgFolders) {
    TempRepo repo;
    two_commits(repo);
    repo.write("a.skip", "ignored through the user's excludes file\n");
    repo.write("b.xdg", "ignored through the XDG ignore file\n");
    TempDir user;
    fs::create_directories(user / "home/.config/git");
    fs::create_directories(user / "xdg/git");
    for (const char *xdg : {"home/.config/git", "xdg/git"}) {
        // Each folder writes its own name into the value, so the view shows which of the two was
        // read.
        std::ofstream(user / xdg / "config") << "[user]\n\tname = Name From " << xdg << "\n";
        std::ofstream(user / xdg / "ignore") << "*.xdg\n";
    }
    // Sets only the email: this file is read after the XDG one, and a name here would hide the one
    // under test.
    std::ofstream(user / "home/.gitconfig") << "[user]\n\temail = home@example.com\n";

    ScopedEnv home("HOME", (user / "home").c_str());
    for (bool xdg_set : {false, true}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", xdg_set ? (user / "xdg").c_str() : nullptr);
        // Lifts the confinement so that HOME and XDG_CONFIG_HOME decide. Both views are taken
        // inside this window, and it is closed before the checks, so one that ends the test early
        // cannot leave it open.
        git::confine_user_configuration(std::nullopt);
        auto answer = status_of(repo);
        std::string reference = libgit2_view(repo);
        git::confine_user_configuration(repo.home());
        EXPECT_FALSE(answer.through_libgit2) << xdg_set;
        EXPECT_EQ(answer.view, reference) << xdg_set;
        auto view = nlohmann::json::parse(answer.view);
        EXPECT_EQ(view["name"], std::string("Name From ") + (xdg_set ? "xdg/git" : "home/.config/git"));
        EXPECT_EQ(view["email"], "home@example.com");
        EXPECT_EQ(view["files"].size(), 1u) << answer.view; // b.xdg ignored, a.skip listed
    }

    // core.excludesFile with "~/" replaces the XDG ignore file.
    std::ofstream(user / "home/.gitconfig", std::ios::app) << "[core]\n\texcludesFile = ~/ignores\n";
    // The outcome is now reversed: a.skip is ignored and b.xdg is listed, so a count of one alone
    // would not tell the two ignore files apart.
    std::ofstream(user / "home/ignores") << "*.skip\n";
    git::confine_user_configuration(std::nullopt);
    auto answer = status_of(repo);
    std::string reference = libgit2_view(repo);
    git::confine_user_configuration(repo.home());
    EXPECT_FALSE(answer.through_libgit2);
    EXPECT_EQ(answer.view, reference);
    auto files = nlohmann::json::parse(answer.view)["files"];
    ASSERT_EQ(files.size(), 1u) << answer.view;
    EXPECT_EQ(files[0]["path"], "b.xdg");
}

// Each form the plain path does not model leaves the view to libgit2, which still answers as it
// always did.
TEST(PlainStatus, UnmodelledFormsGoToLibgit2) {
    struct Case {
        const char *name;
        std::function<void(TempRepo &)> setup;
        const char *env = nullptr; // an environment variable set to the git folder
    };
    auto append = [](TempRepo &r, const std::string &text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // anything reads the configuration.
        std::ofstream(r / ".git/config", std::ios::app) << text;
    };
    const std::vector<Case> cases = {
        {"include",
         [&](TempRepo &r) {
             std::ofstream(r.home() / "extra") << "[user]\n\tname = Included\n";
             append(r, "[include]\n\tpath = " + (r.home() / "extra").string() + "\n");
         }},
        {"includeIf",
         [&](TempRepo &r) {
             std::ofstream(r.home() / "extra") << "[user]\n\tname = Included\n";
             // A "gitdir:" pattern ending in a slash matches everything below it, so this
             // condition holds for a repository anywhere.
             append(r, "[includeIf \"gitdir:/\"]\n\tpath = " + (r.home() / "extra").string() + "\n");
         }},
        {"continued line", [&](TempRepo &r) { append(r, "[user]\n\tname = Ann \\\n\tLee\n"); }},
        {"an extension other than per-worktree settings",
         [&](TempRepo &r) {
             // Format version 1 is what makes extensions binding on a reader; "noop" is one that
             // git knows and that changes nothing.
             r.git({"config", "core.repositoryformatversion", "1"});
             r.git({"config", "extensions.noop", "true"});
         }},
        {"boolean in another number form", [&](TempRepo &r) { append(r, "[core]\n\ttrustctime = 1k\n"); }},
        {"symbolic branch",
         [&](TempRepo &r) {
             r.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
         }},
        {"lock file beside a branch",
         [&](TempRepo &r) { r.write(".git/refs/heads/main.lock", r.head() + "\n"); }},
        {"GIT_DIR set", [](TempRepo &) {}, "GIT_DIR"},
    };
    for (const auto &c : cases) {
        TempRepo repo;
        two_commits(repo);
        c.setup(repo);
        repo.write("a.txt", "changed\n");
        // Set only after the git commands of the setup have run, and kept until the end of the
        // iteration so that both views are built under it.
        std::optional<ScopedEnv> env;
        if (c.env)
            env.emplace(c.env, (repo / ".git").c_str());
        auto answer = status_of(repo);
        EXPECT_TRUE(answer.through_libgit2) << c.name;
        EXPECT_EQ(answer.view, libgit2_view(repo)) << c.name;
        // Guards against two views that agree only because both missed the change.
        EXPECT_NE(answer.view.find("\"a.txt\""), std::string::npos) << c.name << ": " << answer.view;
    }
}

TEST(PlainStatus, ConfigurationReaderAgreesWithGit) {
    TempRepo repo(false);
    // Texts git reads: our items must be git's list, in order.
    const std::vector<std::string> read = {
        "[core]\n\tbare = false\n\tfilemode = true\n",
        "; comment\n# comment\n[Section \"Sub.Name\"]\n  Key = a \"b  c\"  d # comment\n\tk-2=x;y\n",
        "[user]\n\tname\n\temail = \"x\\ty\\\\ \\\"q\\\"\"\n\tname = \"spaces kept \" \n",
        "[a]\n[b \"\"]\n\tc = \n",
    };
    for (const auto &text : read) {
        // The index comes from the element's address, which works only because the loop takes the
        // texts by reference; it gives config-0 to config-3.
        fs::path file = repo.write("config-" + std::to_string(&text - read.data()), text);
        auto items = git::parse_config(text);
        ASSERT_TRUE(items) << text;
        std::string ours;
        // Rebuilds git's "--null" layout: key, newline, value, NUL, with no newline when there is
        // no value. The third text starts with "user.name" and a NUL directly after it. The NUL
        // has to be added as a character, since as a string literal it would append nothing.
        for (const auto &item : *items)
            ours += item.key + (item.value ? "\n" + *item.value : "") + '\0';
        EXPECT_EQ(ours, repo.git({"config", "--file", file.string(), "--list", "--null"})) << text;
    }
    // Texts this reader leaves to libgit2.
    const std::vector<std::string> declined = {
        "[include]\n\tpath = x\n",
        "[IncludeIf \"gitdir:/\"]\n\tpath = x\n",
        "[a]\n\tb = c \\\n d\n",
        "[a.b]\n\tc = d\n",
        "b = c\n",
        "[a]\n\tb = \"open\n",
        "[a] b = c\n",
        "[a]\n\tb = x\ty\n",
        "[a]\r\n\tb = c\r\n",
        "[a]\n\tb = \\q\n",
        "\xEF\xBB\xBF[a]\n\tb = c\n",
        "[a \"x\\\"y\"]\n\tb = c\n",
        "[a]\n\t1b = c\n",
    };
    // Some of these are valid to git, such as a key on the section's own line, and some are not,
    // such as the unclosed quote. Either way the whole text is refused, not read in part.
    for (const auto &text : declined)
        EXPECT_FALSE(git::parse_config(text)) << text;
}
