#pragma once
// The commits of HEAD's history that changed one path, read from the repository's objects by
// ourselves: the draft library's record history asks for a page of them on every visit, and
// libgit2's set-up and commit parsing cost more than the walk. Callers keep libgit2 for whatever
// this reader declines.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct git_repository;

namespace git {

struct PathChange {
    std::string commit;         // 40 lowercase hexadecimal digits
    std::string message;        // libgit2's summary of the commit message
    std::int64_t timestamp = 0; // the committer's time
};

struct PathHistory {
    std::vector<PathChange> changes; // at most `page` + 1: one beyond the page tells there are more
};

// Walks HEAD's history in libgit2's default order (newest commit time first, as the commits are
// met; no topological sort), at most `walk_limit` commits. A commit counts as a change of `path`
// when the path is in its tree and its first parent is missing, has no such path or a different
// object there; the first `skip` changes are passed over and the walk stops once `page` + 1 are
// held. None whenever this reader declines: a repository layout it does not cover, an unborn or
// unusual HEAD, a path that is not plain, any object it cannot read or parse.
std::optional<PathHistory> path_history_from_objects(const std::filesystem::path &root, std::string_view path,
                                                     std::uint64_t skip, std::size_t page,
                                                     std::uint64_t walk_limit);

// The same walk through libgit2 (its revision walk with no sorting asked for), the reference the
// reader above agrees with. None when the walk cannot start or a commit or its tree cannot be read.
std::optional<PathHistory> path_history_through_libgit2(git_repository &repository, const std::string &path,
                                                        std::uint64_t skip, std::size_t page,
                                                        std::uint64_t walk_limit);

} // namespace git
