// The beehiiv library's incoming side: imports, the incoming comparison, reconciles and links over
// fake remote objects in real repositories, history paging and restore, drafts from templates and
// previews, and one run of each command kind against a loopback beehiiv.
#include <gtest/gtest.h>

#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "project/project.h"
#include "drafts/accounts.h"
#include "library/remote.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/temp_repo.h"

namespace remote_test {

namespace {

namespace fs = std::filesystem;
namespace lib = provider_drafts::library;
using support::Json;
using testing_support::FakeCloud;
using testing_support::Reply;

// The prefix before the UUID tells the kinds of remote object apart: the import test passes
// TEMPLATE as a draft and gets "invalid_identifier". ACCOUNT is a local account id and has no
// prefix.
const std::string PUB = "pub_00000000-0000-4000-8000-000000000001";
const std::string POST = "post_00000000-0000-4000-8000-0000000000a1";
const std::string TEMPLATE = "post_template_00000000-0000-4000-8000-0000000000b1";
const std::string ACCOUNT = "00000000-0000-4000-8000-000000000900";
constexpr auto COMMIT = fetch_history::Mode::Commit;
constexpr auto FILES = fetch_history::Mode::FilesOnly;

// Builds a remote object with its HTML at content.free.email, the place the library takes the
// source from. The status defaults to "draft" because a draft import refuses "confirmed".
Json post(const std::string &id, const std::string &title, const std::string &html,
          const std::string &status = "draft") {
    return {{"id", id},
            {"title", title},
            {"subject_line", "Hi"},
            {"status", status},
            {"content", {{"free", {{"email", html}}}}}};
}

// Folds a result into one string, so a check for an error code also fails, printing "ok", when the
// call unexpectedly succeeds.
std::string error_of(const auto &result) {
    return result ? std::string("ok") : result.error();
}

// A real repository that starts with one commit, so HEAD exists before the library's first commit
// and commits() has something to count.
struct Repo {
    TempRepo repo;
    Repo() { repo.commit("first", {{"README.md", "x\n"}}); }
    fs::path root() const { return repo.root(); }
    std::string git(std::vector<std::string> args) const {
        auto out = repo.git(std::move(args));
        // Drops a single trailing newline so that subjects and hashes compare directly. File
        // content read through here loses its last newline too; a test about line endings must
        // call repo.git instead.
        if (out.ends_with('\n'))
            out.pop_back();
        return out;
    }
    std::string subject() const { return git({"log", "-1", "--format=%s"}); }
    std::size_t commits() const { return std::stoul(git({"rev-list", "--count", "HEAD"})); }
    // Reads the working tree, so uncommitted edits show. Neither this nor record() checks the
    // result before dereferencing it, so the file or record must exist.
    std::string read(const std::string &path) const { return project::read(root(), path)->content; }
    lib::Record record(const std::string &id) const { return *lib::read_record(root(), id); }
};

} // namespace

// The remote id finds an earlier import and the fingerprint decides the answer: an equal one
// returns the existing record without a commit, a different one is refused, which leaves the local
// source as it was.
TEST(LibraryImport, ImportsOnceThenAnswersOrRefusesByFingerprint) {
    Repo r;
    auto object = post(POST, "Spring Sale", "<p>remote</p>");
    auto first = lib::import_with_history(r.root(), ACCOUNT, PUB, lib::Kind::Draft, object, COMMIT);
    ASSERT_TRUE(first) << first.error();
    auto &[record, commit] = *first;
    ASSERT_TRUE(commit);
    EXPECT_EQ(r.subject(), "Import beehiiv drafts: Spring Sale");
    // The title turns into a lower-case, hyphenated slug, and the record id follows it, so equal
    // titles need not collide.
    EXPECT_EQ(record.path, "beehiiv/drafts/spring-sale-" + record.id + ".html");
    EXPECT_EQ(r.read(record.path), "<p>remote</p>");
    // Comparing the two as JSON covers the whole record: what the call returned is what a later
    // read from disk gives.
    EXPECT_EQ(Json(r.record(record.id)).dump(), Json(record).dump());
    EXPECT_EQ(lib::synced_source(r.root(), record), "<p>remote</p>");
    // After a committed import synced_source answers without a rendered file. The files-only
    // import below has no synced_blob and keeps the remote text in the rendered file instead.
    EXPECT_FALSE(fs::exists(r.root() / lib::rendered_path(record.id)));

    auto commits = r.commits();
    auto again = lib::import_with_history(r.root(), ACCOUNT, PUB, lib::Kind::Draft, object, COMMIT);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first.id, record.id);
    EXPECT_FALSE(again->second);
    EXPECT_EQ(r.commits(), commits);
    auto changed = post(POST, "Spring Sale", "<p>changed</p>");
    EXPECT_EQ(error_of(lib::import_with_history(r.root(), ACCOUNT, PUB, lib::Kind::Draft, changed, COMMIT)),
              "already_imported");

