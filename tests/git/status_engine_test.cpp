// Our status engine against git's own porcelain status on repositories built with git itself, and
// the libgit2 path that answers where the engine steps aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "git/clean_verdicts.h"
#include "git/git.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/sha1.h"
#include "git/sparse_index.h"
#include "git/status_engine.h"
#include "git/status_pieces.h"
#include "git/status_oracle.h"
#include "support/temp_repo.h"

namespace fs = std::filesystem;
using namespace status_oracle;

namespace {

// Sets a file's modification time `seconds` away from now, content untouched.
void touch(const TempRepo &repo, std::string_view path, int seconds) {
    std::error_code ec; // a file removed earlier stays removed
    fs::last_write_time(repo / path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds), ec);
}

void chmod_x(const TempRepo &repo, std::string_view path, bool on) {
    std::error_code ec; // a file removed earlier stays removed
    fs::permissions(repo / path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    on ? fs::perm_options::add : fs::perm_options::remove, ec);
}

// A repository with files in nested folders, an executable, a link and a tracked file that the
// ignore rules match.
void base(TempRepo &repo) {
    repo.write("a.txt", "alpha\n");
    repo.write("b.txt", "bravo\n");
    repo.write("dir/c.txt", "charlie\n");
    repo.write("dir/sub/d.txt", "delta\n");
    repo.write("run.sh", "#!/bin/sh\n");
    chmod_x(repo, "run.sh", true);
    repo.symlink("link", "a.txt");
    repo.write(".gitignore", "*.log\nbuild/\n");
    repo.write("logs/keep.log", "kept\n");
    repo.git({"add", "-f", "logs/keep.log"});
    repo.commit("base");
}

