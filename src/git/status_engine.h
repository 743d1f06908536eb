#pragma once
// Pieces of the status engine shared by its files. Private to the git module.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/config_view.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/sparse_index.h"
#include "project/ignore_rules.h"

namespace git {

// One entry of a tree object.
struct TreeItem {
    std::string name;
    std::uint32_t mode = 0;
    ObjectId id{};
    bool folder() const { return (mode & 0170000) == 040000; }
};
using TreeItems = std::vector<TreeItem>;
// The entries of a tree, in the tree's order; an error when it cannot be read.
using TreeLoader = std::function<Result<TreeItems>(const ObjectId &)>;

// A tree object's entries; none when malformed or holding a mode git does not write today.
std::optional<TreeItems> parse_tree(std::string_view data);
// The tree a commit object names; none when the object does not start as a commit does.
std::optional<ObjectId> commit_tree(std::string_view commit);

// The size past which no rule of an ignore or attribute file applies, whether it is read from the
// working tree or from the index: git reads such a file whole, and leaves out one larger than this
// (an attribute file, and in later releases an ignore file too), which bounds what one file costs.
inline constexpr std::uint64_t PATTERN_FILE_LIMIT = 100u << 20;

// What a plain index answers when HEAD holds more files below folders the index lacks than one
// status lists (SPARSE_LIMIT).
inline constexpr const char *STAGED_TOO_LARGE = "Too many staged changes to list";

// HEAD's tree (none on an unborn branch) against the index, appending one item per staged path
// (INDEX_* bits). Folders whose cached tree is valid and names HEAD's subtree are skipped without
// reading a tree. A sparse index's folder is compared as the tree it names: nothing is read when
// it names HEAD's, and only the subtrees that differ otherwise. What is listed from trees alone (a
// sparse folder's files, HEAD's files below a folder the index lacks) is bounded by SPARSE_LIMIT
// entries: SPARSE_TOO_LARGE past it, or STAGED_TOO_LARGE where the index is not sparse.
Status staged_changes(const std::optional<ObjectId> &head_tree, const TreeLoader &load,
                      const IndexData &index, std::vector<StatusItem> &items);

// The trees of a repository through libgit2.
TreeLoader tree_loader(git_repository &repository);
// The tree of the commit HEAD names; none on an unborn branch.
Result<std::optional<ObjectId>> head_tree_id(git_repository &repository);
// staged_changes against the repository's HEAD.
Status staged_changes(git_repository &repository, const TreeLoader &load, const IndexData &index,
                      std::vector<StatusItem> &items);

// The index the working tree is compared with where `index` is sparse: its own entries less the
// folder entries and, below each folder entry whose folder the working tree holds (`root`, without
// a trailing "/"), the files of its tree that are there too, still marked skip-worktree, and the
// ignore files and the attribute files (those `sources` reads from the index) that are not, which
// git reads from the index. A folder the working tree lacks has nothing to compare, so nothing of
// it is read. SPARSE_TOO_LARGE past SPARSE_LIMIT tree entries; the loader's error when a tree
// cannot be read.
Result<IndexData> present_files(const IndexData &index, const TreeLoader &load, const std::string &root,
                                const AttributeSources &sources);

// Marks the engine sets beside libgit2's bits, through which a superproject reads what its
// submodule's status says as git does; strip_marks takes them out of an answer.
inline constexpr unsigned UNTRACKED_MARK = 1u << 24; // an untracked path, not an entry of the index
// A submodule whose only change is untracked content (its own, or a submodule's of its own).
inline constexpr unsigned UNTRACKED_CONTENT_MARK = 1u << 25;
void strip_marks(std::vector<StatusItem> &items);

// `items` sorted by path, the items of one path made one that holds all their bits.
std::vector<StatusItem> merged_by_path(std::vector<StatusItem> items);

// What the engine needs of a repository, from libgit2 or read by ourselves.
struct EngineRepository {
    std::string root;       // the working tree, without a trailing "/"
    std::string git_dir;    // the git folder, with a trailing "/" (also the key of the clean cache)
    std::string common_dir; // what its worktrees share, with a trailing "/": `git_dir` but in a linked one
    const ConfigSource &config;
    // HEAD's staged changes (staged_changes above with the repository's objects).
    std::function<Status(const IndexData &, std::vector<StatusItem> &)> staged;
    // The blob id of a working file after the clean filters its attributes ask for; none when it
    // cannot be read. `attributes` is the index the working tree was compared with, less the
    // attribute files git does not read (hide_attributes), which libgit2 is handed where it cannot
    // read the index file itself or would read those files.
    std::function<std::optional<ObjectId>(const IndexData &attributes, const IndexEntry &)> filtered_hash;
    // The repository's trees.
    TreeLoader load;
    // The content of an ignore file git reads from the index (its working file is absent and its
    // entry skip-worktree); none when it cannot be read or is larger than `limit`.
    std::function<std::optional<std::string>(const ObjectId &, std::uint64_t limit)> ignore_blob;
    // Whether untracked files count where git asks a submodule's status of this repository: a
    // superproject asks with its own untracked files listed, a submodule's as its settings say.
    bool untracked = true;
};

// The blob id of the bytes of the regular file `name` in the folder `dir` (AT_FDCWD for a path),
// which must hold `size` of them; none when it cannot be read whole. `carriage_return` tells
// whether the bytes hold one, the only byte end-of-line conversion takes out on the way in.
std::optional<ObjectId> hash_file(int dir, const char *name, std::uint64_t size, bool &carriage_return);

// missing_object (impl.h) for an object our readers name.
std::optional<std::string> missing_object(git_repository &repository, const ObjectId &id);

// A blob of at most `limit` bytes through libgit2, its size asked before it is read; none when
// larger or unreadable.
std::optional<std::string> bounded_blob(git_repository &repository, const ObjectId &id, std::uint64_t limit);

// libgit2's filtered hash of the working file of `entry` below `root`; none when it cannot be read,
// or when the conversion of its line ends needs objects a partial clone lacks: then those, added to
// `missing` (MissedObjects in impl.h).
std::optional<ObjectId> filtered_blob(git_repository &repository, const std::string &root,
                                      const IndexEntry &entry, std::vector<git_oid> &missing);

// The status items of a repository, marked (UNTRACKED_MARK, UNTRACKED_CONTENT_MARK), or none when
// it has a form the engine does not model (why in `declined`, where given).
Result<std::optional<std::vector<StatusItem>>> engine_status(const EngineRepository &repository,
                                                             std::string *declined = nullptr);

// The rules of an ignore file (none when it is absent or unreadable), folded to lower case under
// core.ignorecase as git matches them then.
project::IgnoreRules read_rules(const std::optional<std::filesystem::path> &file, bool ignorecase);

// Where git reads a folder's ignore file from the index: its entry ("a/b/.gitignore"), at stage 0
// and skip-worktree, when the working tree lacks the file. None otherwise.
const IndexEntry *indexed_ignore_file(const IndexData &index, std::string_view path);

// The ignore rules as git applies them to single paths of a working tree: the ".gitignore" files
// along the path, the repository's info/exclude, the user's excludes file; folded under
// core.ignorecase. Each folder's file is read once.
class IgnoredPaths {
public:
    // `common_dir` holds the repository's "info" folder (a linked worktree shares its repository's).
    // `index` and `repository`, where given, serve the ignore files git reads from the index: one
    // absent from the working tree whose entry is skip-worktree.
    IgnoredPaths(std::string root, const std::filesystem::path &common_dir, const ConfigSource &config,
                 const IndexData *index = nullptr, git_repository *repository = nullptr);
    // Whether git leaves the untracked path out: it, or a folder on its way, is ignored. A path
    // ending in "/" is a folder.
    bool ignored(std::string_view path, bool is_dir);
    // Reads each folder's ignore file through `read` (the folder's path, "" or ending in "/"; none
    // where it has none) rather than by its path: a writer that reaches the working tree through
    // folders it opened once reads the rules through them too.
    void read_through(std::function<std::optional<std::string>(const std::string &folder)> read) {
        read_ = std::move(read);
    }
    // The repository's info/exclude as read by the caller (none: it has none) in place of the file
    // read at its path.
    void exclude_with(const std::optional<std::string> &text);
    // The folders' ignore files alone, without the repository's and the user's exclude files: what
    // git 2.39 reads where it looks for untracked files in a folder that a file replaces.
    void folder_files_only() {
        info_exclude_ = {};
        global_excludes_ = {};
    }

private:
    bool matched(std::string_view path, bool is_dir);
    const project::IgnoreRules &rules_in(const std::string &folder);