    // One case for each refusal: a status other than draft, an object without an id, and a
    // template id offered as a draft. The commit count checked after the next import also shows
    // that none of these committed.
    for (const auto &[bad, code] : std::vector<std::pair<Json, std::string>>{
             {post(POST, "A", "<p>x</p>", "confirmed"), "ineligible_draft"},
             {Json{{"title", "no id"}}, "unexpected_response"},
             {post(TEMPLATE, "A", "<p>x</p>"), "invalid_identifier"}})
        EXPECT_EQ(error_of(lib::import_with_history(r.root(), ACCOUNT, PUB, lib::Kind::Draft, bad, COMMIT)),
                  code)
            << bad.dump();

    // Files only: record, source and rendered file, no commit; a title of punctuation names "email".
    auto files = lib::import_with_history(r.root(), ACCOUNT, PUB, lib::Kind::Template,
                                          post(TEMPLATE, "!!!", "<p>t</p>", "any"), FILES);
    // The status here is "any", so the rule that refused a "confirmed" draft does not apply to
    // templates.
    ASSERT_TRUE(files) << files.error();
    EXPECT_FALSE(files->second);
    EXPECT_EQ(r.commits(), commits);
    EXPECT_EQ(files->first.path, "beehiiv/templates/email-" + files->first.id + ".html");
    EXPECT_FALSE(files->first.synced_blob);
    EXPECT_EQ(r.read(lib::rendered_path(files->first.id)), "<p>t</p>");
    EXPECT_TRUE(fs::exists(r.root() / lib::record_path(files->first.id)));
}