struct Case {
    const char *name;
    std::function<void(TempRepo &)> edit;
    // Where libgit2 itself answers differently from git, the fallback is not held to git.
    bool libgit2_matches_git = true;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"same-size edits",
         [](TempRepo &r) {
             r.write("a.txt", "ALPHA\n");
             r.write("dir/sub/d.txt", "DELTA\n");
         }},
        {"touched only",
         [](TempRepo &r) {
             touch(r, "a.txt", 5);
             touch(r, "dir/c.txt", -5);
         }},
        {"racy: edited within the second of the index",
         [](TempRepo &r) {
             r.git({"update-index", "--refresh"});
             r.write("b.txt", "BRAVO\n");
         }},
        {"executable bit, core.filemode on",
         [](TempRepo &r) {
             chmod_x(r, "a.txt", true);
             chmod_x(r, "run.sh", false);
         }},
        {"core.symlinks off, links checked out as files",
         [](TempRepo &r) {
             r.symlink("link2", "b.txt");
             r.symlink("link3", "b.txt");
             r.git({"add", "link2", "link3"});
             r.commit("more links");
             r.git({"config", "core.symlinks", "false"});
             for (const char *name : {"link", "link2", "link3"})
                 fs::remove(r / name);
             r.git({"checkout", "--", "link", "link2"}); // plain files holding the targets
             chmod_x(r, "link", true);
             touch(r, "link", 5);
             r.write("link2", "c.txt"); // another target, same size
             touch(r, "link2", -5);
             r.symlink("link3", "a.txt"); // a real link where git would write a file
             r.write("a.txt", "ALPHA\n");
         }},
        {"executable bit, core.filemode off",
         [](TempRepo &r) {
             r.git({"config", "core.filemode", "false"});
             chmod_x(r, "a.txt", true);
             chmod_x(r, "run.sh", false);
         }},
        {"deletions",
         [](TempRepo &r) {
             fs::remove(r / "b.txt");
             fs::remove_all(r / "dir/sub");
         }},
        {"file to folder",
         [](TempRepo &r) {
             fs::remove(r / "a.txt");
             r.write("a.txt/inner.txt", "i\n");
         }},
        {"folder to file",
         [](TempRepo &r) {
             fs::remove_all(r / "dir/sub");
             r.write("dir/sub", "now a file\n");
         }},
        {"folder replaced by a link to a folder",
         [](TempRepo &r) {
             fs::rename(r / "dir/sub", r / "elsewhere");
             r.symlink("dir/sub", "../elsewhere");
         }},
        {"link retargeted",
         [](TempRepo &r) {
             fs::remove(r / "link");
             r.symlink("link", "b.txt");
         }},
        {"link replaced by a file with its target as content",
         [](TempRepo &r) {
             fs::remove(r / "link");
             r.write("link", "a.txt");
         }},
        {"file replaced by a link",
         [](TempRepo &r) {
             fs::remove(r / "b.txt");
             r.symlink("b.txt", "a.txt");
         }},
        {"ignored but tracked",
         [](TempRepo &r) {
             r.write("logs/keep.log", "changed\n");
             r.write("logs/new.log", "n\n");
         }},
        {"re-includes and nested ignore files",
         [](TempRepo &r) {
             r.write("dir/.gitignore", "*.tmp\n!important.tmp\n");
             r.write("dir/x.tmp", "x");
             r.write("dir/important.tmp", "i");
             r.write("dir/sub/.gitignore", "!y.tmp\n/only-here.txt\n");
             r.write("dir/sub/y.tmp", "y");
             r.write("dir/sub/only-here.txt", "o");
             r.write("dir/sub/deeper/only-here.txt", "o");
             r.write("build/out.txt", "o");
             r.write("build/.gitignore", "!out.txt\n");
             r.write("fresh/a.log", "l");
             r.write("fresh/deep/b.txt", "b");
             fs::create_directories(r / "empty/folder");
         },
         false}, // libgit2 misses "dir/sub/y.tmp", re-included below a folder whose rules exclude it
        {"info/exclude",
         [](TempRepo &r) {
             r.write(".git/info/exclude", "secret*\n!secret-ok.txt\n");
             r.write("secret.txt", "s");
             r.write("dir/secret2.txt", "s");
             r.write("secret-ok.txt", "v");
         }},
        {"core.excludesFile from the repository's configuration",
         [](TempRepo &r) {
             r.write(".git/more-excludes", "*.bak\n");
             r.git({"config", "core.excludesFile", (r / ".git/more-excludes").string()});
             r.write("x.bak", "b");
             r.write("dir/y.bak", "b");
             r.write("z.txt", "z");
         }},
        {"nested repository",
         [](TempRepo &r) {
             r.git({"init", "-q", "nested"});
             r.write("nested/file.txt", "f");
             r.write("dir/inner/.git/HEAD", "ref: refs/heads/main\n"); // not a repository: no objects
             r.write("dir/inner/file.txt", "f");
             r.git(
                 {"init", "-q", "--separate-git-dir", (r / ".git/linked").string(), (r / "linked").string()});
         },
         false}, // libgit2 takes any folder holding ".git" for a repository, and not a ".git" file
        {"every staged shape",
         [](TempRepo &r) {
             r.write("new.txt", "n\n");
             r.write("a.txt", "alpha two\n");
             chmod_x(r, "dir/c.txt", true);
             r.git({"add", "new.txt", "a.txt", "dir/c.txt"});
             r.git({"rm", "-q", "b.txt"});
             r.git({"rm", "-q", "dir/sub/d.txt"});
             r.write("dir/sub/d.txt/inside.txt", "x\n");
             r.git({"add", "dir/sub/d.txt/inside.txt"});
             r.git({"rm", "-q", "--cached", "run.sh"});
         }},
        {"staged then edited again",
         [](TempRepo &r) {
             r.write("a.txt", "staged\n");
             r.git({"add", "a.txt"});
             r.write("a.txt", "edited again\n");
         }},
        {"no cached tree",
         [](TempRepo &r) {
             std::string listing = r.git({"ls-files", "-s"});
             fs::remove(r / ".git/index");
             for (size_t at = 0; at < listing.size();) {
                 size_t end = listing.find('\n', at);
                 std::string line = listing.substr(at, end - at);
                 at = end + 1;
                 auto tab = line.find('\t');
                 auto first = line.find(' '), second = line.find(' ', first + 1);
                 r.git({"update-index", "--add", "--cacheinfo",
                        line.substr(0, first) + "," + line.substr(first + 1, second - first - 1) + "," +
                            line.substr(tab + 1)});
             }
             r.write("dir/c.txt", "changed\n");
             r.git({"add", "dir/c.txt"});
             r.write("b.txt", "b2\n");
         }},
        {"index version 4",
         [](TempRepo &r) {
             r.git({"update-index", "--index-version", "4"});
             r.write("dir/sub/e.txt", "e\n");
             r.git({"add", "dir/sub/e.txt"});
             r.write("a.txt", "a2\n");
         }},
        {"end-of-line attributes with CRLF files",
         [](TempRepo &r) {
             r.write(".gitattributes", "*.txt text=auto\n*.crlf text eol=crlf\n");
             r.write("win.txt", "one\r\ntwo\r\n");
             r.write("eol.crlf", "one\ntwo\n");
             r.git({"add", ".gitattributes", "win.txt", "eol.crlf"});
             r.git({"commit", "-q", "-m", "attributes"});
             touch(r, "win.txt", 5);
             touch(r, "eol.crlf", 5);
             r.write("dir/c.txt", "charliE\n");
         }},
        {"assume-unchanged",
         [](TempRepo &r) {
             r.git({"update-index", "--assume-unchanged", "a.txt", "b.txt"});
             r.write("a.txt", "changed\n");
             fs::remove(r / "b.txt");
         }},
        {"skip-worktree",
         [](TempRepo &r) {
             r.git({"update-index", "--skip-worktree", "b.txt", "dir/c.txt"});
             fs::remove(r / "b.txt");
             r.write("dir/c.txt", "changed\n");
         }},
        {"untracked .gitattributes asking for end-of-line conversion",
         [](TempRepo &r) {
             r.write("win.txt", "one\r\ntwo\r\n");
             r.git({"add", "win.txt"});
             r.git({"commit", "-q", "-m", "crlf"});
             r.write(".gitattributes", "*.txt text=auto\n");
             r.write("dir/.gitattributes", "*.txt -text\n");
             touch(r, "win.txt", 5);
             touch(r, "a.txt", 5);
             r.write("b.txt", "bravO\n");
         }},
        {"ident expansion on a file without carriage returns",
         [](TempRepo &r) {
             r.write(".gitattributes", "*.id ident\n");
             r.write("v.id", "version $Id$\n");
             r.git({"add", ".gitattributes", "v.id"});
             r.git({"commit", "-q", "-m", "ident"});
             fs::remove(r / "v.id");
             r.git({"checkout", "--", "v.id"}); // written back expanded
             touch(r, "v.id", 5);
         }},
        {"unmerged entries",
         [](TempRepo &r) {
             r.git({"checkout", "-q", "-b", "side"});
             r.write("a.txt", "side\n");
             r.write("dir/sub/d.txt", "side\n");
             r.git({"rm", "-q", "b.txt"});
             r.git({"commit", "-q", "-am", "side"});
             r.git({"checkout", "-q", "main"});
             r.write("a.txt", "main\n");
             r.write("b.txt", "main\n");
             r.write("dir/sub/d.txt", "main\n");
             r.git({"commit", "-q", "-am", "main"});
             r.git_status_code({"merge", "-q", "side"});
             fs::remove(r / "dir/sub/d.txt");
             r.write("dir/c.txt", "changed\n");
         }},
        {"split index",
         [](TempRepo &r) {
             r.git({"update-index", "--split-index"});
             r.write("a.txt", "a2\n");
             r.write("new.txt", "n\n");
             r.git({"add", "new.txt", "a.txt"});
             r.git({"rm", "-q", "--cached", "b.txt"});
             r.write("dir/c.txt", "changed\n");
         }},
        {"core.ignorecase",
         [](TempRepo &r) {
             r.git({"config", "core.ignorecase", "true"});
             r.write("Upper.txt", "u\n");
             r.write("A.txt", "a\n");
             r.write("dir/.gitignore", "*.TMP\n");
             r.write("dir/x.tmp", "x");
             r.write("dir/C.txt", "c");
         },
         false}, // libgit2 compares "a.txt" with "A.txt" and lists "dir/C.txt", which git takes for
                 // "dir/c.txt"
        {"sparse checkout, files outside it back in the working tree",
         [](TempRepo &r) {
             r.git({"config", "core.sparseCheckout", "true"});
             r.write(".git/info/sparse-checkout", "/*\n!/dir/\n");
             r.git({"sparse-checkout", "reapply"});
             ASSERT_FALSE(fs::exists(r / "dir"));
             r.write("dir/c.txt", "back and edited\n");
             r.write("dir/sub/d.txt", "delta\n"); // back as it was
             r.write("dir/new.txt", "n\n");
         }},
        {"sparse index, a folder back in the working tree",
         [](TempRepo &r) {
             r.git({"config", "core.sparseCheckout", "true"});
             r.git({"config", "core.sparseCheckoutCone", "true"});
             r.git({"config", "index.sparse", "true"});
             r.write(".git/info/sparse-checkout", "/*\n!/*/\n");
             r.git({"sparse-checkout", "reapply"});
             ASSERT_NE(r.read(".git/index").find("sdir"), std::string::npos);
             r.write("dir/sub/d.txt", "back and edited\n");
             r.write("dir/new.txt", "n\n");
             r.write("logs/keep.log", "kept\n"); // back as it was
         }},
        {"intent to add",
         [](TempRepo &r) {
             r.write("later.txt", "l\n");
             r.write("gone-later.txt", "g\n");
             r.git({"add", "-N", "later.txt", "gone-later.txt"});
             fs::remove(r / "gone-later.txt");
         }},
        {"intent to add, a path HEAD holds",
         [](TempRepo &r) {
             r.git({"rm", "-q", "--cached", "b.txt"});
             r.git({"add", "-N", "b.txt"});
         }},
    };
    return table;
}

