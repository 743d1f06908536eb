/*
 * Checks the folder walk and its ignore rules, partly against git itself and partly against lists
 * written out by hand. For the comparison with git, a fixture tree full of patterns is built in a
 * temporary folder, git is asked which of its paths are ignored, and the walk's listing must equal
 * the rest. The other tests build small trees and check one rule at a time: include depth,
 * repository boundaries, pruning, stopping, worker threads and read errors. Tests of the ignore
 * rules point HOME and XDG_CONFIG_HOME at the temporary folder before walking, so that the
 * machine's own git settings cannot change the result.
 */
#include "project/walk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;

namespace {

// Runs a walk that is expected to meet no error and collects its paths. The set makes the result
// independent of the order in which threads deliver entries, but it would also hide an entry
// delivered twice; the concurrent test counts those with a multiset.
std::set<std::string> listed(const fs::path& root, project::WalkOptions options) {
    std::set<std::string> out;
    auto status = project::walk(root, options, [&](const project::WalkEntry& e) {
        EXPECT_TRUE(e.error.empty()) << e.path << ": " << e.error;
        // No lock guards the set, so this relies on visitor calls not overlapping while
        // `concurrent` is left off, even with several threads.
        out.emplace(e.path);
        return project::WalkStep::Continue;
    });
    EXPECT_TRUE(status) << status.error();
    return out;
}

// Binary mode and a stream copy keep the NUL bytes that separate git's answers.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every path below `root` (".git" left out), with "/" separators.
std::vector<std::string> all_paths(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator yields folders as well as files and by default does not follow links to
    // folders, so a link counts as one path, just as the walk lists it.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            // Without this the iterator would still descend into ".git" after the `continue`.
            it.disable_recursion_pending();
            continue;
        }
        out.push_back(it->path().lexically_relative(root).generic_string());
    }
    return out;
}

// What git itself leaves visible: paths that `git check-ignore` does not report, nor any of their
// folders. `env` prefixes the command (HOME, XDG_CONFIG_HOME).
std::set<std::string> visible_by_git(const fs::path& root, const std::string& env, const fs::path& scratch) {
    auto paths = all_paths(root);
    {
        // The inner block closes the stream, which flushes the list to disk before git reads it.
        std::ofstream list(scratch / "paths", std::ios::binary);
        for (const auto& p : paths)
            list << p << '\0';
    }
    // With -z, names go in and come out NUL-separated and unquoted, so spaces and non-ASCII
    // letters survive. The system configuration is switched off because its excludes would differ
    // between machines.
    std::string command = "env " + env + " GIT_CONFIG_NOSYSTEM=1 git -C '" + root.string() +
                          "' check-ignore --no-index --stdin -z < '" + (scratch / "paths").string() + "' > '" +
                          (scratch / "ignored").string() + "'";
    int rc = std::system(command.c_str());
    // Status 1 is how check-ignore says that none of the paths is ignored; anything above it is a
    // real failure.
    EXPECT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << command;
    std::set<std::string> ignored;
    std::string out = read_all(scratch / "ignored");
    // Each answer ends in a NUL, the last one too, and the loop depends on that: "a\0b\0" gives
    // "a" with start moving to 2, then "b" with start moving to 4, the size, which ends it.
    for (std::size_t start = 0; start < out.size();) {
        auto end = out.find('\0', start);
        ignored.insert(out.substr(start, end - start));
        start = end + 1;
    }
    std::set<std::string> visible;
    for (const auto& p : paths) {
        bool hidden = false;
        // Tests the path and then each folder above it: "logs/keep/y.txt", "logs/keep", "logs".
        // One ignored ancestor is enough to hide a path, because a walk does not enter an ignored
        // folder.
        for (std::string prefix = p;;) {
            if (ignored.count(prefix)) {
                hidden = true;
                break;
            }
            auto slash = prefix.rfind('/');
            if (slash == std::string::npos)
                break;
            prefix.resize(slash);
        }
        if (!hidden)
            visible.insert(p);
    }
    return visible;
}

// Lists what `a` has and `b` lacks, one indented path per line. It is one-sided, so a failure
// message calls it twice with the arguments swapped.
std::string difference(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string out;
    for (const auto& x : a)
        if (!b.count(x))
            out += "  " + x + "\n";
    return out;
}