    std::string root_;
    bool ignorecase_;
    const IndexData *index_;
    git_repository *repository_;
    project::IgnoreRules info_exclude_, global_excludes_;
    std::map<std::string, project::IgnoreRules> folders_;
    std::function<std::optional<std::string>(const std::string &folder)> read_;
};

// The view's entries of status items: staged and working bits; paths that are not UTF-8 left out.
std::vector<Entry> view_files(std::vector<StatusItem> items);

struct Plain;
// The marked status items (engine_status) of a repository opened by ourselves, `untracked` as
// EngineRepository has it; none where the engine or this path declines (why in `declined`, where
// given).
std::optional<std::vector<StatusItem>> plain_items(Plain &plain, bool untracked,
                                                   std::string *declined = nullptr);

// The status items of the repository at `root` read without libgit2 (the plain road), where it is
// a plain one: none when this road declines, and libgit2 must answer; an empty inner value when
// `root` has no ".git".
std::optional<std::optional<std::vector<StatusItem>>> plain_status_items(const std::filesystem::path &root);
// The status view of a repository read by ourselves, its status items given.
StatusView plain_view(Plain &plain, std::vector<StatusItem> items);
// The status view of a repository libgit2 opened, its status items given.
Result<StatusView> view_of(git_repository &repository, std::vector<StatusItem> items);

struct StatusRoad;
// libgit2's status list with the options of the status view, its walk and verdicts told in `road`.
Result<std::vector<StatusItem>> libgit2_status(git_repository &repository, StatusRoad &road);

} // namespace git
