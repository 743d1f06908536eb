#pragma once
// History pages read from the objects by ourselves, in the order libgit2's topological and time
// walk gives, so the panel's pages never pay libgit2's set-up. Private to the git module.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/commands.h"
#include "git/index.h"

namespace git {

// A page of `page` rows after `offset` commits from `head`, with `more` set when one of the
// `wanted` commits read lies beyond the page. None whenever this reader declines (a layout it does
// not cover, a head that is no full commit id, any object it cannot read or parse): libgit2 then
// answers, with its own errors.
std::optional<HistoryPage> history_from_objects(const std::filesystem::path &root, std::string_view head,
                                                std::uint64_t offset, std::size_t page, std::size_t wanted);

// How the walk has commits read ahead of it (prefetch.h); the page is the same whatever it is.
struct ReadAhead {
    unsigned helpers = 0;  // threads reading ahead
    std::size_t after = 0; // commits the walk reads alone before they start: a short walk starts none
    bool first = false;    // every commit is read ahead on the calling thread before the walk starts
    bool governed = true;  // helpers leave a busy machine, and a walk they do not keep ahead of
};
// The machine's: a helper on each core the process may run on that nothing else wants now, after
// the first 128 commits.
ReadAhead machine_read_ahead();
std::optional<HistoryPage> history_from_objects(const std::filesystem::path &root, std::string_view head,
                                                std::uint64_t offset, std::size_t page, std::size_t wanted,
                                                const ReadAhead &ahead);

// The row of one commit object's text (id aside), read as libgit2 reads it; none when libgit2 would
// refuse the text.
std::optional<History> history_row_of(std::string_view commit_text);

// What a walk needs of a commit object's text, read as libgit2 reads it (`message` lies in the
// text); none when libgit2 would refuse the text.
struct CommitFacts {
    ObjectId tree;
    std::vector<ObjectId> parents;
    std::int64_t time = 0; // the committer's
    std::string_view message;
};
std::optional<CommitFacts> commit_facts(std::string_view commit_text);
// libgit2's summary of a message: its first paragraph on one line.
std::string commit_summary(std::string_view message);

// The same page through libgit2, the reference the reader above must agree with.
Result<HistoryPage> history_through_libgit2(git_repository &repo, std::string_view head, std::uint64_t offset,
                                            std::size_t page, std::size_t wanted);

} // namespace git
