// Project paths and keys, links of items, and a session's work on the project and its index.
#include <sys/stat.h>

#include "project/project.h"
#include "s3_storage_fixture.h"

namespace {

using s3_storage::Copy;
using s3_storage::Entry;
using s3_storage::Index;
using s3_storage::Kind;
using s3_storage::Link;
using s3_storage::Review;
using s3_test::Storage;
namespace fs = std::filesystem;

// The word in front of an error keeps it apart from a returned key or path, which could otherwise
// read the same.
std::string outcome(const Result<std::string> &r) {
    return r ? *r : "error " + r.error();
}
// A status has no value to confuse with its error, so the bare error code is enough here.
std::string outcome(const Status &s) {
    return s ? "ok" : s.error();
}

// A session on a saved connection with the project of `main`; nothing remote is asked.
struct Project : Storage {
    // Runs after the Storage base is built, which `make` relies on for the folder, the scope and
    // the project.
    s3_storage::Session session = make();

    // Saves the connection and its secret first, because opening the session for `c1` has to find
    // them.
    s3_storage::Session make() {
        s3_client::Config c;
        c.id = "c1";
        c.name = "C";
        c.provider = "compatible";
        c.endpoint = "https://s3.example.com";
        c.region = "us-east-1";
        c.urlKind = "uri";
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // a session.
        EXPECT_TRUE(s3_storage::persist_connections(folder, scope, {c}));
        cloud.keychain.put(s3_storage::keychain_service(), scope.key("c1"),
                           R"({"accessKey":"AK","secretKey":"sk"})");
        return s3_storage::session("main", project.workspace, scope, root(), "c1").value();
    }
    Index index() { return session.index().value(); }
    // Replaces the whole index on disk with the given links, bypassing the session and its checks.
    // Tests use it to start from a known state.
    void links(std::vector<Link> links) {
        ASSERT_TRUE(s3_storage::persist_index(folder, project.files.root(),
                                              Index{1, *scope.id, root(), std::move(links)}));
    }
    // Gives one line for each entry, in scan order, with directories marked. An error becomes a
    // list of one, so refusals and results are compared in the same way.
    std::vector<std::string> scan(std::string path, Kind kind, std::string key) {
        auto entries = session.scan_push(path, kind, key);
        if (!entries)
            return {entries.error()};
        std::vector<std::string> out;
        for (auto &e : *entries)
            out.push_back(e.path + " -> " + e.key + (e.directory ? " dir" : ""));
        return out;
    }
};

// Fills in just the fields that name a link: path, kind, key, connection and bucket. The rest of
// the review keeps its defaults.
Review review(std::string path, Kind kind, std::string key, std::string connection = "c1",
              std::string bucket = "b") {
    Review r;
    r.path = std::move(path);
    r.kind = kind;
    r.key = std::move(key);
    r.connection = std::move(connection);
    r.bucket = std::move(bucket);
    return r;
}

TEST(S3Paths, RelativePathAndKeyRules) {
    // The string with the NUL is given its length, as it would otherwise end after `a`. The
    // reserved folder names are refused at any depth and whatever their case, as `.GIT` and
    // `x/.git/config` show.
    for (std::string_view bad :
         {std::string_view("/a"), std::string_view("a/"), std::string_view("a//b"), std::string_view("a\\b"),
          std::string_view("a\0b", 3), std::string_view("."), std::string_view("a/./b"),
          std::string_view(".."), std::string_view("a/../b"), std::string_view(".GIT"),
          std::string_view("x/.git/config"), std::string_view(".Lanternix"),
          std::string_view("x/.lanternix")})
        EXPECT_EQ(outcome(s3_storage::valid_relative(bad)), "s3_invalid_path") << bad;
    // The empty path stands for the project root and is allowed. Other dot files pass, and
    // `.gitignore` shows that a reserved name must match the whole segment.
    for (auto good : {"", "a", "a/b.html", ".env", "x/.DS_Store", ".gitignore"})
        EXPECT_EQ(outcome(s3_storage::valid_relative(good)), "ok") << good;

    struct Case {
        std::string key;
        bool folder;
        std::string out;
    };
    // A folder key ends in exactly one slash, or is empty for the whole bucket, so `site//`
    // becomes `site/` and `///` becomes empty. Keys may contain `.git`, which local paths may not.
    // The bytes C2 85 encode a control character and are refused like the tab. The limit of 1,024
    // bytes applies before the slash is added, so the longest folder key comes out with 1,025.
    for (const auto &[key, folder, out] : std::vector<Case>{
             {"", true, ""},
             {"///", true, ""},
             {"site//", true, "site/"},
             {"site", true, "site/"},
             {"a/b.html", false, "a/b.html"},
             {"caf\xc3\xa9", false, "caf\xc3\xa9"},
             {"a/.git/x", false, "a/.git/x"},
             {"", false, "error s3_invalid_key"},
             {"/a", false, "error s3_invalid_key"},
             {"a//b", false, "error s3_invalid_key"},
             {"a/./b", false, "error s3_invalid_key"},
             {"a/../b", true, "error s3_invalid_key"},
             {"a\tb", false, "error s3_invalid_key"},
             {"a\xc2\x85", false, "error s3_invalid_key"},
             {"a\\b", false, "error s3_invalid_key"},
             {std::string(1025, 'k'), false, "error s3_invalid_key"},
             {std::string(1024, 'k'), false, std::string(1024, 'k')},
             {std::string(1024, 'k'), true, std::string(1024, 'k') + "/"},
         })
        EXPECT_EQ(outcome(s3_storage::remote_key(key, folder)), out) << key;

    // The match has to end at a segment boundary, otherwise `a/bc` would count as lying in `a/b`.
    // A path also lies under itself, and the empty path contains everything.
    EXPECT_FALSE(s3_storage::under("a/bc", "a/b"));
    EXPECT_TRUE(s3_storage::under("a/b/c", "a/b"));
    EXPECT_TRUE(s3_storage::under("a/b", "a/b"));
    EXPECT_TRUE(s3_storage::under("x", ""));
}

TEST(S3Paths, ListedObjectsLandInsideTheProjectOrNowhere) {
    struct Case {
        std::string link_path, link_key;
        bool folder;
        std::string key, out;
    };
    const std::string bad = "error s3_invalid_path";
    // For a folder link, the link's key is cut from the front of the object's key and the rest is
    // put after the local path: `web/img/logo.png` loses `web/` and becomes `site/img/logo.png`.
    // The result must be a valid project path, and keys outside the link's prefix are refused. For
    // a file link the key has to match exactly, and an empty local path is refused, since the
    // project root cannot be a file.
    for (const auto &c : std::vector<Case>{
             {"site", "web/", true, "web/img/logo.png", "site/img/logo.png"},
             {"site", "web/", true, "web/img/", "site/img"},
             {"site", "web/", true, "web/", "site"},
             {"", "", true, "index.html", "index.html"},
             {"", "", true, "", ""},
             {"site", "web/", true, "other/x", bad},
             {"site", "web/", true, "web/a/.git/config", bad},
             {"site", "web/", true, "web/../evil.txt", bad},
             {"site", "web/", true, "web//evil.txt", bad},
             {"site", "web/", true, "web/a/./b", bad},
             {"site", "web/", true, "web/.lanternix/x", bad},
             {"site", "web/", true, "web/a\\b", bad},
             {"site", "web/", true, std::string("web/a\0b", 7), bad},
             {"", "", true, "../x", bad},
             {"a.html", "k.html", false, "k.html", "a.html"},
             {"a.html", "k.html", false, "other", bad},
             {"", "k", false, "k", bad},
         })
        EXPECT_EQ(outcome(s3_storage::download_path(c.link_path, c.link_key, c.folder, c.key)), c.out)
            << c.key;
}

TEST(S3Paths, ContentTypesFollowTheExtension) {
    // The type depends on the text after the last dot, without regard to case. A path without a
    // dot is looked up whole, which is why `css` gets a type and `site/css` does not. Unknown or
    // empty extensions fall back to the generic binary type.
    for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{
             {"a/INDEX.HTML", "text/html; charset=utf-8"},
             {"f.WOFF2", "font/woff2"},
             {"m.mjs", "text/javascript; charset=utf-8"},
             {"x.png", "image/png"},
             {"a.tar.gz", "application/octet-stream"},
             {"dot.", "application/octet-stream"},
             {"Makefile", "application/octet-stream"},
             {"css", "text/css; charset=utf-8"},
             {"site/css", "application/octet-stream"},
         })
        EXPECT_EQ(s3_storage::content_type(path), type) << path;
}