// `entries` written as an index file of `version` (no extensions, with its checksum), the entry of
// `path` holding `stored` as its name bytes: its length field counts `length` bytes (all of them
// when none is given). A version 4 name is compressed against the previous stored bytes, as git
// writes it.
std::string index_file(const std::vector<git::IndexEntry> &entries, std::uint32_t version,
                       std::string_view path, std::string_view stored,
                       std::optional<std::size_t> length = std::nullopt) {
    std::string out = "DIRC";
    auto u32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>(v >> shift);
    };
    auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v);
    };
    u32(version);
    u32(static_cast<std::uint32_t>(entries.size()));
    std::string previous;
    for (const auto &e : entries) {
        std::size_t start = out.size();
        std::string_view name = e.path == path ? stored : e.path;
        std::size_t declared = e.path == path && length ? *length : std::min<std::size_t>(name.size(), 0xFFF);
        for (auto v :
             {e.ctime_s, e.ctime_ns, e.mtime_s, e.mtime_ns, e.dev, e.ino, e.mode, e.uid, e.gid, e.size})
            u32(v);
        out.append(reinterpret_cast<const char *>(e.id.data()), e.id.size());
        u16(static_cast<std::uint16_t>((e.flags & ~0xFFF) | declared));
        if (e.flags & 0x4000)
            u16(e.extended);
        if (version == 4) {
            std::size_t common = 0;
            while (common < std::min(previous.size(), name.size()) && previous[common] == name[common])
                ++common;
            out += static_cast<char>(previous.size() - common); // one byte of varint: short names
            out.append(name.substr(common));
            out += '\0';
            previous = name;
        } else {
            out.append(name);
            out.append(8 - (out.size() - start) % 8, '\0');
        }
    }
    git::Sha1 sha;
    sha.update(out.data(), out.size());
    auto sum = sha.finish();
    return out.append(reinterpret_cast<const char *>(sum.data()), sum.size());
}

} // namespace

TEST(StatusEngine, FixturesAgreeWithGit) {
    for (const auto &c : cases()) {
        TempRepo repo;
        base(repo);
        c.edit(repo);
        FlagMap expected = git_flags(repo);
        EXPECT_EQ(text(engine_flags(repo)), text(expected)) << c.name;
        if (c.libgit2_matches_git) {
            EXPECT_EQ(text(fallback_flags(repo)), text(expected)) << c.name << " (libgit2)";
        }
        // The view built on top answers the same.
        auto view = git::status(repo.root());
        ASSERT_TRUE(view && *view) << c.name;
        FlagMap shown;
        for (const auto &entry : (*view)->files)
            shown[entry.path] = {entry.staged, entry.working};
        EXPECT_EQ(text(shown), text(expected)) << c.name << " (view)";
    }
}

// git reads the ignore file of a folder a sparse checkout leaves out from the index: the walk's
// helpers read its blob through the repository while the calling thread compares HEAD with the
// index through it, one at a time (the ThreadSanitizer build runs this too). A few rounds, each a
// fresh status.
TEST(StatusEngine, LeftOutFolderWithItsIgnoreFileInTheIndexAlone) {
    TempRepo repo;
    base(repo);
    repo.write("dir/.gitignore", "*.tmp\n");
    repo.write("dir/sub/.gitignore", "*.bak\n");
    repo.commit("ignore files in dir");
    repo.git({"config", "core.sparseCheckout", "true"});
    repo.write(".git/info/sparse-checkout", "/*\n!/dir/\n");
    repo.git({"sparse-checkout", "reapply"});
    ASSERT_FALSE(fs::exists(repo / "dir"));
    repo.write("dir/x.tmp", "ignored by the file in the index\n");
    repo.write("dir/sub/y.bak", "ignored by the deeper one\n");
    repo.write("dir/sub/y.tmp", "ignored from above\n");
    repo.write("dir/z.txt", "untracked\n");
    repo.write("a.txt", "staged\n");
    repo.write("new.txt", "staged\n");
    repo.git({"add", "a.txt", "new.txt"});
    const std::string expected = text(git_flags(repo));
    ASSERT_NE(expected.find("dir/z.txt -W"), std::string::npos) << expected;
    for (int round = 0; round < 10; ++round) {
        auto opened = repo.open();
        auto items = git::native_status(*opened);
        ASSERT_TRUE(items) << items.error();
        ASSERT_TRUE(items->has_value()) << "the engine left the repository to libgit2";
        EXPECT_EQ(text(flags_of(**items)), expected) << "round " << round;
    }
}