constexpr const char* ROOT_RULES =
    "*.log\n"
    "!important.log\n"
    "/root-only.txt\n"
    "build/\n"
    "docs/*.tmp\n"
    "**/deep/*.cache\n"
    "a/**/z.txt\n"
    "logs/**\n"
    "!logs/keep/\n"
    "\\#hash.txt\n"
    "\\!bang.txt\n"
    "trail\\ \n"
    "spaced   \n"
    "file[0-9].dat\n"
    "[!x]y.md\n"
    "*.[oa]\n"
    "[[:upper:]]*.up\n"
    "?.one\n"
    "cache/\n"
    "cachelink/\n"
    "vendor\n"
    "!vendor/\n"
    "sub/*/mid.txt\n"
    "foo**/bar.txt\n"
    "!z.excl\n"
    "crlf.txt\n"
    "dir-only/\n";

// Returns void because ASSERT_EQ needs that. A failed assertion only leaves this helper, so the
// caller has to ask whether one happened.
void build_fixture(const TempDir& t, const fs::path& root) {
    // The temporary folder's helpers take paths relative to that folder, whereas the fixture is
    // written in terms of the project root.
    auto rel = [&](const std::string& p) { return (root / p).lexically_relative(t.path()).string(); };
    auto touch = [&](const std::string& p) { t.write(rel(p), ""); };
    fs::create_directories(root);
    // HOME points nowhere and the system configuration is off, so that personal settings cannot
    // shape the new repository.
    ASSERT_EQ(std::system(("GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git init -q '" + root.string() + "'").c_str()), 0);
    t.write(rel(".gitignore"), ROOT_RULES);
    // A carriage return before the line feed belongs to the line ending, not the pattern.
    t.write(rel("sub/.gitignore"), "!x.log\r\n*.html\n!keep.html\n/anchored.txt\n");
    // A deeper file outranks the one above it: sub/p.html stays hidden by sub's "*.html", while
    // sub/t/u.html is shown again.
    t.write(rel("sub/t/.gitignore"), "!*.html\n");
    // Written after git init, so it replaces any exclude file that init put there. It ranks
    // between the .gitignore files and the global excludes: the root's "!z.excl" overrides
    // "*.excl" here, and "!y.glob" here overrides the global "*.glob".
    t.write(rel(".git/info/exclude"), "*.excl\n!sub/keep.excl\n!y.glob\n");
    for (const char* p :
         {"app.log", "APP.LOG", "important.log", "sub/x.log", "sub/y.log", "sub/important.log", "root-only.txt",
          "sub/root-only.txt", "build/out.html", "sub/build/x.html", "build2/x.txt", "sub2/build", "docs/a.tmp",
          "docs/sub/b.tmp", "x/deep/y.cache", "deep/z.cache", "x/deeper/y.cache", "a/z.txt", "a/b/z.txt",
          "a/b/c/z.txt", "b/a/z.txt", "logs/x.txt", "logs/keep/y.txt", "#hash.txt", "!bang.txt", "trail ",
          "trail", "spaced", "file1.dat", "fileA.dat", "ay.md", "xy.md", "m.o", "m.a", "m.c", "Big.up",
          "small.up", "a.one", "ab.one", "cache/c.txt", "sub3/cache", "vendor/lib.js", "sub/vendor",
          "sub/q/mid.txt", "sub/mid.txt", "sub/q/r/mid.txt", "foo/bar.txt", "foox/y/bar.txt", "fo/bar.txt",
          "sub/p.html", "sub/keep.html", "sub/anchored.txt", "sub/t/anchored.txt", "sub/t/u.html", "a.excl",
          "sub/keep.excl", "z.excl", "x.glob", "g/keep.glob", "y.glob", ".env", ".hidden/h.txt",
          "with space.html", "\xC3\xA9t\xC3\xA9.html", "crlf.txt", "dir-only", "d/dir-only/in.txt"})
        touch(p);
    // The pattern "cachelink/" matches folders only. A link to a folder is not one, so the link
    // stays visible although its target is ignored.
    t.symlink(rel("cachelink"), "cache");
}

} // namespace

