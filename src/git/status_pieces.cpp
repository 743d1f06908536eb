// The working tree in pieces for libgit2's status (status_pieces.h).
#include "git/status_pieces.h"

#include <dirent.h>
#include <git2/sys/diff.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string_view>
#include <thread>

#include "git/in_parallel.h"
#include "git/status_road.h"

namespace git {

namespace {

std::atomic<std::uint64_t> pieces_count = 0;

// Below this many entries one walk costs less than the repositories the pieces open.
constexpr std::size_t MIN_ENTRIES = 1000;
// Folders opened to find pieces small enough: bounds the planning on a tree of many folders.
constexpr std::size_t MAX_SPLITS = 256;
// Paths in all pieces together: libgit2 matches each folder it meets against every path of its
// piece in turn, so a folder of many names is better walked whole.
constexpr std::size_t MAX_PATHS = 2048;

// Whether libgit2 reads the name as it stands, both as a path of its iterators' path list and as a
// pattern of its path filter: no pattern character or escape, no leading negation or comment
// mark, nothing its parser trims or ends a pattern at.
bool literal(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.front() == '!' || name.front() == '#' ||
        name.back() == ' ' || name.back() == '\t')
        return false;
    return name.find_first_of("*?[\\\n\r\v\f") == std::string_view::npos;
}

struct Item {
    std::string path;                // no trailing slash
    std::size_t own = 0;             // index entries at the path itself (any stage)
    std::size_t first = 0, last = 0; // those below it, "path/…", which lie together in the index
    bool on_disk = false;
    std::size_t weight() const { return std::max<std::size_t>(1, own + last - first); }
};

// What lies directly in the folder `prefix` ("" or "a/b/"): the names of the index entries
// [first, last), which all start with it, and the names on disk. None where a name is not literal,
// or where there are more than `most`.
std::optional<std::vector<Item>> children(const std::string &root, const std::string &prefix,
                                          const IndexData &index, std::size_t first, std::size_t last,
                                          std::size_t most) {
    std::map<std::string, Item, std::less<>> items;
    for (std::size_t k = first; k < last && items.size() <= most; ++k) {
        std::string_view rest = index.entries[k].path.substr(prefix.size());
        auto slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        auto it = items.find(name);
        if (it == items.end())
            it = items.emplace(std::string(name), Item{prefix + std::string(name)}).first;
        if (slash == std::string_view::npos) {
            ++it->second.own;
        } else {
            if (it->second.first == it->second.last)
                it->second.first = k;
            it->second.last = k + 1;
        }
    }
    if (items.size() > most)
        return std::nullopt;
    if (DIR *dir = ::opendir((root + prefix).c_str())) {
        while (items.size() <= most) {
            const dirent *entry = ::readdir(dir);
            if (!entry)
                break;
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            auto it = items.find(name);
            if (it == items.end())
                it = items.emplace(std::string(name), Item{prefix + std::string(name)}).first;
            it->second.on_disk = true;
        }
        ::closedir(dir);
    } else if (!prefix.empty()) {
        return std::nullopt;
    }
    if (items.size() > most)
        return std::nullopt;
    std::vector<Item> out;
    out.reserve(items.size());
    for (auto &[name, item] : items) {
        if (!literal(name))
            return std::nullopt;
        out.push_back(std::move(item));
    }
    return out;
}

// Whether the item is a folder worth opening: entries below it and none of its own, a folder on
// disk that is no repository of its own.
bool splittable(const std::string &root, const Item &item) {
    if (item.own != 0 || item.first == item.last || !item.on_disk)
        return false;
    struct stat st {};
    if (::lstat((root + item.path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return ::lstat((root + item.path + "/.git").c_str(), &st) != 0;
}

// The entry's path as the status list reports it (the new path when only the index side exists).
const char *entry_path(const git_status_entry &entry) {
    if (entry.head_to_index && entry.head_to_index->old_file.path)
        return entry.head_to_index->old_file.path;
    if (entry.index_to_workdir && entry.index_to_workdir->old_file.path)
        return entry.index_to_workdir->old_file.path;
    return nullptr;
}

// Appends the list's entries to `items`, and what it hashed to `hashed`.
void collect(git_status_list &list, std::vector<StatusItem> &items, std::size_t &hashed) {
    std::size_t count = git_status_list_entrycount(&list);
    items.reserve(items.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry *entry = git_status_byindex(&list, i);
        if (const char *path = entry ? entry_path(*entry) : nullptr)
            items.push_back({path, entry->status});
    }
    git_diff_perfdata perf = GIT_DIFF_PERFDATA_INIT;
    if (git_status_list_get_perfdata(&perf, &list) < 0)
        git_error_clear();
    hashed += perf.oid_calculations;
}

// The status bits libgit2's status list gives a change between the index and the working tree.
unsigned working_status(git_delta_t change) {
    switch (change) {
    case GIT_DELTA_ADDED:
    case GIT_DELTA_COPIED:
    case GIT_DELTA_UNTRACKED:
        return GIT_STATUS_WT_NEW;
    case GIT_DELTA_UNREADABLE:
        return GIT_STATUS_WT_UNREADABLE;
    case GIT_DELTA_DELETED:
        return GIT_STATUS_WT_DELETED;
    case GIT_DELTA_MODIFIED:
        return GIT_STATUS_WT_MODIFIED;
    case GIT_DELTA_IGNORED:
        return GIT_STATUS_IGNORED;
    case GIT_DELTA_TYPECHANGE:
        return GIT_STATUS_WT_TYPECHANGE;
    case GIT_DELTA_CONFLICTED:
        return GIT_STATUS_CONFLICTED;
    default:
        return GIT_STATUS_CURRENT;
    }
}

// The entries of an index, copied out of libgit2's (in its order: by path, then stage), to build
// each piece's index from on the piece's own thread.
class EntryCopies {
public:
    explicit EntryCopies(git_index &index) {
        std::size_t count = git_index_entrycount(&index);
        entries_.reserve(count);
        paths_.reserve(count);
        for (std::size_t k = 0; k < count; ++k)
            if (const git_index_entry *entry = git_index_get_byindex(&index, k)) {
                entries_.push_back(*entry);
                paths_.emplace_back(entry->path);
            }
    }

    // Adds to `index` the entries at `path` and below it, and every attribute file, which libgit2
    // reads from the index where the working tree lacks it.
    Status add_to(git_index &index, const std::vector<std::string> &paths) const {
        for (const auto &path : paths) {
            LX_TRY_VOID(add_from(index, path, [&](const std::string &at) { return at == path; }));
            std::string folder = path + "/";
            LX_TRY_VOID(
                add_from(index, folder, [&](const std::string &at) { return at.starts_with(folder); }));
        }
        for (std::size_t k = 0; k < paths_.size(); ++k)
            if (paths_[k] == ".gitattributes" || paths_[k].ends_with("/.gitattributes"))
                LX_TRY_VOID(add(index, k));
        return {};
    }

private:
    template <class Within> Status add_from(git_index &index, const std::string &first, Within within) const {
        for (auto k = static_cast<std::size_t>(std::lower_bound(paths_.begin(), paths_.end(), first) -
                                               paths_.begin());
             k < paths_.size() && within(paths_[k]); ++k)
            LX_TRY_VOID(add(index, k));
        return {};
    }
    Status add(git_index &index, std::size_t k) const {
        git_index_entry entry = entries_[k];
        entry.path = paths_[k].c_str();
        return git(git_index_add(&index, &entry));
    }

    std::vector<git_index_entry> entries_; // their paths point into libgit2's index: see paths_
    std::vector<std::string> paths_;
};

// The pieces' lists, merged into the order of a whole list; none where any piece failed. Each
// piece compares the working tree with the index `repository` has, the way its status list
// does, through a repository of its own that holds an index of its own: the entries of its paths
// and the attribute files, copied from that index before the pieces start. A libgit2 object is
// used by one thread at a time, and libgit2's submodule code, met at every gitlink, works on the
// repository that owns the index it is given.
std::optional<std::vector<StatusItem>> in_pieces(git_repository &repository,
                                                 const git_status_options &options,
                                                 const std::vector<std::vector<std::string>> &pieces,
                                                 std::size_t &hashed) {
    // Copied, like the entries: the pieces touch nothing of `repository`.
    const char *own_workdir = git_repository_workdir(&repository);
    const char *own_git_dir = git_repository_path(&repository);
    if (!own_workdir || !own_git_dir)
        return std::nullopt;
    const std::string workdir = own_workdir, git_dir = own_git_dir;
    git_index *raw_index = nullptr;
    if (git_repository_index(&raw_index, &repository) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    Index index(raw_index);
    // Read again now, as a whole list would read it.
    if (!(options.flags & GIT_STATUS_OPT_NO_REFRESH) && git_index_read(index.get(), false) < 0)
        git_error_clear();
    const EntryCopies entries(*index);
    index.reset();
    const auto like = verdicts(repository);

    git_diff_options base = GIT_DIFF_OPTIONS_INIT;
    base.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    for (auto [status_flag, diff_flag] : {
             std::pair{GIT_STATUS_OPT_INCLUDE_UNTRACKED, GIT_DIFF_INCLUDE_UNTRACKED},
             std::pair{GIT_STATUS_OPT_INCLUDE_IGNORED, GIT_DIFF_INCLUDE_IGNORED},
             std::pair{GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS, GIT_DIFF_RECURSE_UNTRACKED_DIRS},
             std::pair{GIT_STATUS_OPT_RECURSE_IGNORED_DIRS, GIT_DIFF_RECURSE_IGNORED_DIRS},
             std::pair{GIT_STATUS_OPT_INCLUDE_UNREADABLE, GIT_DIFF_INCLUDE_UNREADABLE},
             std::pair{GIT_STATUS_OPT_INCLUDE_UNREADABLE_AS_UNTRACKED,
                       GIT_DIFF_INCLUDE_UNREADABLE_AS_UNTRACKED},
         })
        if (options.flags & status_flag)
            base.flags |= diff_flag;

    std::vector<std::vector<StatusItem>> lists(pieces.size());
    std::vector<std::size_t> hashes(pieces.size(), 0);
    std::atomic<bool> failed = false;
    in_parallel(pieces.size(), [&](std::size_t p) {
        if (failed)
            return;
        // A partial clone's piece meets the objects it lacks as the whole list would: one that
        // might change its answer sends the list whole, which says which.
        auto opened = open_handle(workdir, &like);
        git_repository *raw = opened ? opened->get() : nullptr;
        const char *opened_workdir = raw ? git_repository_workdir(raw) : nullptr;
        git_index *raw_piece = nullptr;
        if (!raw || !opened_workdir || workdir != opened_workdir || git_dir != git_repository_path(raw) ||
            git_index_new(&raw_piece) < 0) {
            git_error_clear();
            failed = true;
            return;
        }
        Repository own = std::move(*opened);
        Index piece_index(raw_piece);
        MissedObjects missed(*own);
        if (!entries.add_to(*piece_index, pieces[p])) {
            git_error_clear();
            failed = true;
            return;
        }
        git_repository_set_index(raw, piece_index.get());
        std::vector<char *> paths;
        for (const auto &path : pieces[p])
            paths.push_back(const_cast<char *>(path.c_str()));
        git_diff_options piece = base;
        piece.pathspec = {paths.data(), paths.size()};
        git_diff *raw_diff = nullptr;
        int rc = git_diff_index_to_workdir(&raw_diff, raw, piece_index.get(), &piece);
        std::unique_ptr<git_diff, Deleter<git_diff_free>> diff(raw_diff);
        if (rc < 0 || !missed.judge()) {
            git_error_clear();
            failed = true;
            return;
        }
        std::size_t count = git_diff_num_deltas(diff.get());
        lists[p].reserve(count);
        for (std::size_t d = 0; d < count; ++d)
            if (const git_diff_delta *delta = git_diff_get_delta(diff.get(), d);
                delta && delta->old_file.path)
                lists[p].push_back({delta->old_file.path, working_status(delta->status)});
        git_diff_perfdata perf = GIT_DIFF_PERFDATA_INIT;
        if (git_diff_get_perfdata(&perf, diff.get()) < 0)
            git_error_clear();
        hashes[p] = perf.oid_calculations;
    });
    if (failed)
        return std::nullopt;
    std::vector<StatusItem> items;
    for (auto &list : lists)
        std::move(list.begin(), list.end(), std::back_inserter(items));
    std::sort(items.begin(), items.end(),
              [](const StatusItem &a, const StatusItem &b) { return a.path < b.path; });
    // A path listed by two pieces means the pieces were not apart as planned.
    if (std::adjacent_find(items.begin(), items.end(), [](const StatusItem &a, const StatusItem &b) {
            return a.path == b.path;
        }) != items.end())
        return std::nullopt;
    for (std::size_t h : hashes)
        hashed += h;
    pieces_count += pieces.size();
    return items;
}

// Whether libgit2's index of the repository compares names without regard to case.
bool ignores_case(git_repository &repository) {
    git_index *raw = nullptr;
    if (git_repository_index(&raw, &repository) < 0) {
        git_error_clear();
        return false;
    }
    Index index(raw);
    return (git_index_caps(index.get()) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0;
}

} // namespace

std::uint64_t pieces_walked_by_libgit2() {
    return pieces_count;
}

Result<std::vector<StatusItem>> walked_status(git_repository &repository, const git_status_options &options,
                                              const IndexData *index, std::size_t &hashed,
                                              std::string *whole) {
    const char *workdir = git_repository_workdir(&repository);
    auto reason = walked_whole(options, index, workdir);
    if (!reason && index->entries.size() < MIN_ENTRIES)
        reason = "fewer than " + std::to_string(MIN_ENTRIES) + " entries";
    // Names compared without regard to case come in another order, and a path may match two pieces.
    if (!reason && ignores_case(repository))
        reason = "core.ignorecase";
    if (!reason) {
        std::size_t threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
        auto pieces = status_pieces(workdir, *index, threads * 2);
        if (pieces.empty())
            reason = "no folders to split, or names libgit2 would not read literally";
        else if (auto items = in_pieces(repository, options, pieces, hashed))
            return std::move(*items);
        else
            reason = "a piece failed";
    }
    if (whole)
        *whole = std::move(*reason);
    git_status_list *raw = nullptr;
    // libgit2 reads .gitmodules here through config_matching.cpp's pattern iterations.
    int rc = git_status_list_new(&raw, &repository, &options);
    StatusList list(raw);
    LX_TRY_VOID(git(rc));
    std::vector<StatusItem> items;
    collect(*list, items, hashed);
    return items;
}

std::vector<std::vector<std::string>> status_pieces(const std::string &root, const IndexData &index,
                                                    std::size_t count) {
    const auto &entries = index.entries;
    if (count < 2 || entries.size() < MIN_ENTRIES)
        return {};
    // The index's order is what keeps a folder's entries together: an index out of order is walked whole.
    for (std::size_t k = 1; k < entries.size(); ++k)
        if (entries[k].path < entries[k - 1].path)
            return {};
    auto top = children(root, "", index, 0, entries.size(), MAX_PATHS);
    if (!top)
        return {};
    std::vector<Item> items = std::move(*top);
    std::vector<bool> alive(items.size(), true);
    std::size_t paths = items.size();
    std::priority_queue<std::pair<std::size_t, std::size_t>> heaviest; // weight, item
    for (std::size_t k = 0; k < items.size(); ++k)
        heaviest.emplace(items[k].weight(), k);
    // The heaviest folders are split until no piece of the tree outweighs half a piece's share.
    std::size_t share = entries.size() / count;
    for (std::size_t splits = 0; !heaviest.empty() && splits < MAX_SPLITS;) {
        auto [weight, k] = heaviest.top();
        if (weight * 2 <= share)
            break;
        heaviest.pop();
        if (!splittable(root, items[k]))
            continue;
        ++splits;
        auto below =
            children(root, items[k].path + "/", index, items[k].first, items[k].last, MAX_PATHS + 1 - paths);
        if (!below)
            continue;
        alive[k] = false;
        paths += below->size() - 1;
        for (auto &item : *below) {
            heaviest.emplace(item.weight(), items.size());
            items.push_back(std::move(item));
            alive.push_back(true);
        }
    }
    // The heaviest first, each to the lightest piece so far.
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < items.size(); ++k)
        if (alive[k])
            order.push_back(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].weight() > items[b].weight(); });
    std::vector<std::vector<std::string>> pieces(count);
    std::priority_queue<std::pair<std::size_t, std::size_t>, std::vector<std::pair<std::size_t, std::size_t>>,
                        std::greater<>>
        lightest; // load, piece
    for (std::size_t p = 0; p < count; ++p)
        lightest.emplace(0, p);
    for (std::size_t k : order) {
        auto [load, p] = lightest.top();
        lightest.pop();
        pieces[p].push_back(std::move(items[k].path));
        lightest.emplace(load + items[k].weight(), p);
    }
    std::erase_if(pieces, [](const auto &piece) { return piece.empty(); });
    if (pieces.size() < 2)
        return {};
    return pieces;
}

} // namespace git