// libgit2 walks a large tree in pieces at once, each a list of paths of its own: the pieces'
// lists together are the list of one walk, whatever the tree holds where they part, in every
// fixture's state and with names libgit2 would not read literally as a path.
TEST(StatusEngine, Libgit2WalksALargeTreeInPiecesAsInOne) {
    // Enough entries to be split, most of them below "dir", where the fixtures change things;
    // built once and copied for each state.
    TempRepo source;
    for (int folder = 0; folder < 32; ++folder)
        for (int file = 0; file < 32; ++file)
            source.write("dir/b" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt",
                         std::to_string(folder * 32 + file) + "\n");
    base(source);
    std::vector<Case> table = cases();
    table.push_back({"names no path list reads literally, where the tree is split",
                     [](TempRepo &r) {
                         for (const char *name : {"dir/!bang/x.txt", "dir/#hash.txt", "dir/star*.txt",
                                                  "dir/b3/trailing ", "dir/b4/q?.txt", "dir/b5/[ab].txt",
                                                  "dir/b6/back\\slash.txt", "dir/b7/*"})
                             r.write(name, "x\n");
                         r.git({"add", "dir/b3", "dir/#hash.txt"});
                         r.write("dir/b3/trailing ", "changed\n");
                     }});
    table.push_back({"a name no path list reads literally, at the top",
                     [](TempRepo &r) {
                         r.write("!top.txt", "x\n");
                         r.write("dir/b1/f1.txt", "changed\n");
                     }});
    table.push_back({"untracked, ignored and removed folders beside split ones",
                     [](TempRepo &r) {
                         r.write("dir/b2/new/deep/n.txt", "n\n");
                         r.write("dir/build/out.o", "o");
                         r.write("dir/b8/build/x.txt", "x");
                         r.write("dir/b8/keep.log", "l");
                         fs::remove_all(r / "dir/b9");
                         fs::remove(r / "dir/b10/f3.txt");
                         r.write("dir/b10/f3.txt/inner.txt", "i\n");
                         fs::remove_all(r / "dir/b11");
                         r.write("dir/b11", "now a file\n");
                     }});
    for (const auto &c : table) {
        if (std::string_view(c.name) == "no cached tree")
            continue; // an entry added by a command of its own: a thousand commands, and no walk of note
        TempRepo repo(false);
        ASSERT_EQ(
            std::system(("cp -a '" + source.root().string() + "/.' '" + repo.root().string() + "'").c_str()), 0);
        repo.git({"update-index", "-q", "--refresh"});
        c.edit(repo);
        auto opened = repo.open();
        auto index = git::whole_index(*opened);
        ASSERT_TRUE(index && *index) << c.name;
        git_status_options options;
        git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
        options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
        options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                        GIT_STATUS_OPT_INCLUDE_IGNORED;
        auto listing = [](const std::vector<git::StatusItem> &items) {
            std::string out;
            for (const auto &item : items)
                out += item.path + " " + std::to_string(item.status) + "\n";
            return out;
        };
        // Handed the index as libgit2's road hands it, where libgit2 cannot read it itself.
        auto other = repo.open();
        ASSERT_TRUE(git::readable_index(*opened, **index)) << c.name;
        ASSERT_TRUE(git::readable_index(*other, **index)) << c.name;
        std::size_t hashed_whole = 0, hashed_pieces = 0;
        auto whole = git::walked_status(*other, options, nullptr, hashed_whole);
        ASSERT_TRUE(whole) << c.name << ": " << whole.error();
        auto before = git::pieces_walked_by_libgit2();
        auto pieces = git::walked_status(*opened, options, &**index, hashed_pieces);
        ASSERT_TRUE(pieces) << c.name << ": " << pieces.error();
        EXPECT_EQ(listing(*pieces), listing(*whole)) << c.name;
        EXPECT_EQ(hashed_pieces, hashed_whole) << c.name;
        {
            // The repositories the pieces opened are gone; the index is the repository's own again.
            git_index *raw = nullptr;
            ASSERT_EQ(git_repository_index(&raw, opened.get()), 0);
            git::Index own(raw);
            EXPECT_EQ(git_index_owner(own.get()), opened.get()) << c.name;
        }
        bool split = git::pieces_walked_by_libgit2() > before;
        bool unsplittable = std::string_view(c.name).starts_with("a name no path list") ||
                            std::string_view(c.name) == "core.ignorecase";
        EXPECT_EQ(split, !unsplittable) << c.name;
        if (c.libgit2_matches_git) {
            EXPECT_EQ(text(fallback_flags(repo)), text(git_flags(repo))) << c.name;
        }
    }
}

// However the tree is shaped, the pieces hold every path of the index and every name on disk
// once, and never more paths than libgit2 can match cheaply: a folder of too many names, or of a
// name libgit2 would read as a pattern, is a path of its own rather than split.
TEST(StatusEngine, PiecesHoldEveryPathOnceAndStayFew) {
    struct Tree {
        const char *name;
        std::vector<std::string> tracked;   // files in the index, written to disk too
        std::vector<std::string> untracked; // on disk only
        std::vector<std::string> whole;     // folders expected as paths of their own
    };
    auto many = [](std::string folder, int count) {
        std::vector<std::string> out;
        for (int k = 0; k < count; ++k)
            out.push_back(folder + std::to_string(k));
        return out;
    };
    auto joined = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Tree> trees = {
        {"a folder of more names than the pieces may hold",
         joined(many("flat/f", 2500), many("small/s", 40)), many("small/u", 3), {"flat"}},
        {"a chain of folders, the files at its end", many("a/b/c/d/e/f", 1200), {"a/b/c/new.txt"}, {}},
        {"a pattern character in a heavy folder", joined(many("x/f", 1100), {"x/st*r", "y/y1"}), {}, {"x"}},
        {"untracked folders beside tracked ones",
         joined(many("t/a/f", 600), many("t/b/f", 600)), {"t/c/deep/n.txt", "t/a/new", "top.txt"}, {}},
    };
    for (const auto &tree : trees) {
        TempDir root;
        std::vector<std::string> tracked = tree.tracked;
        std::sort(tracked.begin(), tracked.end());
        auto storage = std::make_shared<std::vector<std::string>>(tracked);
        git::IndexData index;
        for (const auto &path : *storage) {
            root.write(path, "x");
            git::IndexEntry entry;
            entry.path = path;
            index.entries.push_back(entry);
        }
        for (const auto &path : tree.untracked)
            root.write(path, "u");
        auto pieces = git::status_pieces(root.path().string() + "/", index, 16);
        ASSERT_GE(pieces.size(), 2u) << tree.name;
        std::vector<std::string> paths;
        for (const auto &piece : pieces)
            paths.insert(paths.end(), piece.begin(), piece.end());
        EXPECT_LE(paths.size(), 2048u) << tree.name;
        for (const auto &folder : tree.whole)
            EXPECT_NE(std::find(paths.begin(), paths.end(), folder), paths.end()) << tree.name << ": " << folder;
        // Every file, in the index or on disk, lies in exactly one path of one piece.
        for (const auto &entry : fs::recursive_directory_iterator(root.path())) {
            if (!entry.is_regular_file())
                continue;
            std::string file = fs::relative(entry.path(), root.path()).string();
            int holders = 0;
            for (const auto &path : paths)
                holders += file == path || file.starts_with(path + "/");
            EXPECT_EQ(holders, 1) << tree.name << ": " << file;
        }
    }
}

