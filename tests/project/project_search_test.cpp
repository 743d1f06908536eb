/*
 * Tests which files of a project are offered to a search, and when the search gives an error
 * instead of a list. Most tests call candidates on a temporary folder; the last goes through
 * project_search_files, which adds the window's root and the build switches. The folder walk can
 * be replaced for the length of a scope, which lets tests report huge trees, broken entries or a
 * project switch during the walk. Each test first points HOME at an empty folder, because git's
 * global excludes would otherwise change the results.
 */
#include "project/search.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "context/build_info_testing.h"
#include "project/search_testing.h"
#include "support/json.h"
#include "support/open_project.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using project::search::SearchFile;

namespace {

// Keeps the user's own git configuration (and its global excludes file) out of the walk.
struct IsolatedGitConfig {
    // Has to come first, since HOME is set from its path in the next member.
    TempDir home;
    ScopedEnv h{"HOME", home.path().c_str()};
    // Unset rather than redirected: git then falls back to .config below HOME, where one test puts
    // its excludes file.
    ScopedEnv x{"XDG_CONFIG_HOME", nullptr};
};

// Replaces the walk for one test.
struct ScopedWalk {
    // The replacement is shared state and not tied to one search, so it stays in force until the
    // destructor clears it.
    explicit ScopedWalk(project::search::testing::Walk walk) {
        project::search::testing::set_walk(std::move(walk));
    }
    // An empty function brings the real walk back. Two of these must not overlap, since the first
    // to end would clear the other's walk as well.
    ~ScopedWalk() { project::search::testing::set_walk({}); }
};

// A walk that reports `count` folders at the top level and nothing else.
project::search::testing::Walk folders(std::uint64_t count) {
    return
        [count](const fs::path &, const project::WalkOptions &, const project::WalkVisitor &visit) -> Status {
            for (std::uint64_t i = 0; i < count; ++i) {
                std::string name = "d" + std::to_string(i);
                project::WalkEntry entry{name, name, project::WalkKind::Folder, std::nullopt, {}};
                // The visitor decides when to stop, as it does with the real walk, so a search
                // that has hit its limit does not sit through the rest.
                if (visit(entry) == project::WalkStep::Stop)
                    break;
            }
            // Success even after an early stop, so a limit error has to come from the search and
            // not from the walk.
            return {};
        };
}

std::vector<std::string> paths(const support::Json &files) {
    std::vector<std::string> out;
    for (const auto &f : files)
        out.push_back(f.at("path").get<std::string>());
    return out;
}

// Expected lists take the same conversion to JSON as the real answer, so key names and value types
// are compared too.
support::Json answer(std::vector<SearchFile> files) {
    return support::Json(files);
}

} // namespace

