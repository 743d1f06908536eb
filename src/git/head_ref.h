#pragma once
// HEAD and the branches as their files say, read and written beneath the git folders a request
// opened once (GitFolder), never through the repository's path: libgit2 reaches HEAD, the references
// and their logs by path, and a project folder exchanged with another repository, or a ".git"
// swapped for a link, meanwhile would carry its reads and writes there. HEAD is moved as git moves
// it: under git's lock on it ("HEAD.lock"), its log line appended, the lock renamed over HEAD.
// Private to the git module.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

#include "git/git_folder.h"
#include "support/result.h"

namespace git {

// Where HEAD points: a reference's full name ("refs/heads/main"), or, detached, a commit.
struct HeadTarget {
    std::string reference; // empty where HEAD is detached
    git_oid commit{};      // detached: the commit HEAD names

    bool detached() const { return reference.empty(); }
    // As a switch's journal names it: the reference, or the commit's id.
    std::string text() const;
};

// The text of HEAD's file: "ref: " and a valid reference name, or a commit's id in lowercase
// hexadecimal, either with trailing white space; none for anything else.
std::optional<HeadTarget> head_from_text(std::string_view text);
// The text of a loose reference's file: the commit it names, or the reference it names in turn.
struct ReferenceText {
    std::optional<git_oid> commit;
    std::string reference; // where it names another
};
std::optional<ReferenceText> reference_from_text(std::string_view text);
// The commit that the packed-refs text `text` gives the reference `name`; none where no line does.
std::optional<git_oid> packed_reference(std::string_view text, std::string_view name);

// HEAD as the file "HEAD" of the opened git folder holds it. A missing or unreadable file, a link,
// or text of neither form answers an error naming the file.
Result<HeadTarget> read_head(const GitFolder &folder);

// The commit the reference `name` ("refs/heads/main") names in the opened common git folder: its own
// file, else its line in "packed-refs"; none where neither names it (a branch without commits). A
// reference that names another ("ref: ...") is followed a few steps.
Result<std::optional<git_oid>> read_reference(const GitFolder &common, std::string_view name);

// The commit HEAD resolves to beneath the two folders; none on a branch without commits.
Result<std::optional<git_oid>> head_commit(const GitFolder &folder, const GitFolder &common);

// Points HEAD, held by `lock` (git's lock on "HEAD" in `folder`), at the reference `name`: HEAD's log
// line (from `from` to `to`, none being a branch without commits, and `message`) appended in the
// folder's "logs/HEAD" where git keeps one, then the lock renamed over HEAD. Nothing of HEAD changes
// where the line cannot be written; the system's text then.
Status point_head(git_repository &repository, const GitFolder &folder, GitLock &lock, std::string_view name,
                  const std::optional<git_oid> &from, const std::optional<git_oid> &to,
                  std::string_view message);

// After HEAD was pointed at the reference `name`: nothing where HEAD, read again beneath `folder`,
// names it; otherwise what it found, HEAD named.
Status head_names(const GitFolder &folder, std::string_view name);

} // namespace git