TEST(StatusEngine, UnbornHeadAndEmptyIndex) {
    TempRepo repo;
    repo.write("a.txt", "a");
    repo.write("dir/b.txt", "b");
    EXPECT_EQ(text(engine_flags(repo)), text(git_flags(repo)));
    repo.git({"add", "dir/b.txt"});
    repo.write("dir/b.txt", "b2");
    EXPECT_EQ(text(engine_flags(repo)), text(git_flags(repo)));
}

TEST(StatusEngine, NeverWritesTheIndexNorTakesItsLock) {
    TempRepo repo;
    base(repo);
    touch(repo, "a.txt", 5); // stat-dirty: git itself would refresh and rewrite the index
    repo.write("b.txt", "changed\n");
    repo.write(".git/index.lock", "held by another process");
    std::string before = repo.read(".git/index");
    auto view = git::status(repo.root());
    ASSERT_TRUE(view && *view) << (view ? "" : view.error());
    ASSERT_EQ((*view)->files.size(), 1u);
    EXPECT_EQ((*view)->files[0].path, "b.txt");
    EXPECT_EQ(repo.read(".git/index.lock"), "held by another process");
    EXPECT_EQ(repo.read(".git/index"), before);
}

// Each form the engine does not model leaves the status to libgit2, which still answers.
TEST(StatusEngine, UnmodelledRepositoriesGoToLibgit2) {
    struct Trigger {
        const char *name;
        std::function<void(TempRepo &)> setup;
        bool libgit2_refuses = false; // libgit2 cannot read such an index: its error answers
    };
    std::vector<Trigger> triggers = {
        {"file system monitor",
         [](TempRepo &r) {
             r.git({"config", "core.fsmonitor", "true"});
         }},
        {"unknown required index extension",
         [](TempRepo &r) {
             std::string bytes = r.read(".git/index");
             bytes.resize(bytes.size() - 20);
             bytes += std::string("zext\0\0\0\0", 8);
             r.write(".git/index", bytes + std::string(20, '\0'));
         },
         true},
    };
    for (const auto &t : triggers) {
        TempRepo repo;
        base(repo);
        t.setup(repo);
        repo.write("b.txt", "changed\n");
        repo.write("new.txt", "n\n");
        auto opened = repo.open();
        auto native = git::native_status(*opened);
        ASSERT_TRUE(native) << t.name << ": " << native.error();
        EXPECT_FALSE(native->has_value()) << t.name;
        auto items = git::status_items(*opened);
        if (t.libgit2_refuses) {
            EXPECT_FALSE(items) << t.name;
            continue;
        }
        ASSERT_TRUE(items) << t.name << ": " << items.error();
        FlagMap flags = flags_of(*items);
        EXPECT_EQ(flags["b.txt"], Flags(false, true)) << t.name << "\n" << text(flags);
        EXPECT_EQ(flags["new.txt"], Flags(false, true)) << t.name << "\n" << text(flags);
    }
}

// A copy made with `cp -a` keeps the files' times but not their inodes or change times, so no
// entry's stat data matches its file. On libgit2's road each file is hashed once, by us where no
// filter applies and by libgit2 where one may: later calls hand libgit2 the files found clean with
// the stat data they were found clean with, until one changes.
TEST(StatusEngine, Libgit2RoadHashesACopyOnce) {
    for (bool filtered : {false, true}) {
        TempRepo source;
        base(source);
        if (filtered)
            source.commit("attributes", {{".gitattributes", "* text=auto\n"}});
        source.git({"config", "core.fsmonitor", "true"}); // a form the engine leaves to libgit2
        TempRepo copy(false);
        ASSERT_EQ(
            std::system(("cp -a '" + source.root().string() + "/.' '" + copy.root().string() + "'").c_str()),
            0);
        // A verdict is kept only on a file whose times are older than the clock when it was read:
        // the clock is let pass the copy's change times.
        auto wait_past_change_times = [&] {
            timespec newest{};
            for (const auto &entry : fs::recursive_directory_iterator(copy.root())) {
                struct stat st {};
                ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
                if (std::tie(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) > std::tie(newest.tv_sec, newest.tv_nsec))
                    newest = st.st_ctim;
            }
            for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                                 std::tie(now.tv_sec, now.tv_nsec) <= std::tie(newest.tv_sec, newest.tv_nsec);)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        wait_past_change_times();
        auto opened = copy.open();
        auto native = git::native_status(*opened);
        ASSERT_TRUE(native && !native->has_value());
        std::size_t tracked = 0;
        for (char c : copy.git({"ls-files", "-z"}))
            tracked += c == '\0';

        auto answer = [&] {
            auto items = git::status_items(*opened);
            EXPECT_TRUE(items) << items.error();
            return items ? text(flags_of(*items)) : "";
        };
        EXPECT_EQ(answer(), text(git_flags(copy))) << filtered;
        auto before = git::refreshed_for_libgit2();
        EXPECT_EQ(answer(), text(git_flags(copy))) << filtered;
        EXPECT_EQ(git::refreshed_for_libgit2() - before, tracked) << filtered;
        // What libgit2 was handed is not left for the writers that follow.
        git_index *raw = nullptr;
        ASSERT_EQ(git_repository_index(&raw, opened.get()), 0);
        git::Index index(raw);
        EXPECT_NE(git_index_path(index.get()), nullptr);

        // A file changed in place, its size and modification time kept: handed over with the stat
        // data of its verdict, it is hashed by libgit2, listed, and its verdict forgotten.
        auto mtime = fs::last_write_time(copy / "a.txt");
        copy.write("a.txt", "ALPHA\n");
        fs::last_write_time(copy / "a.txt", mtime);
        EXPECT_EQ(answer(), "a.txt -W\n") << filtered;
        before = git::refreshed_for_libgit2();
        EXPECT_EQ(answer(), "a.txt -W\n") << filtered;
        EXPECT_EQ(git::refreshed_for_libgit2() - before, tracked - 1) << filtered;
        copy.write("a.txt", "alpha\n"); // as it was, without git rewriting the index
        fs::last_write_time(copy / "a.txt", mtime);

        // Verdicts that no longer hold though the content does: a file touched, and the whole copy
        // made again in the same place. libgit2 hashes such a file once, or none where a sample
        // of the verdicts shows them replaced; the next call stats every file and replaces the
        // verdicts; after that libgit2 hashes nothing.
        const std::function<void()> replacements[] = {
            [&] { touch(copy, "dir/c.txt", -5); },
            [&] {
                ASSERT_EQ(std::system(("rm -rf '" + copy.root().string() + "/.git' && cp -a '" +
                                       source.root().string() + "/.' '" + copy.root().string() + "'")
                                          .c_str()),
                          0);
            },
        };
        for (const auto &replace : replacements) {
            replace();
            wait_past_change_times();
            auto hashed = git::hashed_by_libgit2();
            EXPECT_EQ(answer(), text(git_flags(copy))) << filtered;
            if (!filtered) // where filters may apply, a file without a verdict is libgit2's to hash
                EXPECT_LE(git::hashed_by_libgit2() - hashed, 1u);
            EXPECT_EQ(answer(), text(git_flags(copy))) << filtered;
            hashed = git::hashed_by_libgit2();
            EXPECT_EQ(answer(), text(git_flags(copy))) << filtered;
            EXPECT_EQ(git::hashed_by_libgit2() - hashed, 0u) << filtered;
        }
    }
}

