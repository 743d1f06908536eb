// The status list with the options of the status view: our own engine where it models the
// repository exactly, libgit2's status list everywhere else.
#include <fcntl.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "git/clean_verdicts.h"
#include "git/config_view.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/sparse_index.h"
#include "git/status_engine.h"
#include "platform/runtime.h"

namespace git {

namespace {

// The entry's path as the status list reports it (the new path when only the index side exists).
const char *entry_path(const git_status_entry &entry) {
    if (entry.head_to_index && entry.head_to_index->old_file.path)
        return entry.head_to_index->old_file.path;
    if (entry.index_to_workdir && entry.index_to_workdir->old_file.path)
        return entry.index_to_workdir->old_file.path;
    return nullptr;
}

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

std::atomic<std::uint64_t> refreshed_count = 0;

// Whether a ".gitattributes" lies in a folder on the way to a path, each folder looked at once.
class AttributeFolders {
public:
    explicit AttributeFolders(std::string root) : root_(std::move(root)) {}
    bool along(std::string_view path) {
        for (std::size_t end = 0;;) { // "", then "a/", "a/b/"
            auto [it, fresh] = folders_.emplace(std::string(path.substr(0, end)), false);
            if (fresh) {
                struct stat st {};
                it->second = ::lstat((root_ + it->first + ".gitattributes").c_str(), &st) == 0;
            }
            if (it->second)
                return true;
            auto slash = path.find('/', end);
            if (slash == std::string_view::npos)
                return false;
            end = slash + 1;
        }
    }

private:
    std::string root_;
    std::unordered_map<std::string, bool> folders_;
};

// Files libgit2 hashes because their stat data no longer matches their entries (a copy made with
// `cp -a`, a restore from a backup, a sync tool): libgit2 keeps no memory of what it found clean,
// so every call would hash them all again, until some git command rewrites the index. Those found
// clean before are handed to libgit2 with their stat data as it is now, as git's refresh records
// it; where no filter can change a file's content on its way in, the others are hashed first, on
// the blocking pool as git hashes them on its threads; and what libgit2 finds clean itself is
// remembered, as the engine remembers its own.
class Rehashing {
public:
    // `index` is what libgit2 compares the working tree (`root`, with a trailing "/") with.
    Rehashing(const std::string &root, std::string git_dir, const IndexData &index,
              const ConfigSource &config, const std::string &common_dir)
        : git_dir_(std::move(git_dir)), known_(remembered_verdicts(git_dir_)), index_(index) {
        bool trust_ctime = config.flag("core.trustctime", true);
        bool unfiltered = !filters_possible(config, index, common_dir);
        AttributeFolders attributes(root);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        std::vector<Hashed> unknown;
        for (std::size_t k = 0; k < index.entries.size(); ++k) {
            const IndexEntry &entry = index.entries[k];
            unsigned type = entry.mode & S_IFMT;
            if (entry.stage() != 0 || entry.skip_worktree() || entry.assume_valid() ||
                entry.intent_to_add() || (type != S_IFREG && type != S_IFLNK))
                continue;
            struct stat st {};
            if (::lstat((root + std::string(entry.path)).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
                continue;
            StatKey key = key_of(st);
            if (known_ && known_->clean(entry.path, key, entry.id)) {
                refresh(k, st);
            } else if (!lasting(st, now) || !surely_hashed(entry, st, trust_ctime)) {
                continue;
            } else if (unfiltered && type == S_IFREG && S_ISREG(st.st_mode) &&
                       !attributes.along(entry.path)) {
                unknown.push_back({k, key, st});
            } else {
                hashed_.push_back({k, key, st});
            }
        }
        hash(root, unknown);
    }

    // Hands libgit2 the index with the stat data of the files known clean refreshed, where there
    // are any; the index it had is given back by `restore`.
    Status hand_over(git_repository &repo) {
        if (!refreshed_)
            return {};
        git_index *raw = nullptr;
        if (git_repository_index(&raw, &repo) < 0)
            git_error_clear(); // one libgit2 cannot read: it reads the file afresh after
        before_.reset(raw);
        handed_ = true;
        refreshed_count += static_cast<std::uint64_t>(std::count(fresh_.begin(), fresh_.end(), true));
        return hand_over_index(repo, *refreshed_, &fresh_);
    }

    void restore(git_repository &repo) {
        if (handed_)
            git_repository_set_index(&repo, before_.get());
    }

    // Remembers the files found clean: hashed here, or hashed by libgit2 and not listed.
    void learn(const std::vector<StatusItem> &items) {
        std::vector<std::string_view> listed;
        for (const auto &item : items)
            listed.push_back(item.path);
        std::sort(listed.begin(), listed.end());
        for (const auto &hashed : hashed_)
            if (!std::binary_search(listed.begin(), listed.end(), index_.entries[hashed.entry].path))
                found_.push_back(hashed);
        if (found_.empty())
            return;
        auto verdicts = known_ ? std::make_shared<CleanVerdicts>(*known_) : std::make_shared<CleanVerdicts>();
        for (const auto &hashed : found_) {
            const IndexEntry &entry = index_.entries[hashed.entry];
            verdicts->add(std::string(entry.path), hashed.key, entry.id);
        }
        remember_verdicts(git_dir_, std::move(verdicts));
    }

private:
    struct Hashed {
        std::size_t entry;
        StatKey key;
        struct stat st;
    };

    // Whether libgit2 hashes the file whatever its time stamps' nanoseconds (which a build may
    // leave out): what tells is in whole seconds or beyond, and its size and type tell nothing.
    static bool surely_hashed(const IndexEntry &entry, const struct stat &st, bool trust_ctime) {
        return entry.size == static_cast<std::uint32_t>(st.st_size) &&
               (entry.mode & S_IFMT) == (st.st_mode & S_IFMT) &&
               (entry.ino != static_cast<std::uint32_t>(st.st_ino) || entry.uid != st.st_uid ||
                entry.gid != st.st_gid || entry.mtime_s != static_cast<std::uint32_t>(st.st_mtim.tv_sec) ||
                (trust_ctime && entry.ctime_s != static_cast<std::uint32_t>(st.st_ctim.tv_sec)));
    }

    void refresh(std::size_t k, const struct stat &st) {
        if (!refreshed_) {
            refreshed_.emplace(index_);
            fresh_.assign(index_.entries.size(), false);
        }
        IndexEntry &entry = refreshed_->entries[k];
        entry.ctime_s = static_cast<std::uint32_t>(st.st_ctim.tv_sec);
        entry.ctime_ns = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
        entry.mtime_s = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
        entry.mtime_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
        entry.dev = static_cast<std::uint32_t>(st.st_dev);
        entry.ino = static_cast<std::uint32_t>(st.st_ino);
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        entry.size = static_cast<std::uint32_t>(st.st_size);
        fresh_[k] = true;
    }

    // Hashes the files, the calling thread and helpers from the blocking pool taking them in turn;
    // a helper that starts after all are taken returns at once, touching only what it holds.
    void hash(const std::string &root, const std::vector<Hashed> &files) {
        if (files.empty())
            return;
        struct Work {
            std::vector<std::string> paths;
            std::vector<std::uint64_t> sizes;
            std::vector<std::optional<ObjectId>> ids;
            std::atomic<std::size_t> next = 0, done = 0;
            std::mutex mutex;
            std::condition_variable finished;
            void run() {
                for (std::size_t k; (k = next++) < paths.size();) {
                    bool carriage_return = false;
                    ids[k] = hash_file(AT_FDCWD, paths[k].c_str(), sizes[k], carriage_return);
                    if (++done == paths.size()) {
                        std::lock_guard lock(mutex);
                        finished.notify_all();
                    }
                }
            }
        };
        auto work = std::make_shared<Work>();
        for (const auto &file : files) {
            work->paths.push_back(root + std::string(index_.entries[file.entry].path));
            work->sizes.push_back(static_cast<std::uint64_t>(file.st.st_size));
        }
        work->ids.resize(files.size());
        unsigned helpers = std::min(8u, std::max(1u, std::thread::hardware_concurrency())) - 1;
        for (unsigned h = 0; h < helpers && h + 1 < files.size(); ++h)
            runtime::spawn_blocking([work] { work->run(); });
        work->run();
        {
            std::unique_lock lock(work->mutex);
            work->finished.wait(lock, [&] { return work->done == work->paths.size(); });
        }
        for (std::size_t k = 0; k < files.size(); ++k)
            if (work->ids[k] && *work->ids[k] == index_.entries[files[k].entry].id) {
                refresh(files[k].entry, files[k].st);
                found_.push_back(files[k]);
            }
    }

    std::string git_dir_;
    std::shared_ptr<const CleanVerdicts> known_;
    const IndexData &index_;
    std::optional<IndexData> refreshed_;
    std::vector<bool> fresh_;
    std::vector<Hashed> hashed_; // left to libgit2 to hash
    std::vector<Hashed> found_;  // found clean
    Index before_;
    bool handed_ = false;
};

// Index and working tree; every untracked file listed by itself (never an untracked folder as one
// entry); no ignored files and no rename detection in either direction. libgit2 misreads some
// ignore rules (a file re-included below a folder whose rules exclude it), so it is asked for the
// ignored paths as well and the project's own matcher decides between ignored and untracked.
Result<std::vector<StatusItem>> libgit2_status(git_repository &repo) {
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
    // An index libgit2 reads past what it tells (a file system monitor's) is left as it is, and so
    // is one libgit2 would look names up in without regard to case.
    std::optional<Rehashing> rehashing;
    if (compared && !compared->incomplete && !config.flag("core.ignorecase", false)) {
        rehashing.emplace(root, git_folder(repo).string(), *compared, config,
                          git_repository_commondir(&repo));
        LX_TRY_VOID(rehashing->hand_over(repo));
    }
    // libgit2 lists whatever HEAD holds below a folder the index lacks, which HEAD may name at no
    // cost to store: our own comparison of HEAD with the index measures it first, and refuses past
    // the bound.
    std::vector<StatusItem> staged;
    if (auto read = read_index(git_folder(repo) / "index"))
        LX_TRY_VOID(staged_changes(repo, tree_loader(repo), *read, staged));
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                    GIT_STATUS_OPT_INCLUDE_IGNORED;
    git_status_list *raw = nullptr;
    int rc = git_status_list_new(&raw, &repo, &options);
    StatusList status(raw);
    if (rehashing)
        rehashing->restore(repo);
    LX_TRY_VOID(git(rc));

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
    size_t count = git_status_list_entrycount(status.get());
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry *entry = git_status_byindex(status.get(), i);
        const char *path = entry ? entry_path(*entry) : nullptr;
        if (!path)
            continue;
        unsigned bits = entry->status;
        if (workdir && (bits == GIT_STATUS_IGNORED || bits == GIT_STATUS_WT_NEW)) {
            std::string_view name = path;
            bool ignored = ignore.ignored(name, name.ends_with('/'));
            if (bits == GIT_STATUS_WT_NEW && ignored)
                continue;
            if (bits == GIT_STATUS_IGNORED && !ignored) {
                if (name.ends_with('/'))
                    untracked_below(root, std::string(name), ignore, items);
                else
                    items.push_back({path, GIT_STATUS_WT_NEW});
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
            items.push_back({path, bits});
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
    if (!hidden.empty())
        std::stable_sort(items.begin(), items.end(),
                         [](const StatusItem &a, const StatusItem &b) { return a.path < b.path; });
    if (rehashing)
        rehashing->learn(items);
    return items;
}

} // namespace

std::uint64_t refreshed_for_libgit2() {
    return refreshed_count;
}

Result<std::vector<StatusItem>> status_items(git_repository &repo, StatusEngine engine) {
    ensure_libgit2();
    if (engine == StatusEngine::Automatic)
        if (auto native = LX_TRY(native_status(repo)))
            return std::move(*native);
    return libgit2_status(repo);
}

} // namespace git