TEST(S3Paths, DigestsOfLocalItems) {
    TempDir dir;
    // A missing file is not an error but a success holding no digest, which callers use to mean
    // that nothing is there.
    EXPECT_FALSE(s3_storage::digest_file(dir.path(), "missing").value());
    dir.mkdir("folder");
    EXPECT_EQ(s3_storage::digest_file(dir.path(), "folder").error(), "s3_invalid_path");
    dir.write("a", "abc");
    EXPECT_EQ(*s3_storage::digest_file(dir.path(), "a").value(), project::digest("abc"));
    // The link is refused although its target is an ordinary file in the same folder.
    dir.symlink("link", dir / "a");
    EXPECT_EQ(s3_storage::digest_file(dir.path(), "link").error(), "s3_invalid_path");
    // Growing an empty file reaches the limit without building the content in memory. Exactly the
    // limit is accepted, one byte more is not.
    fs::resize_file(dir.write("big", ""), s3_storage::FILE_LIMIT);
    EXPECT_TRUE(s3_storage::digest_file(dir.path(), "big").value());
    fs::resize_file(dir / "big", s3_storage::FILE_LIMIT + 1);
    EXPECT_EQ(s3_storage::digest_file(dir.path(), "big").error(), "File exceeds the size limit");
}

TEST(S3Paths, FindingAndUnlinkingLinks) {
    // Kept by name because the last check expects this copy to survive the removal of its
    // neighbour.
    const Copy in_folder{"site/a.html", "web/a.html", "\"1\"", 1, false};
    std::vector<Link> links{
        Link{"site",
             Kind::folder,
             "c1",
             "b",
             "web/",
             {in_folder, Copy{"site/img/x.png", "web/img/x.png", "\"2\"", 2, false}}},
        Link{"site/a.html",
             Kind::file,
             "c1",
             "b",
             "a.html",
             {Copy{"site/a.html", "a.html", "\"3\"", 1, false}}},
        Link{"other", Kind::file, "c2", "b", "o", {Copy{"other", "o", "\"4\"", 1, false}}},
    };
    // Both the folder link on `site` and the file's own link cover this path.
    auto file = s3_storage::find_link(links, "site/a.html", Kind::file).value();
    EXPECT_EQ(file.key, "a.html"); // the longer path wins
    // The copies of the file come from both links, `web/a.html` and `a.html`, even though the key
    // comes from the winning one.
    EXPECT_EQ(file.objects.size(), 2u);
    auto img = s3_storage::find_link(links, "site/img", Kind::folder).value();
    // Inside a linked folder the key is derived: the rest of the path, `img`, is put after `web/`
    // and closed with a slash. The copies are narrowed to those below that folder, leaving one.
    EXPECT_EQ(img.key, "web/img/");
    EXPECT_EQ(img.objects.size(), 1u);
    // A file in a linked folder that has no recorded copy is not found, as it has not been
    // transferred yet.
    EXPECT_FALSE(s3_storage::find_link(links, "site/new.html", Kind::file));
    EXPECT_EQ(s3_storage::find_link(links, "site/img/x.png", Kind::file).value().key, "web/img/x.png");

    // Of equal lengths the earlier link wins.
    std::vector<Link> twins{Link{"p", Kind::file, "c1", "b1", "k1", {}},
                            Link{"p", Kind::file, "c1", "b2", "k2", {}}};
    EXPECT_EQ(s3_storage::find_link(twins, "p", Kind::file).value().bucket, "b1");

    auto unlinked = links;
    // Unlinking a folder takes its own link and the link of the file below it, leaving `other`.
    s3_storage::unlink_records(unlinked, "site", Kind::folder);
    ASSERT_EQ(unlinked.size(), 1u);
    EXPECT_EQ(unlinked[0].path, "other");
    unlinked = links;
    // A file that belongs to a folder link loses its copy there, while the three links themselves
    // stay.
    s3_storage::unlink_records(unlinked, "site/img/x.png", Kind::file);
    ASSERT_EQ(unlinked.size(), 3u);
    EXPECT_EQ(unlinked[0].objects, std::vector<Copy>{in_folder});
}

