// Snippets and preview values through the driver: the personal library (made beforehand as a clone
// of a local bare repository, so nothing is fetched), project snippets and remembered values.
#include <gtest/gtest.h>

#include "driver_session.h"
#include "support/digest.h"
#include "support/snippet_remote.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

// Checks three stores of small texts through the driver: the personal snippet library, a project's
// own snippets and the remembered preview values. The personal library is a git clone, so its
// tests read the commit log as well as the files: a changed snippet adds a commit, an unchanged
// one does not. Project snippets and preview values need the project to be open, and their
// requests name its root. Expected file names are worked out with the same SHA-256 of a snippet
// name or project root that the driver uses.
std::string file_of(std::string_view name, std::string_view text) {
    return testing_support::snippet_file(name, text);
}

// Gives one commit subject per line, newest first, so the built-in commit is the last line.
std::string git_log(const fs::path &folder) {
    return testing_support::git_in(folder, "log --format=%s");
}

// Also checks that the target and payload of these events are null: they say that something
// changed, not what.
std::size_t changed_events(const DriverSession &d) {
    std::size_t n = 0;
    for (const auto &e : d.events)
        if (e["event"] == "lanternix:snippets-changed") {
            EXPECT_TRUE(e["target"].is_null());
            EXPECT_TRUE(e["payload"].is_null());
            ++n;
        }
    return n;
}

} // namespace