// The walker's listing equals what git leaves unignored, over a tree that exercises negation,
// anchoring, "**", folder-only patterns, escapes, classes, nested files, info/exclude and the
// global excludes file found each way git finds it.
TEST(Walk, MatchesGitCheckIgnore) {
    struct Case {
        const char* name;
        bool excludes_setting; // core.excludesFile in ~/.gitconfig
        bool xdg;              // XDG_CONFIG_HOME set
    };
    // The last two cases have the same flags; the include case is told apart by its name.
    for (Case c : {Case{"core.excludesFile", true, false}, Case{"XDG_CONFIG_HOME/git/ignore", false, true},
                   Case{"~/.config/git/ignore", false, false}, Case{"[include]", false, false}}) {
        SCOPED_TRACE(c.name);
        TempDir t;
        fs::path root = t / "project";
        fs::path home = t / "home";
        fs::path xdg = t / "xdg";
        build_fixture(t, root);
        if (HasFatalFailure())
            return;
        const char* global_rules = "*.glob\n!g/keep.glob\n";
        if (c.name == std::string_view("[include]")) {
            // A chain of includes: "~/" expanded, a relative path taken from the including file's
            // folder, a missing file skipped, and each include overriding the lines before it.
            t.write("home/.gitconfig", "[core]\n\texcludesFile = ~/wrong\n[include]\n\tpath = ~/missing.inc\n"
                                       "[Include]\n\tPath = \"~/conf/first.inc\"\n");
            t.write("home/conf/first.inc", "[core]\n\texcludesFile = ~/wrong-too\n[include]\n\tpath = sub/second.inc\n");
            t.write("home/conf/sub/second.inc", "[core]\n\texcludesfile = ~/global ignore\n");
            t.write("home/global ignore", global_rules);
            // A reader that kept the first excludesFile, instead of letting the includes override
            // it, would load this "*" and hide paths that git shows.
            t.write("home/wrong", "*\n");
        } else if (c.excludes_setting) {
            // The quotes protect the space in the file name, and the note after the value has to
            // be dropped as a comment.
            t.write("home/.gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = \"~/global ignore\" # note\n");
            t.write("home/global ignore", global_rules);
        } else if (c.xdg) {
            t.write("xdg/git/ignore", global_rules);
        } else {
            t.write("home/.config/git/ignore", global_rules);
        }
        // The walk reads this process's environment while git gets its own through the command
        // line. Both must describe the same home, or the two listings would answer different
        // questions.
        ScopedEnv h("HOME", home.c_str());
        ScopedEnv x("XDG_CONFIG_HOME", c.xdg ? xdg.c_str() : nullptr);
        std::string env = c.xdg ? "XDG_CONFIG_HOME='" + xdg.string() + "'" : std::string("-u XDG_CONFIG_HOME");
        // Appended after "-u", because env takes its options before any assignment.
        env += " HOME='" + home.string() + "'";
        auto expected = visible_by_git(root, env, t.path());
        // A sanity check of the fixture: the oracle does hide and re-include things.
        ASSERT_TRUE(expected.count("important.log"));
        ASSERT_FALSE(expected.count("x.glob"));

        project::WalkOptions options;
        // Git gives names with a leading dot no special treatment, so .env and .hidden/h.txt are
        // in the expected set and the walk must list them too.
        options.hidden = true;
        options.prune = {".git"};
        for (unsigned threads : {1u, 4u}) {
            options.threads = threads;
            auto got = listed(root, options);
            EXPECT_EQ(got, expected) << "listed but ignored by git:\n"
                                     << difference(got, expected) << "ignored but visible to git:\n"
                                     << difference(expected, got);
        }
    }
}

// Includes are followed at most ten levels deep, so a configuration that includes itself ends.
TEST(Walk, GlobalExcludesIncludesStopAtTenLevels) {
    TempDir t;
    ScopedEnv h("HOME", (t / "home").c_str());
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    // The setting follows the include, so the outermost file has the last word however often the
    // file was read through itself.
    t.write("home/.gitconfig", "[include]\n\tpath = .gitconfig\n[core]\n\texcludesFile = /self\n");
    EXPECT_EQ(project::global_excludes_file(), fs::path("/self"));
    // Each level names itself and then includes the next: the deepest level read has the last word.
    for (int level = 1; level <= 12; ++level)
        t.write("home/" + std::to_string(level) + ".inc", "[core]\n\texcludesFile = /level" + std::to_string(level) +
                                                              "\n[include]\n\tpath = " + std::to_string(level + 1) +
                                                              ".inc\n");
    // The start file includes 1.inc at the first level and so on to 10.inc at the tenth, whose
    // include of 11.inc is no longer followed. Since 11.inc and 12.inc exist, it is the limit that
    // ends the chain and not a missing file.
    t.write("home/.gitconfig", "[include]\n\tpath = 1.inc\n");
    EXPECT_EQ(project::global_excludes_file(), fs::path("/level10"));
}