TEST(S3Paths, PushScansInOrderAndWithinLimits) {
    Project p;
    auto &f = p.project.files;
    f.write("site/b.html", "b");
    f.write("site/a/z.css", "z");
    f.write("site/a/y.png", "y");
    f.write("site/.git/config", "g");
    f.mkdir("site/empty");
    // With `.GIT` passed over, this folder has nothing to send and is treated like an empty one.
    f.mkdir("site/only-git/.GIT");
    f.symlink("site/link.html", f / "site/b.html");
    // A pipe has no content to upload, and opening one for reading could block, so the scan has to
    // pass it over.
    ASSERT_EQ(::mkfifo((f / "site/pipe").c_str(), 0600), 0);
    // Entries come sorted at each level, whatever order they were created in. Empty folders get an
    // entry of their own with a key ending in a slash, while `site/a` gets none because its files
    // imply it. The reserved folder, the symbolic link and the pipe are left out without an error.
    EXPECT_EQ(p.scan("site", Kind::folder, "web"),
              (std::vector<std::string>{"site/a/y.png -> web/a/y.png", "site/a/z.css -> web/a/z.css",
                                        "site/b.html -> web/b.html", "site/empty -> web/empty/ dir",
                                        "site/only-git -> web/only-git/ dir"}));
    // A pushed entry carries both the digest and the bytes, so what is sent later can be checked
    // against what was reviewed.
    auto entries = p.session.scan_push("site/b.html", Kind::file, "k.html").value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].local, project::digest("b"));
    EXPECT_EQ(entries[0].content, "b");

    // The kind asked for must match what is on disk, in both directions.
    EXPECT_EQ(p.scan("site", Kind::file, "k"), std::vector<std::string>{"s3_invalid_path"});
    EXPECT_EQ(p.scan("site/b.html", Kind::folder, "k"), std::vector<std::string>{"s3_invalid_path"});
    // Named directly, a symbolic link is an error, though a folder scan just skips it. The pipe is
    // skipped even then, which leaves nothing to push.
    EXPECT_EQ(p.scan("site/link.html", Kind::file, "k"), std::vector<std::string>{"s3_invalid_path"});
    EXPECT_EQ(p.scan("site/pipe", Kind::file, "k"), std::vector<std::string>{"s3_empty"});
    EXPECT_EQ(p.scan("missing", Kind::folder, "k"), std::vector<std::string>{"s3_local_read"});
    // With an empty key there is no name under which an entry for the empty folder could be
    // stored, so nothing is left.
    EXPECT_EQ(p.scan("site/empty", Kind::folder, ""), std::vector<std::string>{"s3_empty"});
    // The byte FF is not valid UTF-8, so the name cannot become a key, and the whole scan is
    // refused instead of leaving the file out.
    f.write(std::string("bad/x\xff.html"), "x");
    EXPECT_EQ(p.scan("bad", Kind::folder, "k"), std::vector<std::string>{"s3_invalid_path"});
    fs::resize_file(f.write("huge/h.bin", ""), s3_storage::FILE_LIMIT + 1);
    EXPECT_EQ(p.scan("huge", Kind::folder, "k"), std::vector<std::string>{"s3_limit"});

    for (int i = 0; i < 1000; ++i)
        f.write("many/" + std::to_string(i), "");
    // A thousand entries are the most one push may hold; the next file turns the same scan into a
    // refusal.
    EXPECT_EQ(p.scan("many", Kind::folder, "k").size(), 1000u);
    f.write("many/1000", "");
    EXPECT_EQ(p.scan("many", Kind::folder, "k"), std::vector<std::string>{"s3_limit"});
}