// The flags compare three texts: the last synced one, the local file and the remote object. A
// remote that moved gives changed, a local file that moved gives needs_resolution, and both
// together give conflict. With v1 synced, the four calls below go through the four combinations of
// v1 or v2 at beehiiv and v1 or "mine" locally.
TEST(LibraryImport, IncomingFlagsAndReconcile) {
    Repo r;
    auto object = post(POST, "Spring", "<p>v1</p>");
    auto imported = *lib::import_with_history(r.root(), ACCOUNT, PUB, lib::Kind::Draft, object, COMMIT);
    auto record = imported.first;
    auto flags = [&](const Json &remote) {
        auto answer = lib::incoming(r.root(), record, remote);
        EXPECT_TRUE(answer) << answer.error();
        return std::tuple{(*answer)["changed"].get<bool>(), (*answer)["needs_resolution"].get<bool>(),
                          (*answer)["conflict"].get<bool>()};
    };
    auto v2 = post(POST, "Spring", "<p>v2</p>");
    EXPECT_EQ(flags(object), std::tuple(false, false, false));
    EXPECT_EQ(flags(v2), std::tuple(true, false, false));
    r.repo.write(record.path, "<p>mine</p>");
    EXPECT_EQ(flags(object), std::tuple(false, true, false));
    EXPECT_EQ(flags(v2), std::tuple(true, true, true));
    // The answer carries the three sides of a merge: content is the remote text, source.previous
    // the last synced text and source.content the local file with its uncommitted edit.
    auto answer = *lib::incoming(r.root(), record, v2);
    EXPECT_EQ(answer["status"], "incoming");
    EXPECT_EQ(answer["content"], "<p>v2</p>");
    EXPECT_EQ(answer["source"]["previous"], "<p>v1</p>");
    EXPECT_EQ(answer["source"]["content"], "<p>mine</p>");
    // An object with another post id is refused rather than compared, since its differences would
    // say nothing about this record.
    EXPECT_EQ(error_of(lib::incoming(r.root(), record,
                                     post("post_00000000-0000-4000-8000-0000000000ff", "S", "x"))),
              "review_changed");

    // The revision stands for the local file as reviewed and the fingerprint for the remote object
    // as reviewed. A reconcile needs both to match still, so neither side can change unnoticed
    // between review and write.
    auto revision = project::read(r.root(), record.path)->revision;
    auto fp2 = lib::fingerprint(v2);
    // The remote side is fixed to v2. Mind the order at the calls: two strings, then two flags,
    // which the compiler would let you swap.
    auto reconcile = [&](const std::string &reviewed, const std::string &rev, bool replace, bool resolve) {
        return lib::reconcile_with_history(r.root(), record.id, v2, reviewed, rev, replace, resolve, COMMIT);
    };
    auto commits = r.commits();
    // Each call spoils one argument of the good call further down: an outdated revision, the
    // fingerprint of v1 while v2 is remote, and a local edit without `resolve`. The unchanged
    // count afterwards shows that a refusal commits nothing, not even the securing commit.
    EXPECT_EQ(error_of(reconcile(fp2, "stale", true, true)), "review_changed");
    EXPECT_EQ(error_of(reconcile(lib::fingerprint(object), revision, true, true)), "stale_draft");
    EXPECT_EQ(error_of(reconcile(fp2, revision, true, false)), "template_conflict");
    EXPECT_EQ(r.commits(), commits);

    // The uncommitted local edit is secured first, then beehiiv's version replaces it.
    auto done = reconcile(fp2, revision, true, true);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(*done);
    // Two commits, because the replaced text was in no commit yet: HEAD~1 holds "mine" and HEAD
    // holds v2, so the local edit can still be recovered from history.
    EXPECT_EQ(r.commits(), commits + 2);
    EXPECT_EQ(r.subject(), "Import reviewed beehiiv changes");
    EXPECT_EQ(r.git({"log", "-1", "--skip=1", "--format=%s"}),
              "Before importing beehiiv remote changes");
    EXPECT_EQ(r.git({"show", "HEAD~1:" + record.path}), "<p>mine</p>");
    EXPECT_EQ(r.read(record.path), "<p>v2</p>");
    auto after = r.record(record.id);
    // The record moves on to v2 in fingerprint and synced text. If either stayed at v1, the next
    // comparison would report the accepted change again.
    EXPECT_EQ(after.fingerprint, fp2);
    EXPECT_EQ(lib::synced_source(r.root(), after), "<p>v2</p>");
    // `record` is still the copy from the import, with the fingerprint of v1, yet v2 counts as
    // unchanged: the comparison goes by the stored record, not by the copy passed in.
    EXPECT_EQ(flags(v2), std::tuple(false, false, false));

    // Nothing changed at beehiiv and nothing to resolve: no commit. A further change, committed
    // locally, is kept without `replace` in a single commit.
    EXPECT_EQ(*lib::reconcile_with_history(r.root(), record.id, v2, fp2,
                                           project::read(r.root(), record.path)->revision, false, false,
                                           COMMIT),
              std::nullopt);
    // This edit is already in git, so there is nothing to secure and the count below rises by one,
    // not two. The count is taken again after this commit, and the revision is read afresh because
    // the file changed.
    r.repo.commit("local", {{record.path, "<p>kept</p>"}});
    auto v3 = post(POST, "Spring", "<p>v3</p>");
    commits = r.commits();
    auto kept =
        lib::reconcile_with_history(r.root(), record.id, v3, lib::fingerprint(v3),
                                    project::read(r.root(), record.path)->revision, false, true, COMMIT);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(r.commits(), commits + 1);
    EXPECT_EQ(r.subject(), "Accept beehiiv remote revision and retain local edits");
    EXPECT_EQ(r.read(record.path), "<p>kept</p>");
    // The source keeps the local text while the rendered file takes v3, so the accepted remote
    // version is not lost.
    EXPECT_EQ(r.read(lib::rendered_path(record.id)), "<p>v3</p>");
}

