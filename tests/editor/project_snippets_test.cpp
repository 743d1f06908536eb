// Project snippets on real folders: what the walk lists and what it only counts as skipped, and
// the create-only save.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "editor/snippets.h"
#include "support/digest.h"
#include "support/link_swap.h"
#include "support/open_project.h"
#include "support/snippet_remote.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using snippets::Snippet;

namespace {

std::string file_of(std::string_view name, std::string_view text) {
    return testing_support::snippet_file(name, text);
}

std::vector<std::string> names(const snippets::ProjectSnippets &list) {
    std::vector<std::string> out;
    for (const auto &s : list.snippets)
        out.push_back(s.name);
    return out;
}

} // namespace

TEST(ProjectSnippets, ListsUsableFilesAndCountsTheRest) {
    TempProject p;
    EXPECT_EQ(snippets::read_project(p.root()).value().snippets.size(), 0u);
    EXPECT_EQ(snippets::read_project(p.root()).value().skipped, 0u);

    // Folders d1 to d15 put deep.html.snippet on the 16th level below the snippets folder, the
    // deepest one still read. The file under d16 lies one level further and is neither listed nor
    // counted as skipped.
    std::string deep = ".lanternix/snippets";
    for (int i = 1; i < 16; ++i)
        deep += "/d" + std::to_string(i);
    p.write(deep + "/deep.html.snippet", file_of("Deep", "16 levels down"));
    p.write(deep + "/d16/too-deep.html.snippet", file_of("Too deep", "17 levels down"));
    p.write(".lanternix/snippets/b.html.snippet", file_of("Beta", "b"));
    // The suffix matches in any letter case. This file and c.html.snippet both claim the name
    // Alpha, and the text checked below shows that a.HTML.SNIPPET wins.
    p.write(".lanternix/snippets/a.HTML.SNIPPET", file_of("Alpha", "a"));
    p.write(".lanternix/snippets/c.html.snippet", file_of("Alpha", "second of the name")); // skipped
    p.write(".lanternix/snippets/broken.html.snippet", "no front matter");                 // skipped
    p.write(".lanternix/snippets/notes.txt", "not counted");
    p.write(".lanternix/snippets/.hidden/h.html.snippet", file_of("Hidden", "dot folders count"));
    p.write(".lanternix/snippets/.git/g.html.snippet", file_of("Git", "never visited"));
    p.write(".lanternix/snippets/.GIT/g.html.snippet",
            file_of("Git caps", "refused by the path rules")); // skipped
    p.symlink(".lanternix/snippets/link.html.snippet",
              p.root() / ".lanternix/snippets/b.html.snippet"); // skipped

    auto listed = snippets::read_project(p.root()).value();
    // The order is by snippet name, not by path: Hidden comes last although its folder .hidden
    // would sort before a.HTML.SNIPPET.
    EXPECT_EQ(names(listed), (std::vector<std::string>{"Alpha", "Beta", "Deep", "Hidden"}));
    EXPECT_EQ(listed.snippets[0].text, "a");
    EXPECT_EQ(listed.skipped, 4u);
    // The 48 characters end just after the second "name" key, which is enough to pin the field
    // order and the compact form without spelling out the whole list.
    EXPECT_EQ(nlohmann::ordered_json(listed).dump().substr(0, 48),
              R"({"snippets":[{"name":"Alpha","text":"a"},{"name")");
}

TEST(ProjectSnippets, StopsAtTheSnippetLimit) {
    TempProject p;
    // The loop runs to SET_LIMIT inclusive and so writes one file too many. Counting from 10000
    // keeps the file names equally long.
    for (std::size_t i = 0; i <= snippets::SET_LIMIT; ++i)
        p.write(".lanternix/snippets/" + std::to_string(10000 + i) + ".html.snippet",
                file_of("n" + std::to_string(i), "t"));
    auto listed = snippets::read_project(p.root()).value();
    EXPECT_EQ(listed.snippets.size(), snippets::SET_LIMIT);
    EXPECT_GE(listed.skipped, 1u);
    // The new name clashes with none of n0, n1 and so on, so the full set is what refuses it.
    EXPECT_EQ(snippets::save_project(p.root(), {"one more", "t"}).error(), "snippet_invalid");
}