TEST(S3Paths, LocalStatesAndChecksBeforeWriting) {
    Project p;
    auto &f = p.project.files;
    // Shared by the calls below, because it collects the paths of one plan to find those that
    // would collide.
    std::set<std::string> seen;
    EXPECT_FALSE(p.session.local_state("site/A.html", false, seen).value());
    // The path differs from the previous one in case alone. On a file system that ignores case
    // both would be the same file, so the second is refused.
    EXPECT_EQ(p.session.local_state("site/a.html", false, seen).error(), "s3_invalid_path");
    f.write("taken", "x");
    // A folder is wanted where a file already stands.
    EXPECT_EQ(p.session.local_state("taken", true, seen).error(), "s3_invalid_path");
    EXPECT_EQ(p.session.local_state("site", true, seen).value(), std::nullopt);

    // The empty `local` says that the review found no file here, so writing is allowed only while
    // that is still true.
    Entry fetched{"site/new.html", "k", false, 3, std::nullopt, "\"e\"", std::nullopt};
    f.write("site/new.html", "appeared");
    // The file that appeared after the review is left as it is.
    EXPECT_EQ(outcome(p.session.write_local(fetched, "new")), "s3_local_changed");
    EXPECT_EQ(f.read("site/new.html"), "appeared");
    // Once the entry names the digest of the present content, the same write is allowed to replace
    // it.
    fetched.local = project::digest("appeared");
    EXPECT_EQ(outcome(p.session.write_local(fetched, "new")), "ok");
    EXPECT_EQ(f.read("site/new.html"), "new");
    EXPECT_EQ(outcome(p.session.write_local(Entry{"taken", "t/", true, 0, std::nullopt, "\"e\"", {}}, "")),
              "s3_local_changed");
    // Missing parent folders are created along with the one asked for.
    EXPECT_EQ(
        outcome(p.session.write_local(Entry{"made/deep", "t/", true, 0, std::nullopt, "\"e\"", {}}, "")),
        "ok");
    EXPECT_TRUE(fs::is_directory(f / "made/deep"));

    Entry pushed{"site/new.html", "k", false, 3, project::digest("new"), std::nullopt, "new"};
    EXPECT_EQ(outcome(p.session.verify_local(pushed)), "ok");
    fs::remove(f / "site/new.html");
    // A file that has vanished counts as changed, not as a read error.
    EXPECT_EQ(outcome(p.session.verify_local(pushed)), "s3_local_changed");

    // A symbolic link on the way out of the project.
    TempDir outside;
    f.symlink("out", outside.path());
    // The path looks harmless as text, so the check has to be made on the file system, where `out`
    // leads elsewhere.
    Entry escaping{"out/x.html", "k", false, 1, std::nullopt, "\"e\"", std::nullopt};
    EXPECT_EQ(outcome(p.session.write_local(escaping, "x")), "s3_invalid_path");
    EXPECT_FALSE(fs::exists(outside / "x.html"));

    // Another project in the window.
    TempProject other;
    // The session was opened for the project in the window `main`. The pushed file is still
    // missing at this point, so the error also shows that the project is compared before the file.
    p.project.workspace.lock("main")->set(other.root());
    EXPECT_EQ(outcome(p.session.verify_local(pushed)), "s3_project_changed");
}

