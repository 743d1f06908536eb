// The snippet file form and the personal library against real repositories: a bare remote made
// with libgit2, cloned over file:// and over a loopback HTTPS server, committed to through the
// journaled import commit, with the git command line as the oracle.
#include <gtest/gtest.h>

#include <git2.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/http.h"
#include "context/build_info_testing.h"
#include "editor/snippets.h"
#include "platform/shell_headless.h"
#include "support/data_home.h"
#include "support/digest.h"
#include "support/snippet_remote.h"
#include "support/temp_project.h"
#include "support/temp_repo.h"

namespace snippets_test {

namespace fs = std::filesystem;
using snippets::Snippet;
using testing_support::RemoteFile;

namespace {

using testing_support::git_in;

std::string file_of(std::string_view name, std::string_view text) {
    return testing_support::snippet_file(name, text);
}

// A library cloned from a bare remote holding `files`, in a folder of its own.
class Library {
public:
    // Makes the remote first, then clones it through the code under test. A constructor cannot use
    // the ASSERT macros, so a failed clone throws, which fails the test before any method touches
    // a missing repository.
    explicit Library(const std::vector<RemoteFile> &files) {
        testing_support::git_config_from(dir_.path());
        testing_support::make_bare_remote(dir_ / "remote.git", files);
        auto repo = snippets::open_repository(folder(), testing_support::file_url(dir_ / "remote.git"), true);
        if (!repo)
            throw std::runtime_error(repo.error());
    }
    fs::path folder() const { return dir_ / "data" / "snippets"; }
    // Gives a new handle at each call, with cloning switched off. It relies on the constructor
    // having made the folder, and so takes the value out of the result without checking it.
    git::Repository open() const { return std::move(*snippets::open_repository(folder(), "", false)); }
    // The arguments go through a shell, so a test can chain a second command with &&.
    std::string git(const std::string &args) const { return git_in(folder(), args); }
    // Counts the commits reachable from HEAD, those cloned from the remote included. Tests
    // therefore compare with a count taken at their start.
    int commits() const { return std::stoi(git("rev-list --count HEAD")); }
    const TempDir &dir() const { return dir_; }

private:
    // Holds both the remote and its clone, so they must live as long as the Library does.
    TempDir dir_;
};

// Two of the four files are snippets. By path Header comes before Button, by name it is the other
// way round, so a listing that gives Button first is sorted by name. The upper-case suffix has to
// count as well.
const std::vector<RemoteFile> BUILT_INS = {
    {"b-button.html.snippet", file_of("Button", "<a>Go</a>")},
    {"a-header.HTML.SNIPPET", file_of("Header", "<h1>Hi</h1>")},
    {"README.md", "not a snippet"},
    {"docs/inner.html.snippet", "only the top level counts"},
};

std::vector<std::string> names(const std::vector<Snippet> &list) {
    std::vector<std::string> out;
    for (const auto &s : list)
        out.push_back(s.name);
    return out;
}

} // namespace

TEST(SnippetFile, ParsesAndRefuses) {
    struct Case {
        std::string text;
        std::optional<Snippet> parsed;
    };
    // The accepted forms come first: CRLF line ends, blanks after either fence, and each TOML
    // string style. The text starts right after the line break of the closing fence, so the blank
    // line before " body" belongs to it. The refused ones are an unknown key, a repeated key, a
    // number as name, a dotted key that makes name a table, no name, a blank before the opening
    // fence, no closing fence, no text, a blank name and an empty file.
    std::vector<Case> cases = {
        {"+++\r\nname = \"A\"\r\n+++\r\ntext", Snippet{"A", "text"}},
        {"+++  \nname = 'x'\n+++\t\n\n body\n", Snippet{"x", "\n body\n"}},
        {"+++\nname = \"\"\"multi\"\"\"\n+++\nt", Snippet{"multi", "t"}},
        {"+++\nname = \"A\"\nextra = 1\n+++\nt", std::nullopt},
        {"+++\nname = \"A\"\nname = \"B\"\n+++\nt", std::nullopt},
        {"+++\nname = 3\n+++\nt", std::nullopt},
        {"+++\nname.first = \"A\"\n+++\nt", std::nullopt},
        {"+++\n+++\nt", std::nullopt},
        {" +++\nname = \"A\"\n+++\nt", std::nullopt},
        {"+++\nname = \"A\"\n", std::nullopt},
        {"+++\nname = \"A\"\n+++\n", std::nullopt},
        {"+++\nname = \"   \"\n+++\nt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        auto parsed = snippets::parse(c.text);
        if (c.parsed)
            EXPECT_EQ(parsed, *c.parsed) << c.text;
        else
            EXPECT_EQ(parsed.error(), "snippet_invalid") << c.text;
    }
}

TEST(SnippetFile, ValidatesNamesAndSizes) {
    struct Case {
        Snippet snippet;
        bool valid;
    };
    // The ideographic space U+3000 counts as blank, not just the ASCII space. A name may have 200
    // letters but not 201, and no line break or NUL. The text must not be empty and may be exactly
    // TEXT_LIMIT long.
    std::vector<Case> cases = {
        {{"   ", "t"}, false},
        {{"\u3000", "t"}, false},
        {{std::string(201, 'n'), "t"}, false},
        {{std::string(200, 'n'), "t"}, true},
        {{"a\nb", "t"}, false},
        {{"a\rb", "t"}, false},
        {{std::string("a\0b", 3), "t"}, false},
        {{"a", ""}, false},
        {{"a", std::string(snippets::TEXT_LIMIT + 1, 'x')}, false},
        {{"a", std::string(snippets::TEXT_LIMIT, 'x')}, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(snippets::validate(c.snippet).has_value(), c.valid) << c.snippet.name;
    // Valid, but the front matter makes the file too large to write.
    EXPECT_EQ(snippets::serialize({"a", std::string(snippets::TEXT_LIMIT, 'x')}).error(), "snippet_invalid");
}

TEST(SnippetFile, WritesExactBytesAndReadsEveryNameBack) {
    EXPECT_EQ(snippets::serialize({"Hero", "<div>\n"}).value(), "+++\nname = \"Hero\"\n+++\n<div>\n");
    // These names need escaping or careful handling in a TOML string: quote, backslash, tab, the
    // DEL control character, apostrophe, and characters outside ASCII. Written raw, the first two
    // would end or alter the string when read back.
    for (std::string name : {"say \"hi\"", "back\\slash", "tab\there", "del\x7f", "it's", "ünï 🎉"}) {
        auto bytes = snippets::serialize({name, "t"});
        // Stops here on failure because the next check dereferences the bytes.
        ASSERT_TRUE(bytes) << name;
        EXPECT_EQ(snippets::parse(*bytes), (Snippet{name, "t"})) << *bytes;
    }
    // A file name that consists of the suffix alone is accepted, letter case does not matter, and
    // the suffix has to be at the very end.
    EXPECT_TRUE(snippets::is_snippet_file(".html.snippet"));
    EXPECT_TRUE(snippets::is_snippet_file("A.Html.Snippet"));
    EXPECT_FALSE(snippets::is_snippet_file("a.html.snippet.bak"));
    EXPECT_EQ(snippets::file_name("Hero"), support::sha256_hex("Hero") + ".html.snippet");
}

TEST(SnippetJson, ReadsObjectAndArrayForms) {
    using nlohmann::ordered_json;
    // The JSON form takes the keys in any order and ignores unknown ones, while the front matter
    // refuses an extra key.
    EXPECT_EQ(snippets::snippet_from_json(ordered_json::parse(R"({"text":"t","name":"n","x":1})")),
              (Snippet{"n", "t"}));
    // The array form goes by position, name first and text second, and both must be there.
    EXPECT_EQ(snippets::snippet_from_json(ordered_json::parse(R"(["n","t"])")), (Snippet{"n", "t"}));
    EXPECT_EQ(snippets::snippet_from_json(ordered_json::parse(R"({"name":"n"})")).error(),
              "missing field `text`");
    EXPECT_FALSE(snippets::snippet_from_json(ordered_json::parse(R"(["n"])")));
    // Whichever form was read, writing gives the object form with the name first.
    EXPECT_EQ(ordered_json(Snippet{"n", "t"}).dump(), R"({"name":"n","text":"t"})");
}

TEST(SnippetLibraryClone, ClonesOnceAndLeavesNothingBehindOnFailure) {
    TempDir dir;
    testing_support::make_bare_remote(dir / "remote.git", BUILT_INS);
    testing_support::make_bare_remote(dir / "empty.git", {});
    fs::path data = dir / "data";
    // The error code overload yields an empty range when the folder does not exist, instead of
    // throwing. An empty answer therefore means that data is missing or has nothing in it; either
    // way nothing was left behind.
    auto leftovers = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(data, ec))
            out.push_back(e.path().filename().string());
        return out;
    };

    EXPECT_EQ(
        snippets::open_repository(data / "snippets", testing_support::file_url(dir / "remote.git"), false)
            .error(),
        "snippet_clone_disabled");
    // The switch is checked before anything is created, so not even the parent folder appears.
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(
        snippets::open_repository(data / "snippets", testing_support::file_url(dir / "missing.git"), true)
            .error(),
        "snippet_clone_failed");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // An empty remote can be reached but has no commit to read built-ins from. The error differs
    // from that of a failed clone, and the folder is removed all the same.
    EXPECT_EQ(snippets::open_repository(data / "snippets", testing_support::file_url(dir / "empty.git"), true)
                  .error(),
              "snippet_repository_invalid");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    auto repo =
        snippets::open_repository(data / "snippets", testing_support::file_url(dir / "remote.git"), true);
    ASSERT_TRUE(repo) << repo.error();
    // The finished clone is the sole entry, so no working folder of the cloning remains beside it.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"snippets"});
    EXPECT_EQ(git_in(data / "snippets", "status --porcelain"), "");
    EXPECT_EQ(names(snippets::list(**repo, true, true).value()),
              (std::vector<std::string>{"Button", "Header"}));
    // Once there, the folder is used as it is, whatever URL is given.
    EXPECT_TRUE(snippets::open_repository(data / "snippets", "file:///nowhere", false));

    // A plain folder is not a library, and is left alone.
    dir.write("plain/snippets/x.html.snippet", file_of("X", "x"));
    // Cloning is allowed here, yet a folder that already exists is not replaced by a clone.
    EXPECT_EQ(snippets::open_repository(dir / "plain/snippets", "file:///nowhere", true).error(),
              "snippet_repository_invalid");
    EXPECT_EQ(dir.names("plain/snippets"), std::vector<std::string>{"x.html.snippet"});
}

TEST(SnippetLibraryClone, ClonesOverHttpsOnlyFromATrustedServer) {
    TempDir dir;
    testing_support::make_bare_remote(dir / "served" / "library.git", BUILT_INS);
    testing_support::GitHttpServer server(dir / "served");
    http::install_tls();
    // The test authority is the only one libgit2 trusts here; the system's bundle does not know it.
    fs::path authority = testing_support::write_test_authority(dir.path());
    // This libgit2 option applies to the whole process, not to one repository, so each change also
    // reaches the tests that run later.
    auto trust = [](const char *file) { git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file, nullptr); };

    trust("/etc/ssl/certs/ca-certificates.crt");
    // The refused clone gets a parent folder of its own, so that its leftovers can be checked
    // apart from those of the successful one.
    EXPECT_EQ(
        snippets::open_repository(dir / "untrusted" / "snippets", server.url("library.git"), true).error(),
        "snippet_clone_failed");
    EXPECT_EQ(dir.names("untrusted"), std::vector<std::string>{});

    trust(authority.c_str());
    auto repo = snippets::open_repository(dir / "data" / "snippets", server.url("library.git"), true);
    // Put back before the ASSERT below, which leaves the test on failure and would otherwise keep
    // the test authority in force for later tests.
    trust("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_TRUE(repo) << repo.error();
    EXPECT_EQ(dir.names("data"), std::vector<std::string>{"snippets"});
    EXPECT_EQ(names(snippets::list(**repo, true, false).value()),
              (std::vector<std::string>{"Button", "Header"}));
}

TEST(SnippetLibrary, RefusesBadBuiltInTrees) {
    struct Case {
        std::vector<RemoteFile> files;
        std::string error;
    };
    // In order: two files with one name, a folder with the snippet suffix, a symbolic link, a file
    // without front matter, text that is not valid UTF-8, and a text of the full allowed length
    // whose front matter makes the file too large.
    std::vector<Case> cases = {
        {{{"a.html.snippet", file_of("A", "1")}, {"b.html.snippet", file_of("A", "2")}},
         "snippet_duplicate_name"},
        {{{"a.html.snippet/x", "folder named like a snippet"}}, "snippet_repository_invalid"},
        {{{"a.html.snippet", "target", GIT_FILEMODE_LINK}}, "snippet_repository_invalid"},
        {{{"a.html.snippet", "no front matter"}}, "snippet_invalid"},
        {{{"a.html.snippet", file_of("A", "\xff")}}, "snippet_invalid"},
        {{{"a.html.snippet", file_of("A", std::string(snippets::TEXT_LIMIT, 'x'))}}, "snippet_invalid"},
    };
    for (const auto &c : cases) {
        // Cloning such a tree succeeds, or the constructor would throw. The error therefore comes
        // from listing, not from opening.
        Library library(c.files);
        // The temporary handle lives until the end of the whole expression, which covers the call
        // that uses it.
        EXPECT_EQ(snippets::list(*library.open(), true, true).error(), c.error) << c.files[0].path;
    }

    // Without origin's HEAD the branch origin/main is the built-in set; without both, nothing is.
    Library library(BUILT_INS);
    library.git("remote set-head origin -d");
    EXPECT_EQ(snippets::defaults(*library.open()).value().size(), 2u);
    // The clone's own branch still holds the same commit, so the error shows that the built-ins
    // are not taken from local history in place of origin's.
    library.git("update-ref -d refs/remotes/origin/main");
    EXPECT_EQ(snippets::defaults(*library.open()).error(), "snippet_repository_invalid");
}

TEST(SnippetLibrary, SavesOneCommitPerChange) {
    Library library(BUILT_INS);
    auto repo = library.open();
    int start = library.commits();

    // A new name: a file named by the name's digest, with the exact file form, one commit.
    ASSERT_TRUE(snippets::save(*repo, {"Footer", "<footer/>"}));
    std::string file = support::sha256_hex("Footer") + ".html.snippet";
    EXPECT_EQ(library.dir().read("data/snippets/" + file), file_of("Footer", "<footer/>"));
    // No user name has been configured in the repository yet, so the commit carries the fallback
    // author and address.
    EXPECT_EQ(library.git("log -1 --format=%s%n%an%n%ae"),
              "Save snippet Footer\nLanternix\nsnippets@lanternix.invalid\n");
    EXPECT_EQ(library.commits(), start + 1);
    EXPECT_EQ(library.git("status --porcelain"), "");

    // The same again commits nothing.
    ASSERT_TRUE(snippets::save(*repo, {"Footer", "<footer/>"}));
    EXPECT_EQ(library.commits(), start + 1);

    // New text under a built-in's name rewrites the built-in's own file, as the configured author.
    library.git("config user.name Ada && git config user.email ada@example.com");
    // Opened again, as each command opens it: a handle keeps the settings it read when it opened.
    repo = library.open();
    ASSERT_TRUE(snippets::save(*repo, {"Button", "<a>New</a>"}));
    // The file is found by the name in its front matter. A digest-named file beside it would have
    // made Button a duplicate.
    EXPECT_EQ(library.dir().read("data/snippets/b-button.html.snippet"), file_of("Button", "<a>New</a>"));
    EXPECT_EQ(library.git("log -1 --format=%s%n%an"), "Save snippet Button\nAda\n");
    EXPECT_EQ(library.commits(), start + 2);

    auto listed = snippets::list(*repo, true, true).value();
    // A changed built-in appears once, with the user's text, among the user's own snippets and
    // sorted by name.
    EXPECT_EQ(listed, (std::vector<Snippet>{
                          {"Button", "<a>New</a>"}, {"Footer", "<footer/>"}, {"Header", "<h1>Hi</h1>"}}));
    // The first flag asks for built-ins, the second for personal snippets. A built-in counts as
    // personal once its text differs from origin's, so Button is here and the untouched Header is
    // not.
    EXPECT_EQ(snippets::list(*repo, false, true).value(),
              (std::vector<Snippet>{{"Button", "<a>New</a>"}, {"Footer", "<footer/>"}}));
    EXPECT_EQ(names(snippets::list(*repo, true, false).value()),
              (std::vector<std::string>{"Button", "Header"}));
    // Built-ins are read from origin's branch, not from the working tree, so the local commit to
    // Button does not alter them.
    EXPECT_EQ(snippets::list(*repo, true, false).value()[0].text, "<a>Go</a>");

    // Hand edits are never saved over, and nothing changes.
    library.dir().write("data/snippets/" + file, file_of("Footer", "edited"));
    // The file on disk no longer matches the last commit. Saving would lose the edit, so the save
    // is refused.
    EXPECT_EQ(snippets::save(*repo, {"Footer", "again"}).error(),
              "A selected file has uncommitted or external changes");
    // With the file gone from disk, Footer is missing from the listing and is saved like a new
    // name. Its digest-named file is still in the last commit, though, so the create is refused
    // with a different error.
    fs::remove(library.folder() / file);
    EXPECT_EQ(snippets::save(*repo, {"Footer", "again"}).error(),
              "The import would replace an existing file");
    // Still the count from before the hand edit: neither refusal left a commit.
    EXPECT_EQ(library.commits(), start + 2);

    // The text itself is within the limit; with the front matter added the file is not.
    EXPECT_EQ(snippets::save(*repo, {"Huge", std::string(snippets::TEXT_LIMIT, 'x')}).error(),
              "snippet_invalid");
}

TEST(SnippetLibrary, WorkingTreeProblemsFailEveryListing) {
    struct Case {
        std::function<void(const TempDir &, const fs::path &)> arrange;
        std::string error;
    };
    // The first case reuses a built-in's name under another file name, the second has an unknown
    // key, the third is a folder with the snippet suffix. The fourth links to a valid snippet, and
    // is refused for being a link, whatever it points to.
    std::vector<Case> cases = {
        {[](const TempDir &d, const fs::path &) {
             d.write("data/snippets/x.html.snippet", file_of("Button", "dup"));
         },
         "snippet_duplicate_name"},
        {[](const TempDir &d, const fs::path &) {
             d.write("data/snippets/x.html.snippet", "+++\nname = \"X\"\nkind = 1\n+++\nt");
         },
         "snippet_invalid"},
        {[](const TempDir &d, const fs::path &) { d.mkdir("data/snippets/folder.html.snippet"); },
         "snippet_repository_invalid"},
        {[](const TempDir &d, const fs::path &f) {
             d.symlink("data/snippets/l.html.snippet", f / "b-button.html.snippet");
         },
         "snippet_repository_invalid"},
    };
    for (const auto &c : cases) {
        // Each case gets a fresh clone, since the damage stays in the working tree.
        Library library(BUILT_INS);
        c.arrange(library.dir(), library.folder());
        auto repo = library.open();
        EXPECT_EQ(snippets::list(*repo, true, true).error(), c.error);
        // Saving looks through the existing snippets first, so one bad file blocks a save under an
        // unrelated name too.
        EXPECT_EQ(snippets::save(*repo, {"New", "n"}).error(), c.error);
        // Built-ins alone never read the working tree.
        EXPECT_TRUE(snippets::list(*repo, true, false));
    }
}

TEST(SnippetLibrary, MigratesLegacySnippetsOncePerSnippet) {
    Library library(BUILT_INS);
    auto repo = library.open();
    ASSERT_TRUE(snippets::save(*repo, {"Header", "<h1>Mine</h1>"}));
    // Taken after the change to Header, so that only the commits of the migration are counted.
    int start = library.commits();

    // One of each kind: two names the library lacks, a built-in still as cloned, and a built-in
    // the user has changed. Three of the four lead to a commit.
    std::vector<Snippet> legacy = {
        {"Legacy one", "1"}, {"Button", "<a>Legacy</a>"}, {"Header", "<h1>Legacy</h1>"}, {"Legacy two", "2"}};
    ASSERT_TRUE(snippets::migrate(*repo, legacy));
    // One commit each for the new names and the untouched built-in; the changed one is kept.
    EXPECT_EQ(library.commits(), start + 3);
    // The log gives the newest first, so the migration went through the list in its given order.
    EXPECT_EQ(library.git("log -3 --format=%s"),
              "Save snippet Legacy two\nSave snippet Button\nSave snippet Legacy one\n");
    auto listed = snippets::list(*repo, true, true).value();
    // Sorted by name the list is Button, Header, Legacy one, Legacy two, which is where the
    // indexes 1 and 0 come from.
    EXPECT_EQ(listed[1], (Snippet{"Header", "<h1>Mine</h1>"}));
    EXPECT_EQ(listed[0], (Snippet{"Button", "<a>Legacy</a>"}));

    // A second run finds the legacy names present and Button no longer equal to the built-in, so
    // it has nothing to commit. Running it again after a partial migration is therefore harmless
    // to what is already saved.
    ASSERT_TRUE(snippets::migrate(*repo, legacy));
    EXPECT_EQ(library.commits(), start + 3);

    // The names are made distinct below, so that the size of the list is the reason for the
    // refusal and not a repeated name.
    std::vector<Snippet> too_many(snippets::SET_LIMIT + 1, Snippet{"n", "t"});
    for (std::size_t i = 0; i < too_many.size(); ++i)
        too_many[i].name = "many " + std::to_string(i);
    EXPECT_EQ(snippets::migrate(*repo, too_many).error(), "snippet_invalid");
    // The whole list is checked before the first commit: the valid entry ahead of the blank one is
    // not saved either, as the unchanged count shows.
    EXPECT_EQ(snippets::migrate(*repo, {{"fine", "t"}, {" ", "t"}}).error(), "snippet_invalid");
    EXPECT_EQ(library.commits(), start + 3);
}

TEST(SnippetLibraryTasks, GatesLockRecoveryAndEvent) {
    TempDir dir;
    // Sends the per-user data folder into the temporary one, so the default library path used by
    // these commands does not touch the real one.
    ScopedDataHome home(dir / "xdg");
    testing_support::make_bare_remote(dir / "remote.git", BUILT_INS);
    std::string url = testing_support::file_url(dir / "remote.git");
    snippets::SnippetLibrary library;
    shell::HeadlessApp app;
    testing_support::git_config_from(dir.path());

    {
        build_info::testing::ScopedDisable off("editor.snippets.repository.clone");
        // The refused load leaves the library object usable, and the next block clones through the
        // same one.
        EXPECT_EQ(snippets::load_snippet_library(library, {}, url).error(), "snippet_clone_disabled");
    }
    {
        // An empty legacy list needs only the repository key.
        build_info::testing::ScopedDisable personal("editor.snippets.personal");
        build_info::testing::ScopedDisable editing("workspace.editing");
        EXPECT_EQ(names(snippets::load_snippet_library(library, {}, url).value()),
                  (std::vector<std::string>{"Button", "Header"}));
        // A non-empty legacy list would have to be written into the library, which needs the keys
        // switched off here. The load fails as a whole instead of listing without the migration.
        EXPECT_EQ(snippets::load_snippet_library(library, {{"L", "l"}}, url).error(),
                  "snippet_operation_disabled");
        EXPECT_EQ(snippets::save_snippet(app, library, {"S", "s"}, url).error(),
                  "snippet_operation_disabled");
    }

    // A save answers with the new listing, so the caller needs no load afterwards.
    auto saved = snippets::save_snippet(app, library, {"Saved", "s"}, url);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(names(*saved), (std::vector<std::string>{"Button", "Header", "Saved"}));
    auto events = app.events_named("lanternix:snippets-changed");
    // The refused save above used the same app, so a single event also proves that a failure sends
    // none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].target);
    EXPECT_TRUE(events[0].payload.is_null());
    {
        build_info::testing::ScopedDisable builtins("editor.snippets.builtIn");
        EXPECT_EQ(names(snippets::load_snippet_library(library, {}, url).value()),
                  std::vector<std::string>{"Saved"});
    }

    // An interrupted commit blocks a load that may not repair it, and is repaired by one that may.
    fs::path folder = snippets::root().value();
    // The journal file alone marks a commit as unfinished.
    std::ofstream(folder / ".git" / git::IMPORT_JOURNAL) << "{}";
    {
        build_info::testing::ScopedDisable editing("workspace.editing");
        EXPECT_EQ(snippets::load_snippet_library(library, {}, url).error(), "snippet_recovery_required");
    }

    // Comes last because nothing in this test clears the poisoned state. The load reports it as an
    // ordinary error and does not throw.
    library.lock.poison_for_test();
    EXPECT_EQ(snippets::load_snippet_library(library, {}, url).error(), "snippet_repository_invalid");
}

} // namespace snippets_test
