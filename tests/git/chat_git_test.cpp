// Assistant commits: the phrase tests, the saved preference and the commit of one reviewed file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "git/chat_git.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/data_home.h"
#include "support/temp_repo.h"
#include <fstream>

namespace fs = std::filesystem;

// The two answers are separate: a text may be neither blocked nor explicit, as a bare "commit" is,
// and then other conditions decide.
TEST(ChatGit, PhraseTests) {
    struct Case {
        std::string_view text;
        bool blocked;
        bool explicit_request;
    };
    // Points that are easy to break: "git commit" is explicit where "commit" alone is not, both
    // the curly and the straight apostrophe block, and a later "no commit" blocks a text that
    // asked for one earlier.
    const Case cases[] = {
        {"Fix the header and commit", false, true},
        {"Fix the header, commit it", false, true},
        {"Commit these changes", false, true},
        {"git commit", false, true},
        {"  GIT COMMIT  ", false, true},
        {"commit", false, false},
        {"please commit", false, false},
        {"Haz un commit", false, true},
        {"arregla el título y haz un commit", false, true},
        {"Sin commit, por favor", true, false},
        {"Don\u2019t commit yet", true, false},
        {"Don't commit yet", true, false},
        {"Explain how to commit this", false, false},
        {"Should I commit?", false, false},
        {"Fix it and commit, no commit message needed", true, false},
        {"Fix the header", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(chat_git::blocks_request(c.text), c.blocked) << c.text;
        EXPECT_EQ(chat_git::explicit_request(c.text), c.explicit_request) << c.text;
    }
}

// An explicit request passes with both flags false. Without one, both flags must be true: the
// cases with just one set are refused. A blocking phrase refuses even when both are set.
TEST(ChatGit, Authorize) {
    EXPECT_TRUE(chat_git::authorize(false, "Fix it and commit", false));
    EXPECT_EQ(chat_git::authorize(false, "Fix it", true).error(), "chat_git_not_requested");
    // Not explicit, but not blocked: an automatic commit is still allowed when switched on.
    EXPECT_TRUE(chat_git::authorize(true, "Should I commit?", true));
    EXPECT_EQ(chat_git::authorize(true, "Should I commit?", false).error(), "chat_git_not_requested");
    EXPECT_EQ(chat_git::authorize(true, "no commit please", true).error(), "chat_git_not_requested");
    // "commit " takes 7 bytes, so this request is exactly REQUEST_LIMIT long. It stays explicit
    // with one more "x", so only the length can refuse it.
    std::string request = "commit " + std::string(chat_git::REQUEST_LIMIT - 7, 'x');
    EXPECT_TRUE(chat_git::authorize(false, request, false));
    EXPECT_EQ(chat_git::authorize(false, request + "x", false).error(), "chat_git_not_requested");
}

TEST(ChatGit, PreferenceFile) {
    TempDir data;
    ScopedDataHome home(data.path());
    shell::HeadlessApp app;
    // With two windows open, the single event expected below shows that a save is announced once,
    // not once per window.
    for (std::string label : {"main", "other"}) {
        shell::WindowConfig window;
        window.label = label;
        ASSERT_TRUE(app.create_window(window));
    }
    // No file exists yet: that reads as false, not as an error.
    EXPECT_EQ(chat_git::chat_git_settings().value(), chat_git::Preference{false});

    auto saved = chat_git::save_chat_git_settings(app, true);
    ASSERT_TRUE(saved) << saved.error();
    fs::path file = data / "app.lanternix.desktop/ai-workflow.json";
    EXPECT_EQ(data.read("app.lanternix.desktop/ai-workflow.json"), R"({"automatic":true})");
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].event, "lanternix:ai-workflow-changed");
    EXPECT_FALSE(app.events()[0].target.has_value()); // every window
    EXPECT_EQ(chat_git::automatic().value(), true);

    // nullopt means that loading must fail. Missing values fall back to false, an unknown key is
    // ignored and an array is read by position, but a number in place of a boolean or a repeated
    // key is an error.
    const std::pair<std::string_view, std::optional<bool>> forms[] = {
        {R"({"automatic":true,"other":1})", true},
        {R"([true])", true},
        {R"([])", false},
        {R"({})", false},
        {"not json", std::nullopt},
        {R"({"automatic":1})", std::nullopt},
        {R"({"automatic":true,"automatic":false})", std::nullopt}};
    for (const auto &[text, expected] : forms) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // load reads it.
        std::ofstream(file, std::ios::trunc) << text;
        auto loaded = chat_git::load();
        if (expected)
            EXPECT_EQ(loaded.value().automatic, *expected) << text;
        else
            EXPECT_EQ(loaded.error(), "chat_git_settings") << text;
    }
}