TEST(ProjectSnippets, RefusesAFolderThatIsNotOne) {
    TempProject p;
    p.write(".lanternix/snippets", "a file");
    // A plain file and a link in the folder's place give different errors, and neither is taken
    // for an empty list.
    EXPECT_EQ(snippets::read_project(p.root()).error(), "snippet_project_directory_invalid");
    TempProject q;
    TempDir elsewhere;
    q.mkdir(".lanternix");
    q.symlink(".lanternix/snippets", elsewhere.path());
    EXPECT_EQ(snippets::read_project(q.root()).error(), "Symbolic links are outside the project file scope");
}

TEST(ProjectSnippets, SavesNewFilesOnly) {
    TempProject p;
    // The file is named by the digest of the snippet name, so characters that a path could not
    // hold do not matter.
    std::string path = ".lanternix/snippets/" + support::sha256_hex("Hero") + ".html.snippet";
    EXPECT_EQ(snippets::save_project(p.root(), {"Hero", "<div/>"}).value(), path);
    EXPECT_EQ(p.read(path), file_of("Hero", "<div/>"));
    // Unlike the personal library, a project save does not update an existing name, even when the
    // text differs.
    EXPECT_EQ(snippets::save_project(p.root(), {"Hero", "other"}).error(), "snippet_duplicate_name");
    EXPECT_EQ(snippets::save_project(p.root(), {" ", "t"}).error(), "snippet_invalid");

    // A malformed file under the target name is skipped by the listing but never replaced.
    std::string occupied = ".lanternix/snippets/" + support::sha256_hex("Taken") + ".html.snippet";
    p.write(occupied, "malformed");
    // The malformed file has no name that the listing could report, so no duplicate is found. The
    // refusal comes from creating the file, which must not exist yet.
    EXPECT_EQ(snippets::save_project(p.root(), {"Taken", "t"}).error(), "File exists");
    EXPECT_EQ(p.read(occupied), "malformed");
    // Hero's file and the malformed one are the whole content, so the refused saves left no
    // temporary file behind.
    EXPECT_EQ(p.names(".lanternix/snippets").size(), 2u);
}

// Another process swaps ".lanternix" for a link to a folder outside, again and again, while
// snippets are saved: a save may fail, but none may write outside the project.
TEST(ProjectSnippets, ASaveNeverFollowsALinkSwappedIn) {
    using namespace std::chrono_literals;
    OpenProject p;
    TempDir outside;
    // The outside folder has the same layout as .lanternix, so a save that followed the link would
    // find a snippets folder ready to write into.
    outside.mkdir("snippets");
    p.files.mkdir(".lanternix/snippets");
    testing_support::LinkSwap swap(p.files / ".lanternix", outside.path());
    // Each round uses a name of its own, so an earlier success cannot turn later saves into
    // duplicate-name refusals. The results are dropped because both outcomes are allowed here.
    testing_support::LinkSwap::run(3000, 1500ms, [&](int i) {
        (void)snippets::save_project_snippet(p.workspace, "main", *p.root(),
                                             Snippet{"Swap " + std::to_string(i), "x"});
    });
    swap.stop();
    EXPECT_EQ(outside.names(), std::vector<std::string>{"snippets"});
    EXPECT_EQ(outside.names("snippets"), std::vector<std::string>{});
}

// A project moved away while its window still shows it: no new folder at the old place.
TEST(ProjectSnippets, AMovedProjectIsUnavailable) {
    TempDir t;
    project::Workspace workspace;
    auto root = t.mkdir("site");
    workspace.lock("main")->set(root);
    fs::rename(root, t / "moved");
    // The window's project and the path passed in both still name the old place.
    auto saved = snippets::save_project_snippet(workspace, "main", root.string(), Snippet{"A", "a"});
    // If the save succeeds by mistake, the comparison prints the path it returned instead of
    // reading an error that is not there.
    EXPECT_EQ(saved ? *saved : saved.error(), "Project folder is unavailable");
    EXPECT_FALSE(fs::exists(root));
    // The moved folder must stay empty too: the save may not follow the project to its new place.
    EXPECT_EQ(t.names("moved"), std::vector<std::string>{});
}