TEST(ProjectSearch, ListsSourcesAndPlainTextFilesWithTheirKind) {
    IsolatedGitConfig config;
    TempProject p;
    p.write("emails/index.html", "<p>hi</p>");
    p.write(".env", "A=1\n");
    // Neither a source nor plain text, so it is missing from the expected list.
    p.write("logo.png", "\x89PNG");
    p.write("notes.yml", "a: 1\n");
    p.write("Zeta.mjml", "");
    p.write("b/\xC3\xA9.md", "");
    // The size limit is inclusive: a file of exactly FILE_LIMIT bytes is listed, and one byte more
    // drops it without an error.
    p.write("exact.html", std::string(project::search::FILE_LIMIT, 'x'));
    p.write("over.html", std::string(project::search::FILE_LIMIT + 1, 'x'));
    p.write(".lanternix/project.json", "{}");
    // Reserved folder names are matched in any letter case and at any depth, so none of the files
    // in these folders may appear.
    p.write("NODE_MODULES/x/a.js", "");
    p.write("deep/node_modules/a.js", "");
    p.write(".GIT/config", "");
    p.write("back\\slash.html", ""); // the project's path rules refuse it: left out silently
    // Links are not listed. The target still appears once, under its own path.
    p.symlink("link.html", "emails/index.html");

    auto files = project::search::candidates(p.root(), true, 20'000);
    ASSERT_TRUE(files) << files.error();
    // The order is by bytes: "." comes before "Z", and "Z" before the lower-case letters.
    EXPECT_EQ(*files, answer({{".env", true},
                              {"Zeta.mjml", false},
                              {"b/\xC3\xA9.md", false},
                              {"emails/index.html", false},
                              {"exact.html", false},
                              {"notes.yml", true}}));
    // Pins the exact text of one entry, including the order of its keys, which comparing JSON
    // values would not notice.
    EXPECT_EQ(support::dump((*files)[0]), R"({"path":".env","plainText":true})");
}

// Outside any repository: .gitignore files (the root's and those above it) and the global excludes
// file apply only when asked for; .ignore files never do.
TEST(ProjectSearch, GitIgnoreFilesOnlyWhenAskedAndDotIgnoreNever) {
    IsolatedGitConfig config;
    config.home.write(".config/git/ignore", "*.global.html\n");
    TempDir outer;
    outer.write(".gitignore", "*.above.html\n");
    outer.write("project/.gitignore", "build/\n");
    outer.write("project/.ignore", "dot-only.html\n");
    // Each name but the last is hit by exactly one rule: the project's .gitignore, its .ignore,
    // the .gitignore above it, and the global excludes.
    for (const char *name : {"build/out.html", "dot-only.html", "x.above.html", "y.global.html", "keep.html"})
        outer.write(std::string("project/") + name, "");
    fs::path root = outer / "project";
    EXPECT_EQ(paths(*project::search::candidates(root, true, 20'000)),
              (std::vector<std::string>{".gitignore", ".ignore", "dot-only.html", "keep.html"}));
    // Without git's rules three more files appear. The one named in .ignore was listed both times.
    EXPECT_EQ(paths(*project::search::candidates(root, false, 20'000)),
              (std::vector<std::string>{".gitignore", ".ignore", "build/out.html", "dot-only.html",
                                        "keep.html", "x.above.html", "y.global.html"}));
}

TEST(ProjectSearch, LimitsOnCandidatesAndWalkedEntries) {
    IsolatedGitConfig config;
    {
        TempProject p;
        for (const char *name : {"a.html", "b.html", "c.html"})
            p.write(name, "");
        EXPECT_EQ(project::search::candidates(p.root(), true, 3)->size(), 3u);
        // One candidate too many gives an error, not a list cut to two.
        EXPECT_EQ(project::search::candidates(p.root(), true, 2).error(), "project_search_limit");
    }
    // The root counts as the first walked entry: 100,000 entries in all pass, 100,001 do not,
    // however few candidates they hold.
    TempProject p;
    {
        ScopedWalk walk(folders(project::search::ENTRY_LIMIT - 1));
        EXPECT_TRUE(project::search::candidates(p.root(), true, 20'000));
    }
    // The first replacement has ended with its block by now, so its destructor cannot clear this
    // one.
    ScopedWalk walk(folders(project::search::ENTRY_LIMIT));
    EXPECT_EQ(project::search::candidates(p.root(), true, 20'000).error(), "project_search_limit");
}

TEST(ProjectSearch, WalkerErrorsAnswerUnavailable) {
    IsolatedGitConfig config;
    TempProject p;
    using project::WalkEntry;
    using project::WalkKind;
    struct Case {
        const char *name;
        std::vector<WalkEntry> entries;
    };
    const std::string not_utf8 = "\xFF.html";
    // The first two entries carry an error text. The other two carry none, so the search has to
    // notice by itself that a value is absent or that the path is not text.
    for (const auto &c : std::vector<Case>{
             {"unreadable folder", {{"d", "d", WalkKind::Folder, std::nullopt, "Permission denied"}}},
             {"broken ignore file",
              {{"d/.gitignore", ".gitignore", WalkKind::File, std::nullopt, "I/O error"}}},
             {"metadata unreadable", {{"a.html", "a.html", WalkKind::File, std::nullopt, {}}}},
             {"path not UTF-8", {{not_utf8, not_utf8, WalkKind::File, 3, {}}}},
         }) {
        ScopedWalk walk(
            [&](const fs::path &, const project::WalkOptions &options, const project::WalkVisitor &visit) {
                // Taken by value, since the mark is filled in on the copy and the case itself is
                // const.
                for (auto entry : c.entries) {
                    // As the walker does: files are marked on its threads.
                    if (entry.kind == WalkKind::File && entry.error.empty())
                        entry.mark = options.mark(entry.name);
                    if (visit(entry) == project::WalkStep::Stop)
                        break;
                }
                // The walk reports success, so the expected error can only come from how the
                // search judges the entry.
                return Status{};
            });
        EXPECT_EQ(project::search::candidates(p.root(), true, 20'000).error(), "project_search_unavailable")
            << c.name;
    }
    // The replaced walks are gone here: the real one meets a root that does not exist and gets the
    // same answer.
    EXPECT_EQ(project::search::candidates(p / "missing", true, 20'000).error(), "project_search_unavailable");
}

TEST(ProjectSearch, CommandChecksTheRootBeforeAndAfterTheWalk) {
    IsolatedGitConfig config;
    OpenProject p;
    p.files.write("a.html", "");
    auto root = p.files.root().string();
    EXPECT_EQ(project::search::project_search_files(p.workspace, "main", root, true),
              answer({{"a.html", false}}));
    EXPECT_EQ(project::search::project_search_files(p.workspace, "main", "/elsewhere", true).error(),
              "The active project changed");
    EXPECT_EQ(project::search::project_search_files(p.workspace, "other", root, true).error(),
              "Open a project first");

    {
        // The window opens another project while the walk runs: no list.
        TempProject next;
        // The root is still right when the command starts and changes only once the walk is
        // running. The walk then finishes normally, so only a second check after it can give this
        // error.
        ScopedWalk walk([&](const fs::path &r, const project::WalkOptions &o, const project::WalkVisitor &v) {
            p.workspace.lock("main")->set(next.root());
            return project::walk(r, o, v);
        });
        EXPECT_EQ(project::search::project_search_files(p.workspace, "main", root, true).error(),
                  "The active project changed");
    }
    // Gives the window its first project back, which the cases below rely on.
    p.workspace.lock("main")->set(p.files.root());
    {
        // A walk that dies half-way.
        ScopedWalk walk([](const fs::path &, const project::WalkOptions &,
                           const project::WalkVisitor &) -> Status { throw std::runtime_error("lost"); });
        // An exception from the walk does not escape the command but becomes its ordinary error
        // code.
        EXPECT_EQ(project::search::project_search_files(p.workspace, "main", root, true).error(),
                  "project_search_unavailable");
    }
    {
        // This switch governs only searches that ask to leave git's rules aside. The same request
        // with the rules applied still works.
        build_info::testing::ScopedDisable off("editor.search.gitignore");
        EXPECT_EQ(project::search::project_search_files(p.workspace, "main", root, false).error(),
                  "operation_disabled");
        EXPECT_TRUE(project::search::project_search_files(p.workspace, "main", root, true));
    }
    build_info::testing::ScopedDisable off("editor.search.inProject");
    EXPECT_EQ(project::search::project_search_files(p.workspace, "main", root, true).error(),
              "operation_disabled");
}