// A link is unique per account and path: the same account is refused a second time, while another
// account may link the same file.
TEST(LibraryLink, LinksFilesOnceUnderAnAccount) {
    Repo r;
    r.repo.commit("source", {{"emails/a.html", "<p>a</p>\n"}});
    // A null `object` links a file that has no counterpart at beehiiv yet; the record then has no
    // remote id and empty details.
    auto link = [&](const std::string &account, const std::string &subject, const Json *object,
                    lib::PushHistory history = lib::PushHistory::commit) {
        return lib::link_source_remote(r.root(), account, PUB, lib::Kind::Draft, "emails/a.html", "A",
                                       subject, object, history);
    };
    EXPECT_EQ(error_of(link(ACCOUNT, "", nullptr)), "invalid_metadata");
    auto linked = link(ACCOUNT, "Hi", nullptr);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_TRUE(linked->local_source);
    EXPECT_EQ(linked->details, Json::object());
    EXPECT_FALSE(linked->remote);
    EXPECT_EQ(r.subject(), "Link local source to beehiiv");
    // Uses repo.git because Repo::git would strip the newline under test. A linked record ends in
    // exactly one newline, whereas the record create_draft writes in a later test ends in none.
    auto file = r.repo.git({"show", "HEAD:" + lib::record_path(linked->id)});
    EXPECT_TRUE(file.ends_with("}\n") && !file.ends_with("\n\n"));
    EXPECT_EQ(error_of(link(ACCOUNT, "Hi", nullptr)), "already_imported");

    // Another account may link the same file, here with a remote object and files only.
    auto object = post(POST, "Remote", "<p>r</p>");
    auto files = link("00000000-0000-4000-8000-000000000901", "Hi", &object, lib::PushHistory::files);
    ASSERT_TRUE(files) << files.error();
    // With files only, the remote text is kept in a snapshot file, and synced_file marks that.
    EXPECT_TRUE(files->synced_file);
    EXPECT_EQ(files->remote, POST);
    EXPECT_EQ(r.read(lib::snapshot_path(files->id)), "<p>r</p>");
}

TEST(LibraryHistory, PagesRevisionsAndRestore) {
    Repo r;
    auto record = *lib::import_with_history(r.root(), ACCOUNT, PUB, lib::Kind::Draft,
                                            post(POST, "Spring", "<p>0</p>"), COMMIT);
    auto path = record.first.path;
    // Gives the source 25 revisions: the import and edits 1 to 24. The four README commits, after
    // edits 5, 10, 15 and 20, must not appear in its history.
    for (int i = 1; i < 25; ++i) {
        r.repo.commit("edit " + std::to_string(i), {{path, "<p>" + std::to_string(i) + "</p>"}});
        if (i % 5 == 0)
            r.repo.commit("other", {{"README.md", std::to_string(i)}});
    }
    // The offset counts revisions, not pages. Of 25 revisions, offset 0 gives edits 24 down to 5
    // with more to come, offset 5 gives edits 19 down to 1 and then the import, and offset 25
    // gives an empty page, not an error.
    auto page = [&](std::uint64_t offset) { return *lib::history(r.root(), record.first, offset); };
    auto first = page(0);
    ASSERT_EQ(first["entries"].size(), 20u);
    EXPECT_EQ(first["more"], true);
    EXPECT_EQ(first["entries"][0]["message"], "edit 24");
    EXPECT_EQ(first["entries"][0]["commit"], r.git({"log", "-1", "--format=%H", "--", path}));
    EXPECT_TRUE(first["entries"][0]["timestamp"].is_number_integer());
    EXPECT_EQ(page(5)["entries"].size(), 20u);
    EXPECT_EQ(page(5)["more"], false);
    EXPECT_EQ(page(5)["entries"][19]["message"], "Import beehiiv drafts: Spring");
    EXPECT_EQ(page(25), (Json{{"entries", Json::array()}, {"more", false}}));

    auto oldest = page(24)["entries"][0]["commit"].get<std::string>();
    EXPECT_EQ(*lib::revision(r.root(), record.first, oldest), "<p>0</p>");
    // Git itself would resolve twelve digits of a hash; the library insists on the full id.
    EXPECT_EQ(error_of(lib::revision(r.root(), record.first, oldest.substr(0, 12))), "invalid_source");
    // The side commit exists in the repository and touches the same path, but HEAD does not reach
    // it, so it is no revision of this source. The checkout of "-" returns to the branch before.
    r.repo.git({"checkout", "-q", "-b", "side"});
    auto side = r.repo.commit("side", {{path, "<p>side</p>"}});
    r.repo.git({"checkout", "-q", "-"});
    EXPECT_EQ(error_of(lib::revision(r.root(), record.first, side)), "invalid_source");

    // An uncommitted edit stops a restore and survives it. It has to be discarded before the
    // restore below can succeed.
    r.repo.write(path, "<p>dirty</p>");
    EXPECT_EQ(error_of(lib::restore(r.root(), record.first.id, oldest)), "unsaved_source");
    EXPECT_EQ(r.read(path), "<p>dirty</p>");
    r.repo.git({"checkout", "--", path});
    auto restored = lib::restore(r.root(), record.first.id, oldest);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, r.repo.head());
    EXPECT_EQ(r.subject(), "Restore beehiiv source from " + oldest.substr(0, 8));
    EXPECT_EQ(r.read(path), "<p>0</p>");
    // Restoring text that is already in place answers the current HEAD and adds no empty commit.
    auto commits = r.commits();
    EXPECT_EQ(*lib::restore(r.root(), record.first.id, oldest), r.repo.head());
    EXPECT_EQ(r.commits(), commits);
}