TEST(IpcDriverSnippets, PersonalLibrary) {
    DriverSession d;
    fs::path library = d.home() / "data" / "app.lanternix.desktop" / "snippets";
    testing_support::make_bare_remote(d.home() / "remote.git", {{"z.html.snippet", file_of("Zeta", "z")},
                                                                {"a.html.snippet", file_of("Alpha", "a")}});
    testing_support::clone_into(testing_support::file_url(d.home() / "remote.git"), library);

    // Alpha comes first although the remote was given Zeta first.
    EXPECT_EQ(ok(d.call("load_snippet_library", {{"legacy", Json::array()}})),
              Json::parse(R"([{"name":"Alpha","text":"a"},{"name":"Zeta","text":"z"}])"));

    auto saved = ok(d.call("save_snippet", {{"snippet", {{"name", "Mine"}, {"text", "<p>m</p>"}}}}));
    // Saving answers with the whole library, here Alpha, Mine and Zeta.
    EXPECT_EQ(saved.size(), 3u);
    // A new snippet's file is named after the SHA-256 of its name, so characters that would not
    // suit a file name do no harm.
    EXPECT_EQ(
        d.home().read("data/app.lanternix.desktop/snippets/" + support::sha256_hex("Mine") + ".html.snippet"),
        "+++\nname = \"Mine\"\n+++\n<p>m</p>");
    EXPECT_EQ(git_log(library), "Save snippet Mine\nBuilt-in snippets\n");
    // Loading the library sent no event, so the single one comes from the save.
    EXPECT_EQ(changed_events(d), 1u);

    // Saved again unchanged: no commit, still an event.
    ok(d.call("save_snippet", {{"snippet", Json::array({"Mine", "<p>m</p>"})}}));
    // This save passes the snippet as a name and text pair instead of an object, and both forms
    // count as the same snippet.
    EXPECT_EQ(git_log(library), "Save snippet Mine\nBuilt-in snippets\n");
    EXPECT_EQ(changed_events(d), 2u);

    // A built-in's name rewrites the built-in's own file.
    auto rewritten = ok(d.call("save_snippet", {{"snippet", {{"name", "Zeta"}, {"text", "zz"}}}}));
    // Zeta is last in the sorted list, so `back()` is the rewritten entry.
    EXPECT_EQ(rewritten.back(), Json({{"name", "Zeta"}, {"text", "zz"}}));
    EXPECT_EQ(d.home().read("data/app.lanternix.desktop/snippets/z.html.snippet"), file_of("Zeta", "zz"));

    // The text alone is 262144 characters, or 256 * 1024, before the name header is added.
    EXPECT_EQ(
        err(d.call("save_snippet", {{"snippet", {{"name", "Big"}, {"text", std::string(262'144, 'x')}}}})),
        "snippet_invalid");

    // The legacy list in both forms, one commit each; a changed name is skipped; again: nothing.
    Json legacy = Json::array({Json::array({"Old one", "1"}),
                               {{"name", "Old two"}, {"text", "2"}},
                               {{"name", "Zeta"}, {"text", "legacy"}}});
    ok(d.call("load_snippet_library", {{"legacy", legacy}}));
    std::string log = git_log(library);
    // The log is cut at the newest "Save snippet Zeta", the commit made by the rewrite above. Had
    // the legacy Zeta been saved as well, its commit would stand at the top and the cut would
    // leave an empty string.
    EXPECT_EQ(log.substr(0, log.find("Save snippet Zeta")), "Save snippet Old two\nSave snippet Old one\n");
    ok(d.call("load_snippet_library", {{"legacy", legacy}}));
    EXPECT_EQ(git_log(library), log);
    // The 1001 entries are fine one by one; the list as a whole is refused, and the unchanged log
    // shows that no part of it was saved.
    Json many = Json::array();
    for (int i = 0; i < 1001; ++i)
        many.push_back({{"name", "n" + std::to_string(i)}, {"text", "t"}});
    EXPECT_EQ(err(d.call("load_snippet_library", {{"legacy", many}})), "snippet_invalid");
    EXPECT_EQ(git_log(library), log);
}

TEST(IpcDriverSnippets, PlainFolderIsNoLibrary) {
    DriverSession d;
    d.home().write("data/app.lanternix.desktop/snippets/a.html.snippet", file_of("A", "a"));
    EXPECT_EQ(err(d.call("load_snippet_library", {{"legacy", Json::array()}})), "snippet_repository_invalid");
    EXPECT_EQ(err(d.call("save_snippet", {{"snippet", {{"name", "B"}, {"text", "b"}}}})),
              "snippet_repository_invalid");
    // The refused calls neither turned the folder into a repository nor wrote a file for B.
    EXPECT_EQ(d.home().names("data/app.lanternix.desktop/snippets"),
              std::vector<std::string>{"a.html.snippet"});
}

TEST(IpcDriverSnippets, ProjectSnippetsAndPreviewValues) {
    DriverSession d;
    TempProject p;
    std::string root = p.root().string();
    // One good file in a subfolder and three that must not be listed: malformed text, a link to
    // the good file, and a file under `.git`. The reply below counts two as skipped, so being left
    // out does not always add to that count.
    p.write(".lanternix/snippets/x/y.html.snippet", file_of("Deep", "d"));
    p.write(".lanternix/snippets/bad.html.snippet", "malformed");
    p.symlink(".lanternix/snippets/l.html.snippet", p.root() / ".lanternix/snippets/x/y.html.snippet");
    p.write(".lanternix/snippets/.git/g.html.snippet", file_of("Git", "g"));

    EXPECT_EQ(err(d.call("project_snippets", {{"root", root}})), "Open a project first");
    ok(d.call("open_project", {{"root", root}}));
    // The root in the request has to be that of the open project.
    EXPECT_EQ(err(d.call("project_snippets", {{"root", root + "/other"}})), "The active project changed");
    EXPECT_EQ(ok(d.call("project_snippets", {{"root", root}})),
              Json::parse(R"({"snippets":[{"name":"Deep","text":"d"}],"skipped":2})"));
    Json hero = {{"name", "Hero"}, {"text", "<div/>"}};
    EXPECT_EQ(ok(d.call("save_project_snippet", {{"root", root}, {"snippet", hero}})),
              ".lanternix/snippets/" + support::sha256_hex("Hero") + ".html.snippet");
    // Saving a name again is refused here, while in the personal library it overwrites.
    EXPECT_EQ(err(d.call("save_project_snippet", {{"root", root}, {"snippet", hero}})),
              "snippet_duplicate_name");

    // Preview values without an account go to the local folder.
    fs::path values = d.home() / "data" / "app.lanternix.desktop" / "local-preview" /
                      "project-preview-values" / (support::sha256_hex(root) + ".json");
    // Without a field the command just reads, and reading must not create even the `local-preview`
    // folder.
    EXPECT_EQ(ok(d.call("preview_values", {{"root", root}})), Json::object());
    EXPECT_FALSE(fs::exists(values.parent_path().parent_path()));
    ok(d.call("preview_values", {{"root", root}, {"field", Json::array({"name"})}, {"value", "Ann"}}));
    // The reply holds every remembered value, not just the new one. A key is the field path
    // written as JSON text, so the path ["age"] becomes the key `["age"]`, with its quotes escaped
    // inside the outer JSON.
    EXPECT_EQ(ok(d.call("preview_values", {{"root", root}, {"field", Json::array({"age"})}, {"value", 30}})),
              Json::parse(R"({"[\"age\"]":30,"[\"name\"]":"Ann"})"));
    EXPECT_EQ(d.home().read(values.lexically_relative(d.home().path()).string()),
              R"({"[\"age\"]":30,"[\"name\"]":"Ann"})");
    // Both are proper lists of strings, so they get past the argument parsing and are refused with
    // the command's own error code.
    for (Json field : {Json::array({"items", "201"}), Json::array({"__proto__"})})
        EXPECT_EQ(err(d.call("preview_values", {{"root", root}, {"field", field}, {"value", 1}})),
                  "preview_values_invalid");
    // An explicit null is an error, unlike leaving the value out together with the field, which
    // reads.
    EXPECT_EQ(
        err(d.call("preview_values", {{"root", root}, {"field", Json::array({"name"})}, {"value", nullptr}})),
        "preview_values_invalid");
    EXPECT_EQ(err(d.call("preview_values", {{"root", root}, {"context", "ctx"}})),
              "lanternix_profile_changed");
    // A wrong type inside the list fails while the arguments are parsed, so the message names the
    // argument and the command in place of an error code.
    EXPECT_EQ(
        err(d.call("preview_values", {{"root", root}, {"field", Json::array({"name", 3})}, {"value", 1}})),
        "invalid args `field` for command `preview_values`: invalid type: integer `3`, expected a string");
}