TEST(S3Paths, RecordingMovesCopiesAndKeepsTheIndexReadable) {
    Project p;
    p.links({Link{
        "site", Kind::folder, "c1", "b", "web/", {Copy{"site/a.html", "web/a.html", "\"1\"", 1, false}}}});
    // The file is already recorded through the folder link. Recording it under a key of its own
    // moves the copy: the folder link loses it and a new file link holds it, so one path does not
    // have two records.
    ASSERT_TRUE(p.session.record(review("site/a.html", Kind::file, "a.html"),
                                 Copy{"site/a.html", "a.html", "\"2\"", 1, false}));
    auto index = p.index();
    ASSERT_EQ(index.links.size(), 2u);
    EXPECT_TRUE(index.links[0].objects.empty()); // folder links stay without copies
    EXPECT_EQ(index.links[1].objects, (std::vector<Copy>{{"site/a.html", "a.html", "\"2\"", 1, false}}));

    // Retargeting drops the old copies; a file link without copies goes at the next rewrite.
    ASSERT_TRUE(p.session.record(review("site", Kind::folder, "new/", "c1", "b2"),
                                 Copy{"site/b.html", "new/b.html", "\"3\"", 1, false}));
    // The index was read by value, so it has to be fetched again to see the new state.
    index = p.index();
    // The link with the same path and kind is changed in place, so it keeps position 0 while its
    // bucket goes from `b` to `b2`.
    EXPECT_EQ(index.links[0].bucket, "b2");
    EXPECT_EQ(index.links[0].objects.size(), 1u);

    // Forgetting a key drops the copy but leaves the folder link, which the next call then
    // removes.
    ASSERT_TRUE(p.session.forget_key(review("site", Kind::folder, "new/", "c1", "b2"),
                                     Entry{"site/b.html", "new/b.html", false, 1, {}, {}, {}}));
    EXPECT_TRUE(p.index().links[0].objects.empty());
    ASSERT_TRUE(p.session.unlink_path(review("site", Kind::folder, "new/", "c1", "b2")));
    // One link is left, whereas `unlink_records` on a folder also takes the links below it.
    EXPECT_EQ(p.index().links.size(), 1u);

    // At 2,000 links, a new path is refused before anything is written.
    std::vector<Link> full;
    // The copy in each link matters, because file links without copies would be dropped at a
    // rewrite and the count would fall below the limit.
    for (int i = 0; i < 2000; ++i)
        full.push_back(Link{"f" + std::to_string(i),
                            Kind::file,
                            "c1",
                            "b",
                            "k",
                            {Copy{"f" + std::to_string(i), "k", "\"e\"", 1, false}}});
    p.links(full);
    EXPECT_EQ(outcome(p.session.record(review("new", Kind::file, "n"), Copy{"new", "n", "\"e\"", 1, false})),
              "s3_limit");
    // The refused record left the stored index as it was.
    EXPECT_EQ(p.index().links.size(), 2000u);
    // Recording a path that is already linked does not add a link, so it still works when the
    // index is full.
    EXPECT_TRUE(p.session.record(review("f1", Kind::file, "k"), Copy{"f1", "k", "\"f\"", 1, false}));
}

} // namespace