// Stamps centuries from the clock either way (file systems keep what they are given, archives carry
// such stamps) are told apart from it without a count that overflows, and files so stamped, as far
// as the file system keeps them, are listed as git lists them, on the engine's road and libgit2's.
TEST(StatusEngine, StampsCenturiesFromTheClock) {
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    constexpr std::time_t CENTURIES = 400LL * 365 * 86'400;
    struct Case {
        const char *name;
        timespec stamp;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"four centuries before", {now.tv_sec - CENTURIES, 0}, true},
        {"four centuries after", {now.tv_sec + CENTURIES, 0}, false},
        {"the earliest stamp", {std::numeric_limits<std::time_t>::min(), 999'999'999}, true},
        {"the latest stamp", {std::numeric_limits<std::time_t>::max(), 0}, false},
    };
    for (const auto &c : cases) {
        struct stat st {};
        st.st_mtim = st.st_ctim = c.stamp;
        EXPECT_EQ(git::lasting(st, now), c.kept) << c.name;
    }

    for (bool libgit2 : {false, true}) {
        SCOPED_TRACE(libgit2 ? "libgit2's road" : "the engine");
        TempRepo repo;
        repo.commit("base", {{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}});
        if (libgit2)
            repo.git({"config", "core.fsmonitor", "true"});
        repo.write("b.txt", "BRAVO\n");
        for (const auto &[name, seconds] :
             {std::pair{"a.txt", now.tv_sec + CENTURIES}, {"b.txt", now.tv_sec - CENTURIES}}) {
            timespec times[2] = {{seconds, 0}, {seconds, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (repo / name).c_str(), times, 0), 0);
        }
        for (int call = 0; call < 2; ++call) {
            auto view = git::status(repo.root());
            ASSERT_TRUE(view && *view) << (view ? "no repository" : view.error());
            EXPECT_EQ(text(flags_of(**view)), text(git_flags(repo)));
            EXPECT_EQ(text(flags_of(**view)), "b.txt -W\n");
        }
    }
}

// core.checkStat=minimal: git compares a file with its entry by the whole-second modification time
// and the size alone, and still hashes an entry that its racy rule (in whole seconds) doubts. The
// plain road and the engine serve the setting and answer as git does.
TEST(StatusEngine, MinimalStatChecksAnswerAsGit) {
    const std::time_t now = std::time(nullptr);
    const std::time_t long_ago = now - 100;
    auto stamp = [](const TempRepo &r, std::time_t seconds, long nanoseconds) {
        timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (r / "a.txt").c_str(), times, 0), 0);
    };
    struct Row {
        const char *name;
        std::function<void(TempRepo &)> change;
        const char *expected;
        bool owner = false; // changes a file's owner, which only the superuser may
        bool racy = false;  // recorded with a time the index's own does not precede
    };
    const Row rows[] = {
        {"the sub-second part of the times", [&](TempRepo &r) { stamp(r, long_ago, 900'000'000); }, ""},
        // Content of the same size rewritten unseen: git trusts the fields it still compares.
        {"another inode, same size and times",
         [&](TempRepo &r) {
             r.write("a.copy", "ALPHA\n");
             fs::rename(r / "a.copy", r / "a.txt");
             stamp(r, long_ago, 500'000'000);
         },
         ""},
        {"another owner, same size and times",
         [&](TempRepo &r) {
             r.write("a.txt", "ALPHA\n");
             ASSERT_EQ(::lchown((r / "a.txt").c_str(), 4321, 4321), 0);
             stamp(r, long_ago, 500'000'000);
         },
         "", true},
        {"a same-size rewrite in the same second, after the index",
         [&](TempRepo &r) {
             r.write("a.txt", "ALPHA\n");
             stamp(r, long_ago, 700'000'000);
         },
         ""},
        {"a same-size rewrite within the index's second",
         [&](TempRepo &r) {
             r.write("a.txt", "ALPHA\n");
             stamp(r, now + 100, 500'000'000);
         },
         "a.txt -W\n", false, true},
        {"a size change",
         [&](TempRepo &r) {
             r.write("a.txt", "alpha!\n");
             stamp(r, long_ago, 500'000'000);
         },
         "a.txt -W\n"},
        {"a whole-second change, same content", [&](TempRepo &r) { stamp(r, long_ago + 5, 500'000'000); }, ""},
        {"a whole-second change, same size, other content",
         [&](TempRepo &r) {
             r.write("a.txt", "ALPHA\n");
             stamp(r, long_ago + 5, 500'000'000);
         },
         "a.txt -W\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.owner && ::geteuid() != 0)
            continue;
        TempRepo repo;
        repo.commit("base", {{"a.txt", "alpha\n"}});
        repo.git({"config", "core.checkStat", "minimal"});
        stamp(repo, row.racy ? now + 100 : long_ago, 500'000'000);
        repo.git({"add", "a.txt"});
        row.change(repo);
        // git asked on a copy, which keeps the times, owner and index but not the inodes: what
        // git leaves out under the setting, so it answers there as it would here.
        TempRepo copy(false);
        ASSERT_EQ(
            std::system(("cp -a '" + repo.root().string() + "/.' '" + copy.root().string() + "'").c_str()), 0);
        EXPECT_EQ(text(git_flags(copy)), row.expected);
        EXPECT_EQ(text(engine_flags(repo)), row.expected);
    }
}

