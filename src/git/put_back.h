#pragma once
// What stood at each working file a branch switch may write, looked at before it writes any, and
// the way back to it. A switch's undo is the most dangerous of writers, for it forces: it writes
// only paths the switch itself changed, each back to what stood there, through the project folder
// held open, never through a link. Private to the git module.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/impl.h"

namespace git {

class PutBack {
public:
    PutBack() = default;

    // Looks at each path that the switch from `from` (null: an unborn branch) to `to` changes and
    // writes (`written` takes it), as git's switch looks before it changes anything, and refuses as
    // libgit2 words a checkout's refusal where git's would refuse: a path whose index entry is
    // neither side's; a working file that differs from an entry the switch replaces; an untracked
    // file where the target puts one. It refuses too where libgit2 would go on and git would not (a
    // working edit equal to the target). It refuses, naming `git switch <branch>`, where a file it
    // would write or put back has a working-tree-encoding, which libgit2 does not apply. An ignored
    // file the target replaces is kept here, as its bytes are in no commit.
    static Result<PutBack> survey(git_repository &repository, git_index &index, git_tree *from, git_tree &to,
                                  const std::function<bool(std::string_view)> &written,
                                  const std::string &branch);

    // Puts back, beneath the project folder, what stood at each path in `touched` (those libgit2
    // reported written or removed) and, of `unfinished` (those it meant to write and did not report,
    // the one it stopped in among them), at each that no longer holds what stood there. A path that
    // already holds it is left alone. Answers the paths it could not put back.
    std::vector<std::string> restore(git_repository &repository, const std::vector<std::string> &touched,
                                     const std::vector<std::string> &unfinished) const;

private:
    // What stood at a path: nothing, a committed entry's file (the index's, clean), an ignored
    // file's bytes, or a folder (whose files have entries of their own).
    struct Before {
        enum Kind { Nothing, Entry, Bytes, Folder } kind = Nothing;
        git_oid id{};
        std::uint32_t mode = 0;
        std::string bytes;
    };
    std::map<std::string, Before> before_;
};

} // namespace git