TEST(LibraryDrafts, DraftFromTemplateAndPreviewValues) {
    Repo r;
    auto imported = *lib::import_with_history(r.root(), ACCOUNT, PUB, lib::Kind::Template,
                                              post(TEMPLATE, "Spring", "<p>t</p>"), COMMIT);
    auto draft = lib::create_draft(r.root(), imported.first.id, "Spring Sale 2", "Hello");
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_EQ(r.subject(), "Create beehiiv draft from template: Spring Sale 2");
    EXPECT_EQ(draft->path, "beehiiv/drafts/spring-sale-2-" + draft->id + ".html");
    EXPECT_EQ(r.read(draft->path), "<p>t</p>");
    // The draft remembers the template's id at beehiiv, not the id of the local template record it
    // was made from.
    EXPECT_EQ(draft->template_id, TEMPLATE);
    EXPECT_FALSE(r.read(lib::record_path(draft->id)).ends_with('\n'));
    // A draft's own id is no valid starting point; the source has to be a template record.
    EXPECT_EQ(error_of(lib::create_draft(r.root(), draft->id, "X", "Y")), "invalid_source");
    EXPECT_EQ(error_of(lib::create_draft(r.root(), imported.first.id, "X", "")), "invalid_metadata");

    auto object = post(POST, "Spring", "<p>p</p>");
    auto fp = lib::fingerprint(object);
    auto value = lib::preview_value(lib::Kind::Draft, POST, object, fp);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, (Json{{"remote", POST},
                            {"name", "Spring"},
                            {"subject", "Hi"},
                            {"html", "<p>p</p>"},
                            {"fingerprint", fp}}));
    // Takes Json rather than a string so that null can be tried as well, and edits a copy so that
    // no case affects the next. Without an expected fingerprint, the changed content is not
    // reported as "remote_changed".
    auto html = [&](Json email) {
        auto o = object;
        o["content"]["free"]["email"] = std::move(email);
        return error_of(lib::preview_value(lib::Kind::Draft, POST, o, std::nullopt));
    };
    EXPECT_EQ(error_of(lib::preview_value(lib::Kind::Draft, POST, object, "older")), "remote_changed");
    EXPECT_EQ(error_of(lib::preview_value(lib::Kind::Draft, POST, post(TEMPLATE, "x", "y"), std::nullopt)),
              "unexpected_response");
    EXPECT_EQ(html(nullptr), "no_editable_provider_html");
    EXPECT_EQ(html(" \n "), "no_editable_provider_html");
    // One byte more than 2 MiB (2 × 1,048,576 + 1).
    EXPECT_EQ(html(std::string(2'097'153, 'a')), "template_output_too_large");
}