TEST(StatusEngine, SkipWorktreeEntryAbsentOnDiskIsNotDeletedInTheFallbackEither) {
    TempRepo repo;
    base(repo);
    repo.git({"update-index", "--skip-worktree", "b.txt"});
    fs::remove(repo / "b.txt");
    EXPECT_EQ(text(fallback_flags(repo)), "");
    EXPECT_EQ(text(git_flags(repo)), "");
}

TEST(StatusEngine, IndexReaderKeepsEntriesFlagsAndCachedTree) {
    TempRepo repo;
    base(repo);
    repo.write("later.txt", "l");
    repo.git({"add", "-N", "later.txt"});
    repo.git({"update-index", "--skip-worktree", "b.txt"});
    repo.git({"update-index", "--assume-unchanged", "a.txt"});
    std::string head_tree = repo.git({"rev-parse", "HEAD:dir"});
    head_tree.pop_back();
    for (std::string version : {"3", "4"}) {
        repo.git({"update-index", "--index-version", version});
        auto index = git::read_index(repo / ".git/index");
        ASSERT_TRUE(index) << version;
        EXPECT_EQ(index->version, std::stoul(version));
        std::map<std::string, const git::IndexEntry *> by_path;
        for (const auto &entry : index->entries)
            by_path[std::string(entry.path)] = &entry;
        ASSERT_EQ(by_path.size(), 9u) << version;
        EXPECT_TRUE(by_path["later.txt"]->intent_to_add());
        EXPECT_TRUE(by_path["b.txt"]->skip_worktree());
        EXPECT_TRUE(by_path["a.txt"]->assume_valid());
        EXPECT_EQ(by_path["run.sh"]->mode, 0100755u);
        EXPECT_EQ(by_path["link"]->mode, 0120000u);
        EXPECT_EQ(by_path["dir/sub/d.txt"]->size, 6u);
        // The root is invalid (an intent-to-add entry); "dir" is still valid and names HEAD's tree.
        ASSERT_TRUE(index->tree) << version;
        EXPECT_FALSE(index->tree->valid());
        const git::CacheTree *dir = index->tree->child("dir");
        ASSERT_TRUE(dir) << version;
        EXPECT_TRUE(dir->valid());
        EXPECT_EQ(dir->entries, 2);
        git_oid id;
        std::memcpy(id.id, dir->id.data(), 20);
        EXPECT_EQ(git::oid_text(id), head_tree);
        // One path's read steps over the others by their lengths: it finds the same entry.
        for (const auto &[path, whole] : by_path) {
            auto one = git::read_index(repo / ".git/index", path);
            ASSERT_TRUE(one) << version << " " << path;
            ASSERT_EQ(one->entries.size(), 1u) << version << " " << path;
            const auto &entry = one->entries.front();
            EXPECT_EQ(entry.path, whole->path);
            EXPECT_EQ(entry.id, whole->id);
            EXPECT_EQ(std::tie(entry.mode, entry.size, entry.flags, entry.extended, entry.mtime_s, entry.ino),
                      std::tie(whole->mode, whole->size, whole->flags, whole->extended, whole->mtime_s, whole->ino))
                << version << " " << path;
            EXPECT_EQ(one->has_attributes, index->has_attributes);
        }
        EXPECT_TRUE(git::read_index(repo / ".git/index", "missing.txt")->entries.empty());
    }
    std::string bytes = repo.read(".git/index");
    for (size_t cut : {size_t(0), size_t(11), bytes.size() / 2, bytes.size() - 21})
        EXPECT_FALSE(git::parse_index(std::string_view(bytes).substr(0, cut))) << cut;
}

// The length field, not the first NUL, says where an entry's name ends, as git reads it, in the
// whole read and the read of one path alike (the one-path read stepped by the length, the whole
// read past the first NUL, which misread every later entry). The file is named by the bytes before
// the NUL; a version 4 name after it is compressed against all the stored bytes.
TEST(StatusEngine, NameLengthDecidesWhereAnEntryEndsAsInGit) {
    for (std::uint32_t version : {2u, 3u, 4u}) {
        TempRepo repo;
        repo.commit("base", {{"a", "a\n"}, {"k", "k\n"}, {"kx/q", "q\n"}, {"z", "z\n"}});
        if (version > 2)
            repo.git({"update-index", "--skip-worktree", "a"}); // extended flags
        auto index = git::read_index(repo / ".git/index");
        ASSERT_TRUE(index);
        repo.write(".git/index", index_file(index->entries, version, "k", std::string_view("k\0x", 3)));
        repo.write("k", "k edited\n");
        repo.write("kx/q", "q edited\n");
        // git reads the entry as the file "k" (" M k"), and commits it so (its write-tree names it
        // "k"). Its lookup of untracked names counts the declared length, so it lists the edited file
        // as untracked too ("?? k"), and so does its comparison with HEAD's names where renames are
        // not detected (a deletion of "k" and an addition printed "k"): with git's default rename
        // detection, that pair is one unchanged file.
        FlagMap expected = git_flags(repo, true);
        EXPECT_EQ(text(expected), "k -W\nkx/q -W\n") << version;
        EXPECT_EQ(text(engine_flags(repo)), text(expected)) << version;
        if (version < 4) // libgit2 reads a version 4 name only up to its first NUL
            EXPECT_EQ(text(fallback_flags(repo)), text(expected)) << version << " (libgit2)";
        auto view = git::status(repo.root());
        ASSERT_TRUE(view && *view) << version;
        FlagMap shown;
        for (const auto &entry : (*view)->files)
            shown[entry.path] = {entry.staged, entry.working};
        EXPECT_EQ(text(shown), text(expected)) << version << " (view)";

        auto crafted = git::read_index(repo / ".git/index");
        ASSERT_TRUE(crafted) << version;
        std::vector<std::string> paths;
        for (const auto &entry : crafted->entries) {
            paths.emplace_back(entry.path);
            auto one = git::read_index(repo / ".git/index", entry.path);
            ASSERT_TRUE(one && one->entries.size() == 1) << version << " " << entry.path;
            EXPECT_EQ(one->entries[0].id, entry.id) << version << " " << entry.path;
            EXPECT_EQ(one->entries[0].extended, entry.extended) << version << " " << entry.path;
        }
        EXPECT_EQ(paths, (std::vector<std::string>{"a", "k", "kx/q", "z"})) << version;
    }
}