// Outside any repository the .gitignore files still apply; the rules of folders above the root
// apply when asked for, also relative to those folders.
TEST(Walk, HonoursIgnoreFilesOutsideARepositoryAndAboveTheRoot) {
    TempDir t;
    ScopedEnv h("HOME", (t / "home").c_str());
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    t.write(".gitignore", "*.up\nproject/only-here.txt\n");
    t.write("project/.gitignore", "*.log\n");
    for (const char* p : {"project/a.log", "project/a.up", "project/only-here.txt", "project/s/only-here.txt",
                          "project/keep.html"})
        t.write(p, "");
    project::WalkOptions options;
    EXPECT_EQ(listed(t / "project", options), (std::set<std::string>{"keep.html", "s", "s/only-here.txt"}));
    options.parents = false;
    // Without the rules from above, a.up and only-here.txt return, while a.log stays hidden by the
    // project's own file.
    EXPECT_EQ(listed(t / "project", options),
              (std::set<std::string>{"a.up", "keep.html", "only-here.txt", "s", "s/only-here.txt"}));
    options.git_ignore = false;
    // The sixth entry is a.log. The .gitignore itself is still left out as a hidden name.
    EXPECT_EQ(listed(t / "project", options).size(), 6u);
}

// Rules above the top of the repository that holds a path do not reach into it (git's own
// boundary), while .ignore files keep applying and outrank .gitignore.
TEST(Walk, RepositoryBoundaryAndDotIgnore) {
    TempDir t;
    ScopedEnv h("HOME", (t / "home").c_str());
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    t.write(".gitignore", "*.up\n");
    t.write("project/.git/HEAD", "ref: refs/heads/main\n");
    t.write("project/.ignore", "*.tmp\n!keep.log\n");
    t.write("project/.gitignore", "*.log\n");
    // A ".git" that is a file marks a repository top just as a folder does, so the project's
    // "*.log" must not reach nested/b.log.
    t.write("project/nested/.git", "gitdir: ../.git\n");
    for (const char* p : {"project/a.up", "project/a.tmp", "project/a.log", "project/keep.log",
                          "project/nested/b.log", "project/nested/b.tmp"})
        t.write(p, "");
    project::WalkOptions options;
    options.prune = {".git"};
    // With .ignore files off, "*.tmp" has no effect and keep.log falls to the .gitignore's
    // "*.log".
    EXPECT_EQ(listed(t / "project", options),
              (std::set<std::string>{"a.up", "a.tmp", "nested", "nested/b.log", "nested/b.tmp"}));
    options.dot_ignore = true;
    // The project's .ignore crosses the nested boundary and hides nested/b.tmp, and its
    // "!keep.log" beats "*.log" from .gitignore.
    EXPECT_EQ(listed(t / "project", options), (std::set<std::string>{"a.up", "keep.log", "nested", "nested/b.log"}));
}

// Covers what the walk leaves out by name, the kind and size it reports, and the visitor's Skip
// and Stop answers.
TEST(Walk, HiddenPrunedKindsSizesAndStopping) {
    TempProject p;
    p.write(".env", "A=1\n");
    p.write(".hidden/x.html", "");
    p.write("Node_Modules/pkg/index.js", "");
    p.write("deep/.GIT/config", "");
    p.write("deep/.lanternix/project.json", "");
    p.write("deep/page.html", "12345");
    p.write("deep/skipped.html", "12345"); // its size is not asked for
    p.symlink("link.html", "deep/page.html");
    p.symlink("linkdir", "deep");
    project::WalkOptions options;
    // Pruned names match without regard to case: Node_Modules and .GIT in the tree must go as
    // well.
    options.prune = {".git", ".lanternix", "node_modules"};
    // The value given for a file's name comes back as the entry's mark, and zero means that its
    // size is not wanted.
    options.mark = [](std::string_view name) -> std::uint8_t { return name != "skipped.html" ? 7 : 0; };
    std::map<std::string, project::WalkEntry> seen;
    std::vector<std::string> names;
    ASSERT_TRUE(project::walk(p.root(), options, [&](const project::WalkEntry& e) {
        // Path and name are copied into strings of the test's own; once the walk is over, only the
        // kind is read from the saved entries.
        seen[std::string(e.path)] = e;
        names.emplace_back(e.name);
        if (e.path == "deep/page.html") {
            EXPECT_EQ(e.size, 5u);
            EXPECT_EQ(e.mark, 7);
        }
        // Folders and links carry neither size nor mark, even though the function above would
        // return 7 for their names.
        if (e.path == "deep/skipped.html" || e.kind != project::WalkKind::File) {
            EXPECT_FALSE(e.size) << e.path;
            EXPECT_EQ(e.mark, 0) << e.path;
        }
        return project::WalkStep::Continue;
    }));
    std::set<std::string> paths;
    for (auto& [k, v] : seen)
        paths.insert(k);
    EXPECT_EQ(paths,
              (std::set<std::string>{"deep", "deep/page.html", "deep/skipped.html", "link.html", "linkdir"}));
    EXPECT_EQ(seen["deep"].kind, project::WalkKind::Folder);
    EXPECT_EQ(seen["link.html"].kind, project::WalkKind::Symlink);
    EXPECT_EQ(seen["linkdir"].kind, project::WalkKind::Symlink); // listed, never entered
    EXPECT_NE(std::find(names.begin(), names.end(), "page.html"), names.end());

    // With hidden names allowed, whatever is still missing is missing because of pruning or Skip.
    options.hidden = true;
    paths.clear();
    ASSERT_TRUE(project::walk(p.root(), options, [&](const project::WalkEntry& e) {
        paths.emplace(e.path);
        // Skip keeps the folder's own entry but leaves out its contents, hence .hidden without
        // .hidden/x.html.
        return e.path == ".hidden" ? project::WalkStep::Skip : project::WalkStep::Continue;
    }));
    EXPECT_TRUE(paths.count(".env"));
    EXPECT_TRUE(paths.count(".hidden"));
    EXPECT_FALSE(paths.count("deep/.GIT"));
    EXPECT_FALSE(paths.count("deep/.lanternix"));
    EXPECT_FALSE(paths.count(".hidden/x.html"));

    // Stop ends the walk: no further entry arrives, from any thread.
    for (int i = 0; i < 50; ++i)
        p.write("many/d" + std::to_string(i) + "/f.html", "");
    for (unsigned threads : {1u, 4u}) {
        options.threads = threads;
        int calls = 0;
        ASSERT_TRUE(project::walk(p.root(), options, [&](const project::WalkEntry&) {
            // The tree holds far more than ten entries, so a count of exactly ten shows that
            // nothing came after Stop. Stopping early still counts as a successful walk.
            return ++calls == 10 ? project::WalkStep::Stop : project::WalkStep::Continue;
        }));
        EXPECT_EQ(calls, 10);
    }
}

