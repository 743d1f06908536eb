#pragma once
// A history in every layout a reader of packs meets: branches and merges whose commit times go back
// and forth, commits stored whole and as deltas, in one pack, in two packs at once, in an
// incremental pack and loose, and an octopus merge.
#include <functional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_repo.h"

// Commit i writes `folder` + "f<i>.html"; with `shared`, every fourth commit of the main line
// writes `folder` + "a.html" instead (no merge meets it). `packed` runs once the first 40 commits
// are packed together, `finished` at the end.
inline void tangled_history(TempRepo &repo, const std::string &folder, bool shared,
                            const std::function<void()> &packed, const std::function<void()> &finished) {
    auto commits = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            auto when = std::to_string(1700000000 + (i % 3 ? i : -i) * 60) + " +0000";
            ScopedEnv author("GIT_AUTHOR_DATE", when.c_str());
            ScopedEnv committer("GIT_COMMITTER_DATE", when.c_str());
            if (i % 10 == 3)
                repo.git({"checkout", "-q", "-b", "side" + std::to_string(i), "HEAD~2"});
            if (i % 10 == 7) {
                repo.git({"checkout", "-q", "main"});
                repo.git({"merge", "-q", "--no-ff", "-m", "merge " + std::to_string(i),
                          "side" + std::to_string(i - 4)});
            }
            // Long, nearly equal messages make the packer store some commits as deltas.
            std::string message = "change " + std::to_string(i);
            if (i >= 30 && i < 40)
                message += "\n\n" + std::string(3000, 'y') + std::to_string(i);
            const bool side = i % 10 >= 3 && i % 10 < 7;
            const std::string file =
                folder + (shared && !side && i % 4 == 0 ? "a.html" : "f" + std::to_string(i) + ".html");
            repo.commit(message, {{file, std::to_string(i)}});
        }
    };
    commits(0, 40);
    repo.git({"repack", "-q", "-a", "-d", "-f", "--window=250", "--depth=50"});
    packed();
    commits(40, 60);
    repo.git({"repack", "-q", "-d"}); // the new objects in a pack of their own
    repo.git({"repack", "-q", "-a"}); // and every object once more in a third pack
    commits(60, 70);
    for (int branch = 0; branch < 3; ++branch) {
        repo.git({"checkout", "-q", "-b", "o" + std::to_string(branch), "HEAD~2"});
        repo.commit("side " + std::to_string(branch),
                    {{folder + "o" + std::to_string(branch) + ".html", "1"}});
    }
    repo.git({"checkout", "-q", "main"});
    repo.git({"merge", "-q", "--no-ff", "-m", "octopus", "o0", "o1", "o2"});
    finished();
}