TEST(LibraryCommand, IncomingKindsAgainstALoopbackBeehiiv) {
    // The order matters: the data home must point into the temporary folder before the account is
    // registered, and because locals are destroyed in reverse, it is released before that folder
    // is removed.
    TempDir home;
    ScopedDataHome data{home.path()};
    FakeCloud cloud;
    FakeProviders providers;
    project::Workspace workspace;
    Repo r;
    cloud::testing::reset_connection();
    cloud.seed(
        cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r", FakeCloud::NOW + 3600, "ctx-1", std::nullopt});
    workspace.lock("main")->set(r.root());
    auto drafts = *connection_profiles::directory("main") / "provider-drafts";
    // The account goes into the folder of "main", the same name `run` passes to the library, and
    // its id is what the actions send as "connection".
    provider_drafts::Account account{ACCOUNT, *provider_drafts::Provider::from("beehiiv"), "Team", "", false};
    ASSERT_TRUE(provider_drafts::register_account(drafts, account, "secret-key"));
    auto remote = post(POST, "Spring", "<p>remote</p>");
    // The handler captures `remote` by reference and builds its reply per request, so assigning to
    // `remote` later changes what beehiiv serves without a new route.
    providers.server.on("GET", "/v2/publications/" + PUB + "/posts/" + POST, [&](const auto &) {
        return Reply{.body = Json{{"data", remote}}.dump()};
    });
    // Sends the action through read_action first, so the JSON form of each command is tested along
    // with its effect.
    auto run = [&](const Json &action) {
        auto read = lib::read_action(action);
        EXPECT_TRUE(read) << read.error();
        return lib::beehiiv_library("main", workspace, r.root().string(), *read);
    };

    auto imported = run({{"kind", "import"},
                         {"connection", ACCOUNT},
                         {"publication", PUB},
                         {"resource", "draft"},
                         {"remote", POST}});
    ASSERT_TRUE(imported) << imported.error();
    auto id = (*imported)["record"]["id"].get<std::string>();
    EXPECT_TRUE((*imported)["commit"].is_string());
    // Through the command, importing the same post again answers the incoming comparison, not just
    // the existing record.
    auto again = run({{"kind", "import"},
                      {"connection", ACCOUNT},
                      {"publication", PUB},
                      {"resource", "draft"},
                      {"remote", POST}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["status"], "incoming");

    remote["content"]["free"]["email"] = "<p>remote 2</p>";
    auto read_remote = run({{"kind", "read_remote"}, {"id", id}});
    ASSERT_TRUE(read_remote) << read_remote.error();
    EXPECT_EQ((*read_remote)["changed"], true);
    auto path = (*read_remote)["source"]["record"]["path"].get<std::string>();
    // The fingerprint and revision come from the same read_remote answer, which is what ties the
    // reconcile to the reviewed state. The action needs no resolve flag here because the local
    // file was not edited.
    auto reconciled = run({{"kind", "reconcile"},
                           {"id", id},
                           {"reviewed", (*read_remote)["fingerprint"]},
                           {"revision", (*read_remote)["source"]["revision"]},
                           {"replace", true}});
    ASSERT_TRUE(reconciled) << reconciled.error();
    EXPECT_EQ(r.read(path), "<p>remote 2</p>");

    auto history = run({{"kind", "history"}, {"id", id}, {"offset", 50000}});
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(*history, (Json{{"entries", Json::array()}, {"more", false}}));
    // Two revisions: the import and the reconcile. No securing commit was made, as the local file
    // had no edit of its own.
    EXPECT_EQ(run({{"kind", "history"}, {"id", id}, {"offset", 0}})->at("entries").size(), 2u);

    auto preview = run({{"kind", "preview"},
                        {"connection", ACCOUNT},
                        {"publication", PUB},
                        {"resource", "draft"},
                        {"remote", POST}});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["html"], "<p>remote 2</p>");
    // Differs from the request above in `capture` alone, so that flag causes the refusal.
    EXPECT_EQ(error_of(run({{"kind", "preview"},
                            {"connection", ACCOUNT},
                            {"publication", PUB},
                            {"resource", "draft"},
                            {"remote", POST},
                            {"capture", true}})),
              "invalid_identifier");

    // The link has no remote object, so the commands that need one must report that.
    r.repo.commit("source", {{"emails/a.html", "<p>a</p>\n"}});
    auto linked = run({{"kind", "link_source"},
                       {"connection", ACCOUNT},
                       {"publication", PUB},
                       {"resource", "draft"},
                       {"path", "emails/a.html"},
                       {"name", "A"},
                       {"subject", "S"}});
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(error_of(run({{"kind", "read_remote"}, {"id", (*linked)["id"]}})), "remote_missing");
    // "f" and "r" match nothing, yet the answer is "remote_missing": the missing remote is
    // reported ahead of any mismatch in the reviewed values.
    EXPECT_EQ(error_of(run({{"kind", "reconcile"},
                            {"id", (*linked)["id"]},
                            {"reviewed", "f"},
                            {"revision", "r"},
                            {"replace", false}})),
              "remote_missing");
}

} // namespace remote_test
