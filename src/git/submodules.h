#pragma once
// How a superproject's status, diff and writers see its submodules, as git's do. Private to the git
// module.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/impl.h"
#include "git/index.h"

namespace git {

struct EngineRepository;
class ConfigSource;

// What a superproject looks at in a submodule besides the commit checked out.
struct SubmoduleCheck {
    bool dirty = true;     // modified content
    bool untracked = true; // untracked content
};

// Where ".gitmodules" stands beside the working tree's file.
struct GitmodulesPlace {
    bool unmerged = false; // the index holds it in conflict: git then ignores every submodule
    bool kept = false;     // the index or HEAD holds it, where git reads it from without the file
};
// The place told by an index and HEAD's staged changes to it (`staged`, INDEX_* items).
GitmodulesPlace gitmodules_place(const IndexData &index, const std::vector<StatusItem> &staged);

// The settings by which git weighs a repository's submodules: "diff.ignoreSubmodules", and each
// submodule's "submodule.<name>.ignore", the configuration's over ".gitmodules"'.
class SubmoduleSettings {
public:
    // The values of "diff.ignoreSubmodules" and "submodule.<name>.ignore".
    enum class Ignore { None, Untracked, Dirty, All };

    // `root` is the working tree (without a trailing "/"); `untracked`, whether untracked files
    // count where git asks a submodule's status of this repository (EngineRepository). None where
    // a setting, or ".gitmodules" where git would read it, has a form not modelled.
    static std::optional<SubmoduleSettings> read(const std::string &root, const ConfigSource &config,
                                                 const GitmodulesPlace &place, bool untracked = true);
    // The same for a repository opened by libgit2, its configuration read as git reads it (the
    // worktree's own settings over the repository's); none also without a working tree.
    static std::optional<SubmoduleSettings> of(git_repository &repository, const GitmodulesPlace &place);
    // The same with the place told by the repository's index file and HEAD.
    static std::optional<SubmoduleSettings> of(git_repository &repository);

    // What the status checks of the submodule at `path`; none for nothing at all (ignored).
    std::optional<SubmoduleCheck> status_check(std::string_view path) const;
    // What git's diff weighs: its untracked content only where a setting asks for it. None where
    // the submodule is ignored, which git's diff and `git add` leave alone as the status does.
    std::optional<SubmoduleCheck> diff_check(std::string_view path) const;
    bool ignored(std::string_view path) const { return !status_check(path); }

private:
    std::optional<SubmoduleCheck> check(std::string_view path, bool untracked_by_default) const;

    std::map<std::string, Ignore, std::less<>> own_; // by path
    std::optional<Ignore> base_;
    bool untracked_ = true;
};

// The gitlinks of `index` (by entry) whose folders the working tree holds, each compared with its
// submodule under the settings that apply to it: one item appended for each that differs. False
// where a setting, the ".gitmodules" file or a submodule has a form the engine does not model.
// `staged` is what HEAD holds that the index does not (where git would read ".gitmodules" from).
bool submodule_items(const EngineRepository &repository, const IndexData &index,
                     const std::vector<StatusItem> &staged, const std::vector<std::uint32_t> &gitlinks,
                     std::vector<StatusItem> &items);

// Where the submodule whose working tree is `root` stands against the commit its gitlink records,
// as the superproject's status sees it: 0 for nothing to report (also where nothing is checked
// out), else WT_MODIFIED, marked UNTRACKED_CONTENT_MARK where untracked content is all that
// differs. None where the engine does not model the submodule.
std::optional<unsigned> submodule_state(const std::filesystem::path &root, const ObjectId &recorded,
                                        SubmoduleCheck check);

// The submodule's working tree as git's diff shows it: the commit its HEAD names (none where nothing
// is checked out or its branch has no commit) and whether its content differs from that commit
// under `check`. None where the engine does not model the submodule.
struct SubmoduleWorktree {
    std::optional<ObjectId> head;
    bool dirty = false;
};
std::optional<SubmoduleWorktree> submodule_worktree(const std::filesystem::path &root, SubmoduleCheck check);

// libgit2's status rows of a repository (in path order) with the rows of its gitlinks judged as our
// engine judges them, by git's reading of the settings: libgit2 reads "submodule.<name>.ignore" from
// ".gitmodules" alone, finds a submodule by the path ".gitmodules" names, and asks a submodule's
// status by its own rules. `index` is the repository's index as git reads it. A gitlink whose
// settings or submodule the engine does not model keeps libgit2's row.
void judge_gitlinks(git_repository &repository, const IndexData *index, std::vector<StatusItem> &items);

} // namespace git
