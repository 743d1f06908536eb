// The status list with the options of the status view: our own engine where it models the
// repository exactly, libgit2's status list everywhere else.
#include <git2/sys/diff.h>
#include <sys/stat.h>

#include <algorithm>

#include "git/config_view.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/sparse_index.h"
#include "git/status_engine.h"
#include "git/status_pieces.h"
#include "git/status_rehash.h"
#include "git/status_road.h"
#include "git/submodules.h"

namespace git {

namespace {

constexpr unsigned STAGED_INDEX_BITS = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED |
                                       GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_RENAMED |
                                       GIT_STATUS_INDEX_TYPECHANGE;
constexpr unsigned WORKING_TREE_BITS = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                       GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED |
                                       GIT_STATUS_WT_UNREADABLE;

// Index entries (in the index's order) looked up by path.
struct ByPath {
    bool operator()(const IndexEntry *entry, std::string_view path) const { return entry->path < path; }
    bool operator()(std::string_view path, const IndexEntry *entry) const { return path < entry->path; }
};

// The untracked files below a folder libgit2 took for ignored where git does not, as git lists them:
// each by itself, a nested repository as its folder, ignored names left out.
void untracked_below(const std::string &root, const std::string &folder, IgnoredPaths &ignore,
                     std::vector<StatusItem> &items) {
    std::error_code ec;
    std::vector<std::pair<std::string, bool>> names; // name, is a folder
    for (fs::directory_iterator it(fs::path(root) / folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto type = it->symlink_status(ec).type();
        std::string name = it->path().filename().string();
        if (name != ".git" && (type == fs::file_type::regular || type == fs::file_type::symlink ||
                               type == fs::file_type::directory))
            names.emplace_back(std::move(name), type == fs::file_type::directory);
    }
    std::sort(names.begin(), names.end());
    for (const auto &[name, is_dir] : names) {
        std::string path = folder + name;
        if (ignore.ignored(path, is_dir))
            continue;
        struct stat st {};
        if (is_dir && ::lstat((fs::path(root) / path / ".git").c_str(), &st) == 0)
            items.push_back({path + "/", GIT_STATUS_WT_NEW});
        else if (is_dir)
            untracked_below(root, path + "/", ignore, items);
        else
            items.push_back({path, GIT_STATUS_WT_NEW});
    }
}

} // namespace

// Index and working tree; every untracked file listed by itself (never an untracked folder as one
// entry); no ignored files and no rename detection in either direction. libgit2 misreads some
// ignore rules (a file re-included below a folder whose rules exclude it), so it is asked for the
// ignored paths as well and the project's own matcher decides between ignored and untracked.
Result<std::vector<StatusItem>> libgit2_status(git_repository &repo, StatusRoad &road) {
    // Read once, as git reads it: handed to libgit2 where it cannot read the file itself, and asked
    // below which entries git leaves alone.
    auto index = LX_TRY(whole_index(repo));
    const char *workdir = git_repository_workdir(&repo);
    std::string root = workdir ? workdir : "";
    // In a cone, libgit2 is handed the index less the attribute files git does not read, which it
    // then lists as staged deletions and never compares with the working tree: both states are
    // taken from our own comparison below.
    std::vector<const IndexEntry *> hidden;
    std::optional<IndexData> compared; // what libgit2 compares the working tree with
    if (index && workdir) {
        compared = *index;
        if (hide_attributes(*compared, AttributeSources::of(repo), root)) {
            for (const auto &entry : index->entries)
                if (entry.path.ends_with(".gitattributes") &&
                    !std::binary_search(
                        compared->entries.begin(), compared->entries.end(), entry,
                        [](const IndexEntry &a, const IndexEntry &b) { return a.path < b.path; }))
                    hidden.push_back(&entry);
        }
        LX_TRY_VOID(readable_index(repo, *compared));
    } else if (index) {
        LX_TRY_VOID(readable_index(repo, *index));
    }
    git_config *raw_config = nullptr;
    LX_TRY_VOID(git(git_repository_config_snapshot(&raw_config, &repo)));
    ConfigView config{Config(raw_config)};
    std::optional<Rehashing> rehashing;
    if (auto declined = verdicts_declined(compared ? &*compared : nullptr, config)) {
        road.no_verdicts = std::move(*declined);
    } else {
        road.verdicts = true;
        rehashing.emplace(root, git_folder(repo).string(), *compared, config,
                          git_repository_commondir(&repo));
        LX_TRY_VOID(rehashing->hand_over(repo));
    }
    // libgit2 lists whatever HEAD holds below a folder the index lacks, which HEAD may name at no
    // cost to store: our own comparison of HEAD with the index measures it first, and refuses past
    // the bound.
    std::vector<StatusItem> staged;
    bool staged_known = false;
    // A sparse index, expanded above, is compared as stored, its folders with HEAD's trees.
    std::optional<IndexData> stored;
    const IndexData *read = index ? &*index : nullptr;
    if (index && index->expanded)
        read = (stored = read_index(git_folder(repo) / "index")) ? &*stored : nullptr;
    if (read) {
        LX_TRY_VOID(staged_changes(repo, tree_loader(repo), *read, staged));
        staged_known = !read->incomplete;
    }
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    // What is staged is known from our own comparison, which skips every folder the index's cached
    // tree says is unchanged, where libgit2 would read all of HEAD's trees again on each call.
    options.show = staged_known ? GIT_STATUS_SHOW_WORKDIR_ONLY : GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // The smudge reads the index again, which libgit2's own reading would undo.
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                    GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_NO_REFRESH;
    std::size_t hashed = 0;
    // libgit2 converts line ends by blobs a partial clone may lack, which it takes for absent.
    MissedObjects missed(repo);
    auto walked = [&] {
        RacySmudge smudge(repo);
        return walked_status(repo, options, index ? &*index : nullptr, hashed, &road.whole);
    }();
    if (rehashing)
        rehashing->restore(repo);
    auto listed = LX_TRY(std::move(walked));
    LX_TRY_VOID(missed.judge());

    // git does not look at the working file of a skip-worktree entry at all; libgit2 reports one
    // that is absent (as a sparse checkout leaves it) as deleted. A present one whose mark git
    // clears is compared as any other.
    // libgit2 takes an intent-to-add entry for a staged empty file; git compares it with HEAD as if
    // it were not in the index yet: nothing staged, or HEAD's file staged for deletion.
    std::vector<std::string> skipped, intended;
    if (index)
        for (const auto &entry : index->entries) {
            if (entry.skip_worktree())
                skipped.emplace_back(entry.path);
            if (entry.intent_to_add() && entry.stage() == 0)
                intended.emplace_back(entry.path);
        }

    IgnoredPaths ignore(root, git_repository_commondir(&repo), config, index ? &*index : nullptr, &repo);

    std::vector<StatusItem> items;
    items.reserve(listed.size());
    for (auto &[path, status] : listed) {
        unsigned bits = status;
        if (workdir && (bits == GIT_STATUS_IGNORED || bits == GIT_STATUS_WT_NEW)) {
            std::string_view name = path;
            bool ignored = ignore.ignored(name, name.ends_with('/'));
            if (bits == GIT_STATUS_WT_NEW && ignored)
                continue;
            if (bits == GIT_STATUS_IGNORED && !ignored) {
                if (name.ends_with('/'))
                    untracked_below(root, std::string(name), ignore, items);
                else
                    items.push_back({std::move(path), GIT_STATUS_WT_NEW});
                continue;
            }
        }
        bits &= ~unsigned(GIT_STATUS_IGNORED);
        if (!skipped.empty() && std::binary_search(skipped.begin(), skipped.end(), std::string_view(path)))
            bits &= ~WORKING_TREE_BITS;
        if (!intended.empty() &&
            std::binary_search(intended.begin(), intended.end(), std::string_view(path))) {
            unsigned staged = bits & STAGED_INDEX_BITS;
            bits &= ~STAGED_INDEX_BITS;
            if (staged & ~unsigned(GIT_STATUS_INDEX_NEW))
                bits |= GIT_STATUS_INDEX_DELETED;
        }
        if (std::binary_search(hidden.begin(), hidden.end(), std::string_view(path), ByPath()))
            continue; // listed below
        if (bits)
            items.push_back({std::move(path), bits});
    }
    // A hidden file is absent from the working tree: deleted there, unless git leaves it alone.
    std::vector<unsigned> hidden_bits(hidden.size());
    for (std::size_t k = 0; k < hidden.size(); ++k)
        if (!hidden[k]->skip_worktree() && !hidden[k]->assume_valid())
            hidden_bits[k] = GIT_STATUS_WT_DELETED;
    for (const auto &item : staged)
        if (auto at = std::lower_bound(hidden.begin(), hidden.end(), std::string_view(item.path), ByPath());
            at != hidden.end() && (*at)->path == item.path)
            hidden_bits[static_cast<std::size_t>(at - hidden.begin())] |= item.status;
    for (std::size_t k = 0; k < hidden.size(); ++k)
        if (hidden_bits[k])
            items.push_back({std::string(hidden[k]->path), hidden_bits[k]});
    bool merge = false;
    if (staged_known)
        for (auto &item : staged)
            if (!std::binary_search(hidden.begin(), hidden.end(), std::string_view(item.path), ByPath())) {
                items.push_back(std::move(item));
                merge = true;
            }
    if (merge)
        items = merged_by_path(std::move(items));
    else if (!hidden.empty())
        std::stable_sort(items.begin(), items.end(),
                         [](const StatusItem &a, const StatusItem &b) { return a.path < b.path; });
    road.pieces = road.whole.empty();
    if (rehashing)
        rehashing->learn(items, hashed);
    judge_gitlinks(repo, index ? &*index : nullptr, items);
    return items;
}

} // namespace git
