// Every handle on a repository comes from one opener: a repository whose format libgit2 would
// misread is refused by each command that reaches one, before anything is written into it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "chat/images.h"
#include "editor/snippets.h"
#include "git/impl.h"
#include "support/git_window.h"

namespace fs = std::filesystem;

namespace {

// Every file below `folder`, by its path.
std::set<std::string> files_below(const fs::path &folder) {
    std::set<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.insert(entry.path().string());
    return files;
}

} // namespace

// libgit2 opens a repository in git's SHA-256 form, whose objects it would write with SHA-1 names.
// A project whose folder "sub" is such a repository, with a commit and no index (nothing in it
// that libgit2 fails to read before it writes): each way in refuses, and the repository stays as
// git made it.
class Sha256Repository : public GitWindow {
protected:
    void SetUp() override {
        GitWindow::SetUp();
        repo.commit("first", {{"a.txt", "a\n"}});
        repo.git({"init", "-q", "-b", "main", "--object-format=sha256", "sub"});
        repo.write("sub/image.png", "png\n");
        // An identity of its own, so that nothing but the format stands in a commit's way.
        repo.git({"-C", "sub", "config", "user.name", "Ada"});
        repo.git({"-C", "sub", "config", "user.email", "ada@example.com"});
        repo.git({"-C", "sub", "add", "image.png"});
        repo.git({"-C", "sub", "commit", "-q", "-m", "first"});
        fs::remove(repo / "sub/.git/index");
    }
};

TEST_F(Sha256Repository, EveryWayInRefusesBeforeAnythingIsWritten) {
    const std::string refusal = git::object_format_unreadable("sha256");
    struct Way {
        const char *name;
        std::function<Result<support::Json>()> run;
        std::string refusal;
    };
    const Way ways[] = {
        {"the image's commit",
         [&]() -> Result<support::Json> {
             auto committed =
                 LX_TRY(chat_images::commit_image(repo / "sub/image.png", "edited\n", "Edit image"));
             return support::Json(committed.value_or(""));
         },
         refusal},
        {"staging the folder",
         [&] {
             return invoke("git_stage", support::Json{{"path", "sub"}, {"staged", true}});
         },
         refusal},
        {"the snippet library",
         [&]() -> Result<support::Json> {
             LX_TRY(snippets::open_repository(repo / "sub", "file:///nowhere", false));
             return support::Json("opened");
         },
         "snippet_repository_invalid"},
    };
    auto objects = files_below(repo / "sub/.git/objects");
    auto index = repo.read(".git/index");
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        auto answer = way.run();
        EXPECT_EQ(answer ? "answered " + answer->dump() : answer.error(), way.refusal);
        EXPECT_EQ(files_below(repo / "sub/.git/objects"), objects);
        EXPECT_EQ(repo.git_status_code({"-C", "sub", "fsck", "--strict"}), 0);
        EXPECT_EQ(repo.read(".git/index"), index);
    }
}

// No file of the program but the opener calls libgit2's functions that open, create or clone a
// repository, so that no handle skips its checks.
TEST(RepositoryOpeners, OnlyTheOpenerAsksLibgit2ForAHandle) {
    const std::regex call(R"(\b(git_repository_open(_ext|_bare|_from_worktree)?|git_repository_init(_ext)?|)"
                          R"(git_clone|git_submodule_open|git_submodule_repo_init)\s*\()");
    const fs::path src = fs::path(LX_SOURCE_DIR) / "src";
    const fs::path opener = src / "git" / "repository.cpp";
    std::vector<std::string> callers;
    bool opener_calls = false;
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        bool calls = std::regex_search(text.str(), call);
        if (entry.path() == opener)
            opener_calls = calls;
        else if (calls)
            callers.push_back(fs::relative(entry.path(), src).string());
    }
    EXPECT_TRUE(opener_calls) << "the opener moved: this test looks in the wrong place";
    EXPECT_EQ(callers, std::vector<std::string>{});
}
