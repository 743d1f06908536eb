#pragma once
// Which road answers a repository's status, and why. Three roads give the same list: the plain road
// reads the repository by ourselves, without libgit2 at all; the engine reads it through a
// repository libgit2 opened, where the plain road cannot open it; libgit2's own status list answers
// where the engine does not model the repository, its working tree walked whole or in pieces at
// once, and handed the files found clean before (verdicts) or not. The roads are tried here, in
// that order, and the conditions that settings and the index decide are here, each with its
// reason; a road that meets a form it does not model on its way (a folder it cannot list, a
// submodule) says why it stepped aside. The road taken is told with its reasons to the caller and
// to the debug log; each road's own code stays in its file. Private to the git module.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/impl.h"
#include "git/plain_repository.h"

namespace git {

class ConfigSource;
struct IndexData;

enum class Road { Plain, Engine, Libgit2 };

struct StatusRoad {
    Road road = Road::Plain;
    // Why the road before this one stepped aside; empty on the plain road.
    std::string reason;
    // libgit2's road: its working tree walked in pieces at once, or whole and why.
    bool pieces = false;
    std::string whole;
    // libgit2's road: handed the files found clean before, or not and why.
    bool verdicts = false;
    std::string no_verdicts;
};

// One line: the road, and why ("libgit2 (core.checkStat), in pieces, with verdicts").
std::string describe(const StatusRoad &road);

// ---- The conditions, each answering why a road does not serve, none where it does.

// The settings the engine does not model, looked at before the index is read. `linked`: a linked
// worktree, whose working tree git would take from "core.worktree" where libgit2 does not.
std::optional<std::string> engine_declines(const ConfigSource &config, bool linked);

// Whether libgit2 is handed verdicts: `compared` is the index it compares the working tree with, as
// our reader read it (none where it could not).
std::optional<std::string> verdicts_declined(const IndexData *compared, const ConfigSource &config);

// Whether libgit2 walks the working tree in pieces: `index` as our reader read it (none where it
// could not). Where it may, the pieces themselves may still not be found (status_pieces) or fail.
std::optional<std::string> walked_whole(const git_status_options &options, const IndexData *index,
                                        const char *workdir);

// ---- The roads in order

// The status items of the repository at `root` from the first road that answers, and which road
// that was; none when `root` has no ".git". The repository is the one the answer was read from:
// read by ourselves on the plain road, opened by libgit2 on the others.
struct RoadAnswer {
    std::vector<StatusItem> items;
    StatusRoad road;
    std::optional<Plain> plain;
    std::optional<Repository> repository;
};
Result<std::optional<RoadAnswer>> answer_status(const std::filesystem::path &root);

} // namespace git
