// The changes of one file as the git panel, the agents' tool server and the history show them, held
// to `git diff` under every everyday setting: new and emptied files (where libgit2 1.5.1, loading an
// empty working file through a line-end or ident filter, frees a static buffer and ends the
// process), executables, entries whose working file git does not look at, line ends, binary files,
// a mode change, a long line, a staged rename, a deletion and an untracked file.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/mcp_impl.h"
#include "everyday_states.h"
#include "git/commands.h"
#include "git/unrun_filters.h"
#include "project/project.h"

namespace file_patches_test {

namespace fs = std::filesystem;
using everyday::Entry;
using everyday::Setting;

namespace {

// A state of the row's repository and the path it shows.
struct FileState {
    std::string name;
    std::string path;
    std::function<void(const TempRepo &, const Setting &)> make;
    bool untracked = false; // git shows it once it is added with intent to add
};

const std::vector<FileState> &file_states() {
    using everyday::put;
    auto staged_then_hidden = [](const char *flag) {
        return [flag](const TempRepo &r, const Setting &s) {
            put(r, s, "page.html", {"staged\n"});
            r.git({"add", "--", "page.html"});
            r.git({"update-index", flag, "page.html"});
            put(r, s, "page.html", {"a later edit\n"});
        };
    };
    static const std::vector<FileState> all = {
        {"an empty new file", "new.html",
         [](const TempRepo &r, const Setting &s) { put(r, s, "new.html", {""}); }, true},
        {"an empty new executable", "new.sh",
         [](const TempRepo &r, const Setting &s) {
             put(r, s, "new.sh", {"", true});
         },
         true},
        {"an empty new file staged", "new.html",
         [](const TempRepo &r, const Setting &s) {
             put(r, s, "new.html", {""});
             r.git({"add", "--", "new.html"});
         }},
        {"emptied", "page.html", [](const TempRepo &r, const Setting &s) { put(r, s, "page.html", {""}); }},
        {"an executable emptied", "run.sh",
         [](const TempRepo &r, const Setting &s) {
             put(r, s, "run.sh", {"", true});
         }},
        {"assume-unchanged with a staged change", "page.html", staged_then_hidden("--assume-unchanged")},
        {"skip-worktree with a staged change", "page.html", staged_then_hidden("--skip-worktree")},
        {"CRLF", "page.html", [](const TempRepo &r, const Setting &) { r.write("page.html", "a\r\nB\r\n"); }},
        {"no final newline", "page.html",
         [](const TempRepo &r, const Setting &s) { put(r, s, "page.html", {"a\nB"}); }},
        {"binary", "page.html",
         [](const TempRepo &r, const Setting &) { r.write("page.html", std::string("a\0b\n", 4)); }},
        {"mode only", "page.html",
         [](const TempRepo &r, const Setting &) {
             fs::permissions(r / "page.html", fs::perms::owner_exec, fs::perm_options::add);
         }},
        {"a long line", "page.html",
         [](const TempRepo &r, const Setting &s) {
             put(r, s, "page.html", {std::string(100'000, 'x') + "\n"});
         }},
        {"a staged rename", "moved.html",
         [](const TempRepo &r, const Setting &) {
             r.git({"mv", "page.html", "moved.html"});
         }},
        {"deleted", "page.html", [](const TempRepo &r, const Setting &) { fs::remove(r / "page.html"); }},
        {"untracked", "new.html",
         [](const TempRepo &r, const Setting &s) { put(r, s, "new.html", {"mine\n"}); }, true},
    };
    return all;
}

// libgit2 writes the "---" and "+++" lines of a file that has no hunks (an empty new file, say),
// where git leaves them out; the rest is compared as it is.
std::string as_git_writes(const std::string &patch) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < patch.size();) {
        std::size_t end = patch.find('\n', at);
        end = end == std::string::npos ? patch.size() : end + 1;
        lines.push_back(patch.substr(at, end - at));
        at = end;
    }
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        bool hunkless = lines[k].starts_with("--- ") && k + 1 < lines.size() &&
                        lines[k + 1].starts_with("+++ ") &&
                        (k + 2 == lines.size() || lines[k + 2].starts_with("diff --git "));
        if (hunkless) {
            ++k;
            continue;
        }
        out += lines[k];
    }
    return out;
}

// A filter driver or an encoding the project does not run is refused by name, pointing to git.
bool refused_by_name(const std::string &error, const Setting &setting) {
    return git::is_unrun_filter_refusal(error) && error.find("git diff") != std::string::npos &&
           (setting.name == "working-tree-encoding" ? error.find("working-tree-encoding=")
                                                    : error.find("filter=")) != std::string::npos;
}

std::vector<const Setting *> diff_settings() {
    std::vector<const Setting *> out;
    for (const auto &s : everyday::settings())
        out.push_back(&s);
    return out;
}

} // namespace

// The file patch (unstaged and staged), the agents' diff from HEAD and the patch of a commit of the
// state answer what git prints for each, or, where the working side needs a conversion only git
// makes, a refusal that names it; none of them ends the process.
TEST(FilePatches, AnswerGitUnderEverySetting) {
    const auto settings = diff_settings();
    const auto &states = file_states();
    everyday::Made made;
    everyday::run(settings.size() * states.size(), [&](std::size_t k, everyday::Pair &pair) {
        const Setting &setting = *settings[k / states.size()];
        const FileState &state = states[k % states.size()];
        SCOPED_TRACE(setting.name + ": " + state.name);
        const TempRepo &r = pair.ours;
        made.copy(setting.name, r, [&](const TempRepo &base) {
            everyday::make(
                base, setting,
                {{"page.html", {"a\nb\n"}}, {"run.sh", {"echo 1\n", true}}, {"keep.html", {"keep\n"}}});
        });
        state.make(r, setting);
        const bool refusable = everyday::converts_unrun(setting.name);

        project::Workspace workspace;
        workspace.lock("main")->set(r.root());
        auto unstaged = git::git_file_diff(workspace, "main", r.root().string(), state.path, false);
        auto staged = git::git_file_diff(workspace, "main", r.root().string(), state.path, true);
        auto agents = mcp::git_diff(r.root(), state.path);
        // git is asked after ours, which leave the index as it is.
        std::string git_staged =
            everyday::git_text(r, {"diff", "--no-renames", "--cached", "--", state.path});
        if (state.untracked)
            r.git({"add", "-N", "--", state.path});
        std::string git_unstaged = everyday::git_text(r, {"diff", "--no-renames", "--", state.path});
        std::string git_from_head = everyday::git_text(r, {"diff", "--no-renames", "HEAD", "--", state.path});

        if (!unstaged) {
            EXPECT_TRUE(refusable && refused_by_name(unstaged.error(), setting)) << unstaged.error();
        } else if (!*unstaged) {
            EXPECT_NE(git_unstaged.find("Binary files"), std::string::npos) << git_unstaged;
        } else {
            EXPECT_EQ(as_git_writes(**unstaged), git_unstaged);
        }
        ASSERT_TRUE(staged) << staged.error();
        if (*staged)
            EXPECT_EQ(as_git_writes(**staged), git_staged);
        else
            EXPECT_NE(git_staged.find("Binary files"), std::string::npos) << git_staged;
        if (!agents)
            EXPECT_TRUE(refusable && refused_by_name(agents.error(), setting)) << agents.error();
        else
            EXPECT_EQ(as_git_writes(*agents), git_from_head);

        // The same change committed, where git can store it: its patch is read from objects alone.
        if (r.git_status_code({"add", "-A"}) != 0 ||
            r.git_status_code({"commit", "-q", "--no-verify", "-m", "state"}) != 0)
            return;
        std::string id = r.head();
        auto commit = git::git_commit_diff(workspace, "main", r.root().string(), id);
        ASSERT_TRUE(commit) << commit.error();
        EXPECT_EQ(as_git_writes(commit->patch),
                  everyday::git_text(r, {"diff", "--no-renames", id + "~", id}));
    });
}

} // namespace file_patches_test
