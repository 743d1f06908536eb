// The git commands as the interface calls them: through the headless shell and the command
// handler, on a real repository.
#include <gtest/gtest.h>

#include "support/git_window.h"

using support::Json;
using namespace std::chrono_literals;

namespace {

// Takes its repository, window and invoke from the GitWindow fixture; the subclass gives these
// tests their own suite name.
class GitCommands : public GitWindow {};

} // namespace

TEST_F(GitCommands, StatusShowsModifiedAndUntrackedFiles) {
    repo.commit("first", {{"index.html", "<p>one</p>"}});
    repo.write("index.html", "<p>two</p>");
    repo.write("new.html", "<p>new</p>");

    auto status = invoke("git_status", Json{{"root", nullptr}});
    ASSERT_TRUE(status) << status.error();
    // Comparing the dumped text pins the exact form of the answer. Nothing is staged, so a
    // modified and an untracked file carry the same flags, and the empty name and email mean that
    // no identity is configured.
    EXPECT_EQ(status->dump(), Json({{"branch", "main"},
                                    {"head", repo.head()},
                                    {"files",
                                     {{{"path", "index.html"}, {"staged", false}, {"working", true}},
                                      {{"path", "new.html"}, {"staged", false}, {"working", true}}}},
                                    {"branches", {"main"}},
                                    {"name", ""},
                                    {"email", ""}})
                                  .dump());

    // This command answers bare paths, the untracked file included.
    EXPECT_EQ(invoke("git_tree_changes", Json{{"root", root()}}).value(), Json({"index.html", "new.html"}));
    EXPECT_EQ(invoke("git_file_status", Json{{"root", root()}, {"path", "index.html"}}).value(),
              Json("changed"));
    // With nothing to recover the command succeeds and answers false; it does not fail.
    EXPECT_EQ(invoke("git_recover").value(), Json(false));
}

TEST_F(GitCommands, AuthorIdentitySavedAndReadBack) {
    EXPECT_EQ(invoke("git_author_identity", Json{{"root", root()}}).value(),
              Json({{"name", ""}, {"email", ""}}));

    // The answer carries the trimmed name, so the interface can show what was stored without
    // reading it again.
    auto saved = invoke("save_git_author_identity",
                        Json{{"root", root()}, {"name", "  Ada Lovelace "}, {"email", "ada@example.com"}});
    ASSERT_TRUE(saved) << saved.error();
    Json expected{{"name", "Ada Lovelace"}, {"email", "ada@example.com"}};
    EXPECT_EQ(saved->dump(), expected.dump());
    EXPECT_EQ(invoke("git_author_identity", Json{{"root", root()}}).value().dump(), expected.dump());
    EXPECT_EQ(repo.git({"config", "user.name"}), "Ada Lovelace\n");
}

TEST_F(GitCommands, MissingArgumentAnswersTheReaderError) {
    // The reader's own message follows a prefix that names the argument and the command. The root
    // and name are present, so the error names email alone.
    EXPECT_EQ(invoke("save_git_author_identity", Json{{"root", root()}, {"name", "Ada"}}).error(),
              "invalid args `email` for command `save_git_author_identity`: "
              "command save_git_author_identity missing required key email");
    EXPECT_EQ(invoke("git_tree_changes").error(), "invalid args `root` for command `git_tree_changes`: "
                                                  "command git_tree_changes missing required key root");
}