// Names git cannot read, or reads past their end, are refused by both reads.
TEST(StatusEngine, IndexReaderRefusesNamesThatOverrunTheirLength) {
    TempRepo repo;
    repo.commit("base", {{"a", "a\n"}, {"k", "k\n"}, {"kx/q", "q\n"}, {"z", "z\n"}});
    auto index = git::read_index(repo / ".git/index");
    ASSERT_TRUE(index);
    struct Case {
        const char *name;
        std::uint32_t version;
        std::string_view path, stored;
        std::optional<std::size_t> length;
    };
    const Case cases[] = {
        {"no NUL after the length", 2, "k", "kx", 1},
        {"no NUL after the length (v4)", 4, "kx/q", "kx/q", 3},
        {"a length shorter than the name kept from the one before (v4)", 4, "kx/q", "kx/q", 0},
        {"a length running past the end", 3, "z", "z", 200},
        {"a name empty before a NUL inside its length", 2, "k", std::string_view("\0x", 2), std::nullopt},
    };
    for (const auto &c : cases) {
        std::string bytes = index_file(index->entries, c.version, c.path, c.stored, c.length);
        EXPECT_FALSE(git::parse_index(bytes)) << c.name;
        for (std::string_view path : {"a", "k", "z", "absent"})
            EXPECT_FALSE(git::parse_index(bytes, path)) << c.name << " " << path;
    }
    // A long name's length field says 0xFFF: it runs to its NUL, in both reads.
    std::string long_name(5000, 'l');
    std::string bytes = index_file(index->entries, 2, "z", long_name);
    auto whole = git::parse_index(bytes);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->entries.back().path, long_name);
    auto one = git::parse_index(bytes, long_name);
    ASSERT_TRUE(one && one->entries.size() == 1);
    EXPECT_EQ(one->entries[0].id, whole->entries.back().id);
}

// An empty view has no data: the reader copies nothing from it (the sanitized build reports a copy
// from its null pointer), and refuses it, alone or as the shared index a split index names.
TEST(StatusEngine, IndexReaderRefusesEmptyBytes) {
    EXPECT_FALSE(git::parse_index(std::string_view()));
    EXPECT_FALSE(git::parse_index(std::string_view(), "a"));
    TempRepo repo;
    repo.commit("base", {{"a", "a\n"}, {"d/x", "x\n"}});
    repo.git({"update-index", "--split-index"});
    repo.write("b", "b\n");
    repo.git({"add", "b"});
    std::string split = repo.read(".git/index");
    auto no_shared = [](const git::ObjectId &) { return git::parse_index(std::string_view()); };
    EXPECT_FALSE(git::parse_index(split, std::nullopt, no_shared));
    EXPECT_FALSE(git::parse_index(split, "d/x", no_shared));
    auto read = git::read_index(repo / ".git/index");
    ASSERT_TRUE(read && read->split);
    EXPECT_EQ(read->entries.size(), 3u);
}

// Random trees, edits, ignore files and staging, each compared with git.
TEST(StatusEngine, RandomRepositoriesAgreeWithGit) {
    const std::vector<std::string> names = {"a", "b", "c.txt", "d.log", "e.tmp", "F", "g h"};
    const std::vector<std::string> ignore_lines = {"*.log",  "!keep.log", "*.tmp", "b/",
                                                   "/c.txt", "a/**/F",    "!F"};
    // Each repository goes through several rounds of edits, compared after each: starting git
    // processes is what costs here.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        auto random_path = [&] {
            std::string path;
            for (size_t depth = pick(3); depth > 0; --depth)
                path += names[pick(names.size())] + "/";
            return path + names[pick(names.size())] + (pick(2) ? ".f" : "");
        };
        TempRepo repo;
        auto write = [&](const std::string &path, const std::string &content) {
            std::error_code ec;
            fs::create_directories((repo / path).parent_path(), ec);
            if (ec)
                return; // a file stands where a folder would go
            std::ofstream(repo / path, std::ios::binary) << content;
        };
        for (int i = 0; i < 12; ++i)
            write(random_path(), "content " + std::to_string(pick(3)) + "\n");
        if (pick(2))
            write(".gitignore", ignore_lines[pick(ignore_lines.size())] + "\n" +
                                    ignore_lines[pick(ignore_lines.size())] + "\n");
        repo.git({"add", "-A"});
        repo.git({"commit", "-q", "--allow-empty", "-m", "seed"});

        std::vector<std::string> tracked;
        std::string listing = repo.git({"ls-files", "-z"});
        for (size_t at = 0; at < listing.size();) {
            size_t end = listing.find('\0', at);
            tracked.push_back(listing.substr(at, end - at));
            at = end + 1;
        }
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 4; ++i) {
                std::error_code ec;
                const std::string *file = tracked.empty() ? nullptr : &tracked[pick(tracked.size())];
                switch (pick(7)) {
                case 0:
                    if (file)
                        write(*file, "content 9\n");
                    break; // same size
                case 1:
                    if (file)
                        write(*file, "longer content\n");
                    break;
                case 2:
                    if (file)
                        fs::remove(repo / *file, ec);
                    break;
                case 3:
                    if (file)
                        touch(repo, *file, 3);
                    break;
                case 4:
                    if (file)
                        chmod_x(repo, *file, true);
                    break;
                case 5:
                    write(random_path(), "untracked\n");
                    break;
                default:
                    write(names[pick(names.size())] + "/.gitignore",
                          ignore_lines[pick(ignore_lines.size())] + "\n");
                    break;
                }
            }
            if (!tracked.empty() && pick(3) == 0) {
                const std::string &file = tracked[pick(tracked.size())];
                write(file, "staged " + std::to_string(seed) + "\n");
                repo.git({"add", "-f", "--", file});
            }
            FlagMap expected = git_flags(repo);
            ASSERT_EQ(text(engine_flags(repo)), text(expected)) << "seed " << seed << " round " << round;
            ASSERT_EQ(text(fallback_flags(repo)), text(expected))
                << "seed " << seed << " round " << round << " (libgit2)";
        }
    }
}
