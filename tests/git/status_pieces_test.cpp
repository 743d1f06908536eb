// libgit2's road walks a large working tree in pieces at once, each on a thread of its own, with a
// repository and an index of its own: no libgit2 object is used by two threads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "git/impl.h"
#include "git/status_oracle.h"
#include "git/status_pieces.h"
#include "support/temp_repo.h"

using namespace status_oracle;
namespace fs = std::filesystem;

// Gitlinks among the entries send libgit2's submodule code to work on the repository that owns the
// index it is given, from every piece at once: a nested repository added without ".gitmodules" (as
// `git add` makes one, with a warning) and a submodule ".gitmodules" names, each with changes of its
// own. In every setting that sends a repository to libgit2's road, call after call answers as git
// does, and the process lives.
TEST(StatusPieces, GitlinksInEverySettingOfLibgit2sRoad) {
    TempRepo source;
    for (int folder = 0; folder < 24; ++folder)
        for (int file = 0; file < 100; ++file)
            source.write("d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt",
                         std::to_string(folder * 100 + file) + "\n");
    for (const char *nested : {"d5/emb", "d17/sub"}) {
        source.write(std::string(nested) + "/e.txt", "e\n");
        source.git({"-C", nested, "init", "-q", "-b", "main"});
        source.git({"-C", nested, "add", "-A"});
        source.git({"-C", nested, "commit", "-q", "-m", "nested"});
    }
    source.write(".gitmodules", "[submodule \"sub\"]\n\tpath = d17/sub\n\turl = ./d17/sub\n");
    source.git({"add", "-A"});
    source.commit("base");
    source.write("d1/f1.txt", "changed\n");
    source.write("d2/new.txt", "new\n");
    source.write("d5/emb/e.txt", "changed inside\n");
    source.write("d17/sub/untracked.txt", "u\n");
    FlagMap expected = git_flags(source);
    ASSERT_EQ(expected.count("d5/emb"), 1u) << text(expected);

    const std::vector<std::pair<const char *, const char *>> settings = {
        {"core.fsmonitor", "true"},
    };
    for (const auto &[key, value] : settings) {
        SCOPED_TRACE(key);
        TempRepo repo(false);
        ASSERT_EQ(
            std::system(("cp -a '" + source.root().string() + "/.' '" + repo.root().string() + "'").c_str()),
            0);
        repo.git({"update-index", "-q", "--refresh"});
        repo.git({"config", key, value});
        auto before = git::pieces_walked_by_libgit2();
        for (int call = 0; call < 12; ++call) {
            auto opened = repo.open();
            auto items = git::status_items(*opened);
            ASSERT_TRUE(items) << items.error();
            EXPECT_EQ(text(flags_of(*items)), text(expected)) << "call " << call;
        }
        EXPECT_GT(git::pieces_walked_by_libgit2(), before) << "the tree was not split";
    }
}