namespace {

// A repository with an identity, one committed file and a window that shows it.
struct Scene {
    TempRepo repo;
    project::Workspace workspace;
    Scene() {
        // The commit under test takes its author from this configuration, and is refused once the
        // name is unset.
        repo.git({"config", "user.name", "Ada"});
        repo.git({"config", "user.email", "ada@example.com"});
        repo.commit("first", {{"emails/a.html", "<p>a</p>\n"}});
        workspace.lock("main")->set(repo.root());
    }
    // Needs a repository: for a plain folder the inner optional is empty.
    chat_git::GitContext context() const { return *chat_git::context(repo.root()).value(); }
    Result<std::optional<chat_git::Committed>> commit(const std::string &content,
                                                      std::string_view message = "Edit",
                                                      std::string_view path = "emails/a.html") {
        // The revision, like the context below, is taken afresh for each call, so neither is out
        // of date and a refusal comes from the argument a test varies. It is always that of
        // emails/a.html, whatever `path` says.
        auto revision = project::digest(repo.read("emails/a.html"));
        // The request is explicit, so the false flag does not stop the commit.
        return chat_git::chat_commit_changes("main", workspace, repo.root().string(), path, content, revision,
                                             message, context(), "Fix it and commit", false);
    }
};

} // namespace

TEST(ChatGit, ContextNamesHeadAndBranch) {
    TempRepo repo;
    // Before the first commit there is no head id, but the branch is already named.
    EXPECT_EQ(chat_git::context(repo.root()).value(),
              (chat_git::GitContext{std::nullopt, "refs/heads/main"}));
    auto head = repo.commit("first", {{"a.html", "a"}});
    EXPECT_EQ(chat_git::context(repo.root()).value(), (chat_git::GitContext{head, "refs/heads/main"}));
    repo.git({"checkout", "--detach"});
    EXPECT_EQ(chat_git::context(repo.root()).value(), (chat_git::GitContext{head, "HEAD"}));
    // A folder without a repository is a success with no value, not an error.
    EXPECT_FALSE(chat_git::context(TempRepo(false).root()).value().has_value());
}

TEST(ChatGit, CommitsOneFile) {
    Scene s;
    // The spaces around the message are trimmed before it is committed.
    auto committed = s.commit("<p>b</p>\n", "  Edit the header  ");
    ASSERT_TRUE(committed) << committed.error();
    ASSERT_TRUE(committed->has_value());
    EXPECT_EQ(s.repo.git({"rev-parse", "HEAD"}), (*committed)->id + "\n");
    EXPECT_EQ(s.repo.git({"log", "-1", "--format=%s|%an"}), "Edit the header|Ada\n");
    EXPECT_EQ((*committed)->document.content, "<p>b</p>\n");
    // The working file held the old content before the call, so a clean status means that the
    // commit also wrote the file and the index.
    EXPECT_EQ(s.repo.git({"status", "--porcelain"}), "");

    // HEAD already holds the content: nothing to do, even though the working file differs.
    s.repo.write("emails/a.html", "<p>local</p>\n");
    EXPECT_EQ(s.commit("<p>b</p>\n").value(), std::nullopt);
    EXPECT_EQ(s.repo.read("emails/a.html"), "<p>local</p>\n");
}

TEST(ChatGit, Refusals) {
    Scene s;
    // Taken before the second commit, which touches only b.html: the revision of a.html still
    // matches, and the moved HEAD alone causes the refusal.
    auto old = s.context();
    s.repo.commit("second", {{"b.html", "b"}});
    auto revision = project::digest(s.repo.read("emails/a.html"));
    EXPECT_EQ(chat_git::chat_commit_changes("main", s.workspace, s.repo.root().string(), "emails/a.html", "x",
                                            revision, "Edit", old, "commit this", false)
                  .error(),
              "chat_git_changed");
    EXPECT_EQ(s.commit("x", std::string(301, 'm')).error(), "chat_invalid_request");
    // 300 is the longest message accepted. This call really commits, so HEAD holds "x" from here
    // on.
    EXPECT_TRUE(s.commit("x", std::string(300, 'm')));
    // HEAD already has this content, so the refusal also shows that the message is checked before
    // the answer that there is nothing to do.
    EXPECT_EQ(s.commit("x", " \n ").error(), "chat_invalid_request");
    EXPECT_EQ(s.commit(std::string(chat_git::CONTENT_LIMIT + 1, 'x')).error(), "chat_invalid_request");
    EXPECT_EQ(s.commit("x", "Edit", ".lanternix/snippets/a.html").error(), "chat_invalid_request");
    // Context and request are both good here, which leaves the stale revision as the cause.
    EXPECT_EQ(chat_git::chat_commit_changes("main", s.workspace, s.repo.root().string(), "emails/a.html", "y",
                                            project::digest("stale"), "Edit", s.context(), "commit this",
                                            false)
                  .error(),
              "chat_stale_patch");
    // The same stale revision with a request that asks for no commit: authorization is checked
    // first.
    EXPECT_EQ(chat_git::chat_commit_changes("main", s.workspace, s.repo.root().string(), "emails/a.html", "y",
                                            project::digest("stale"), "Edit", s.context(), "Fix it", false)
                  .error(),
              "chat_git_not_requested");
    s.repo.git({"config", "--unset", "user.name"});
    // "z" differs from the "x" in HEAD, so there is something to commit and the missing name is
    // what stops it.
    EXPECT_EQ(s.commit("z").error(), "chat_git_identity");
}