// A concurrent visitor keeps its entries per worker: together they are every entry, once.
TEST(Walk, ConcurrentVisitorsSeeEveryEntryOnce) {
    TempProject p;
    std::set<std::string> expected;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 5; ++j) {
            std::string path = "d" + std::to_string(i) + "/e" + std::to_string(j) + "/f.html";
            p.write(path, "");
            expected.insert(path);
            // Adds the folder d0/e0 for d0/e0/f.html; the set absorbs repeats. With the top
            // folders added below, 200 files, 200 inner folders and 40 outer ones make 440
            // entries.
            expected.insert(path.substr(0, path.rfind('/')));
        }
    for (int i = 0; i < 40; ++i)
        expected.insert("d" + std::to_string(i));
    project::WalkOptions options;
    options.threads = 4;
    options.concurrent = true;
    // One list per worker, allocated before the walk and never resized during it, lets the visitor
    // run on several threads at once without a lock.
    std::vector<std::vector<std::string>> seen(project::walk_threads(options));
    ASSERT_EQ(seen.size(), 4u);
    ASSERT_TRUE(project::walk(p.root(), options, [&](const project::WalkEntry& e) {
        seen.at(e.worker).emplace_back(e.path);
        return project::WalkStep::Continue;
    }));
    // A multiset keeps duplicates, so an entry visited by two workers would make the comparison
    // fail.
    std::multiset<std::string> all;
    for (const auto& list : seen)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all, std::multiset<std::string>(expected.begin(), expected.end()));
}

// A root that does not exist fails the whole walk, whereas trouble further down is reported
// through entries and the walk goes on.
TEST(Walk, ReportsUnreadableFoldersAndRefusesAMissingRoot) {
    TempProject p;
    EXPECT_FALSE(project::walk(p / "missing", {}, [](const project::WalkEntry&) { return project::WalkStep::Continue; }));
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser";
    p.write("locked/secret.html", "");
    p.write("open/.gitignore", "x\n");
    fs::permissions(p / "locked", fs::perms::none);
    fs::permissions(p / "open/.gitignore", fs::perms::none);
    std::vector<std::pair<std::string, std::string>> errors;
    ASSERT_TRUE(project::walk(p.root(), {}, [&](const project::WalkEntry& e) {
        if (!e.error.empty())
            errors.emplace_back(e.path, e.error);
        return project::WalkStep::Continue;
    }));
    // Restored before the assertion, which may leave the test early, so that the temporary folder
    // can still be emptied. The .gitignore needs no such care: deleting a file depends on its
    // folder's permissions.
    fs::permissions(p / "locked", fs::perms::owner_all);
    // One error is for the folder that cannot be opened, the other for the ignore file that cannot
    // be read.
    ASSERT_EQ(errors.size(), 2u);
}
