// Clean verdicts on libgit2's road (status_rehash.h).
#include "git/status_rehash.h"

#include <fcntl.h>
#include <git2/sys/repository.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "git/config_view.h"
#include "git/in_parallel.h"
#include "git/stat_rules.h"
#include "git/status_engine.h"

namespace git {

namespace {

std::atomic<std::uint64_t> refreshed_count = 0;
std::atomic<std::uint64_t> hashed_count = 0;

// One verdict in this many is checked before the verdicts are handed over unchecked.
constexpr std::size_t TRUST_SAMPLE = 64;

// The repositories whose verdicts all held at the last call, by git folder: their next call hands
// the verdicts over without a stat call of its own.
std::mutex trust_mutex;
std::unordered_map<std::string, bool> &trusted_repositories() {
    static auto *map = new std::unordered_map<std::string, bool>();
    return *map;
}

bool trusted(const std::string &git_dir) {
    std::lock_guard lock(trust_mutex);
    auto it = trusted_repositories().find(git_dir);
    return it != trusted_repositories().end() && it->second;
}

void set_trusted(const std::string &git_dir, bool trust) {
    std::lock_guard lock(trust_mutex);
    auto &map = trusted_repositories();
    if (map.size() >= 16 && !map.contains(git_dir))
        map.clear();
    map[git_dir] = trust;
}

// Whether the entry already holds the stat data `key` as libgit2 compares it with the file's.
bool records(const IndexEntry &entry, const StatKey &key, bool trust_ctime) {
    return entry.size == static_cast<std::uint32_t>(key.size) &&
           entry.mtime_s == static_cast<std::uint32_t>(key.mtime_s) &&
           entry.mtime_ns == static_cast<std::uint32_t>(key.mtime_ns) &&
           (!trust_ctime || (entry.ctime_s == static_cast<std::uint32_t>(key.ctime_s) &&
                             entry.ctime_ns == static_cast<std::uint32_t>(key.ctime_ns))) &&
           entry.ino == static_cast<std::uint32_t>(key.ino) && entry.uid == key.uid && entry.gid == key.gid;
}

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

// Where a ".gitattributes" may apply to a tracked file: in each folder on the way to one.
std::vector<std::string> attribute_candidates(const IndexData &index) {
    std::unordered_set<std::string_view> folders;
    for (const auto &entry : index.entries)
        for (auto slash = entry.path.rfind('/'); slash != std::string_view::npos;
             slash = entry.path.rfind('/', slash - 1)) {
            if (!folders.insert(entry.path.substr(0, slash + 1)).second || slash == 0)
                break; // its parents are in already
        }
    std::vector<std::string> files = {".gitattributes"};
    for (std::string_view folder : folders)
        files.push_back(std::string(folder) + ".gitattributes");
    return files;
}

// Whether libgit2 hashes the file whatever its time stamps' nanoseconds (which a build may leave
// out): what tells is in whole seconds or beyond, and its size and type tell nothing.
bool surely_hashed(const IndexEntry &entry, const struct stat &st, bool trust_ctime) {
    return entry.size == static_cast<std::uint32_t>(st.st_size) &&
           (entry.mode & S_IFMT) == (st.st_mode & S_IFMT) &&
           (entry.ino != static_cast<std::uint32_t>(st.st_ino) || entry.uid != st.st_uid ||
            entry.gid != st.st_gid || entry.mtime_s != static_cast<std::uint32_t>(st.st_mtim.tv_sec) ||
            (trust_ctime && entry.ctime_s != static_cast<std::uint32_t>(st.st_ctim.tv_sec)));
}

} // namespace

std::uint64_t refreshed_for_libgit2() {
    return refreshed_count;
}

std::uint64_t hashed_by_libgit2() {
    return hashed_count;
}

Rehashing::Rehashing(const std::string &root, std::string git_dir, const IndexData &index,
                     const ConfigSource &config, const std::string &common_dir)
    : git_dir_(std::move(git_dir)), known_(remembered_verdicts(git_dir_)), index_(index),
      trusting_(known_ && trusted(git_dir_)) {
    // libgit2 reads core.trustCtime but not core.checkStat: the fields it compares stay all of them.
    const bool trust_ctime = StatRules::of(config).trust_ctime;
    bool unfiltered = !filters_possible(config, index, common_dir);
    AttributeFolders attributes(root);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // The verdicts hold only under the attributes they were reached under: those of every folder
    // that holds a tracked file, taken before libgit2 reads them.
    basis_ = attribute_basis(root, attribute_candidates(index), index, config, common_dir, now);
    if (known_ && !known_->reached_under(basis_)) {
        known_ = nullptr;
        trusting_ = false;
        dropped_ = true;
    }
    // An entry written within the index's second is hashed again, its stat data unrefreshed.
    auto racy = [&](const IndexEntry &entry) { return racily_clean(index.file_mtime, entry.mtime_s); };
    auto eligible = [](const IndexEntry &entry) {
        unsigned type = entry.mode & S_IFMT;
        return entry.stage() == 0 && !entry.skip_worktree() && !entry.assume_valid() &&
               !entry.intent_to_add() && (type == S_IFREG || type == S_IFLNK);
    };
    // A sample of the verdicts is looked at first: where the files were replaced wholesale (a copy
    // made again in the same place, a restore), libgit2 would otherwise hash every one of them.
    if (trusting_) {
        std::size_t seen_count = 0;
        for (const auto &entry : index.entries) {
            const StatKey *seen = eligible(entry) ? known_->seen(entry.path, entry.id) : nullptr;
            if (!seen || seen_count++ % TRUST_SAMPLE != 0)
                continue;
            struct stat st {};
            if (::lstat((root + std::string(entry.path)).c_str(), &st) != 0 || key_of(st) != *seen) {
                trusting_ = false;
                break;
            }
        }
    }
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < index.entries.size(); ++k) {
        const IndexEntry &entry = index.entries[k];
        if (!eligible(entry))
            continue;
        if (const StatKey *seen = trusting_ ? known_->seen(entry.path, entry.id) : nullptr) {
            if (!records(entry, *seen, trust_ctime))
                refresh(k, *seen);
            else
                may_hash_ += racy(entry);
            trusted_.push_back(k);
            continue;
        }
        candidates.push_back(k);
    }
    // In blocks: a job per file would cost more to hand out than its stat call.
    constexpr std::size_t BLOCK = 64;
    std::vector<std::optional<struct stat>> stats(candidates.size());
    in_parallel((candidates.size() + BLOCK - 1) / BLOCK, [&](std::size_t block) {
        // Each name looked up in its folder, opened once: a whole path costs a lookup per folder.
        std::string_view open_folder;
        int dir = -1;
        for (std::size_t c = block * BLOCK; c < std::min(candidates.size(), (block + 1) * BLOCK); ++c) {
            std::string_view path = index.entries[candidates[c]].path;
            auto slash = path.rfind('/');
            std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
            if (dir < 0 || folder != open_folder) {
                if (dir >= 0)
                    ::close(dir);
                dir = ::open((root + std::string(folder)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                open_folder = folder;
            }
            struct stat st {};
            if (dir >= 0 &&
                ::fstatat(dir, std::string(path.substr(folder.size())).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                !S_ISDIR(st.st_mode))
                stats[c] = st;
        }
        if (dir >= 0)
            ::close(dir);
    });
    std::vector<Hashed> unknown;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (!stats[c])
            continue;
        std::size_t k = candidates[c];
        const IndexEntry &entry = index.entries[k];
        const struct stat &st = *stats[c];
        StatKey key = key_of(st);
        if (known_ && known_->clean(entry.path, key, entry.id)) {
            refresh(k, key);
            continue;
        }
        if (known_ && known_->seen(entry.path, entry.id))
            stale_.push_back(k);
        if (!lasting(st, now) || !surely_hashed(entry, st, trust_ctime)) {
            may_hash_ += !records(entry, key, trust_ctime) || racy(entry);
        } else if (unfiltered && (entry.mode & S_IFMT) == S_IFREG && S_ISREG(st.st_mode) &&
                   !attributes.along(entry.path)) {
            unknown.push_back({k, key, st});
        } else {
            hashed_.push_back({k, key, st});
        }
    }
    hash(root, unknown);
}

Status Rehashing::hand_over(git_repository &repo) {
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

void Rehashing::restore(git_repository &repo) {
    if (handed_)
        git_repository_set_index(&repo, before_.get());
}

void Rehashing::learn(const std::vector<StatusItem> &items, std::size_t hashed) {
    hashed_count += hashed;
    std::vector<std::string_view> listed;
    for (const auto &item : items)
        listed.push_back(item.path);
    std::sort(listed.begin(), listed.end());
    auto is_listed = [&](std::size_t k) {
        return std::binary_search(listed.begin(), listed.end(), index_.entries[k].path);
    };
    for (const auto &left : hashed_)
        if (!is_listed(left.entry))
            found_.push_back(left);
    // A file handed over from its verdict and listed changed no longer holds it; libgit2 may have
    // hashed it, as it may each file left to it. Any hash beyond those is of a file whose verdict
    // no longer holds though its content does: the next call stats them all.
    std::size_t expected = hashed_.size() + may_hash_;
    for (std::size_t k : trusted_)
        if (is_listed(k)) {
            stale_.push_back(k);
            ++expected;
        }
    set_trusted(git_dir_, !trusting_ || hashed <= expected);
    if (found_.empty() && stale_.empty()) {
        if (dropped_)
            remember_verdicts(git_dir_, nullptr);
        return;
    }
    auto verdicts = known_ ? std::make_shared<CleanVerdicts>(*known_) : std::make_shared<CleanVerdicts>();
    verdicts->set_basis(basis_);
    for (std::size_t k : stale_)
        verdicts->forget(index_.entries[k].path);
    for (const auto &clean : found_) {
        const IndexEntry &entry = index_.entries[clean.entry];
        verdicts->add(std::string(entry.path), clean.key, entry.id);
    }
    remember_verdicts(git_dir_, std::move(verdicts));
}

void Rehashing::refresh(std::size_t k, const StatKey &st) {
    if (!refreshed_) {
        refreshed_.emplace(index_);
        fresh_.assign(index_.entries.size(), false);
    }
    IndexEntry &entry = refreshed_->entries[k];
    entry.ctime_s = static_cast<std::uint32_t>(st.ctime_s);
    entry.ctime_ns = static_cast<std::uint32_t>(st.ctime_ns);
    entry.mtime_s = static_cast<std::uint32_t>(st.mtime_s);
    entry.mtime_ns = static_cast<std::uint32_t>(st.mtime_ns);
    entry.ino = static_cast<std::uint32_t>(st.ino);
    entry.uid = st.uid;
    entry.gid = st.gid;
    entry.size = static_cast<std::uint32_t>(st.size);
    fresh_[k] = true;
}

// Hashes the files on the calling thread and helpers from the blocking pool.
void Rehashing::hash(const std::string &root, const std::vector<Hashed> &files) {
    std::vector<std::optional<ObjectId>> ids(files.size());
    in_parallel(files.size(), [&](std::size_t k) {
        bool carriage_return = false;
        ids[k] = hash_file(AT_FDCWD, (root + std::string(index_.entries[files[k].entry].path)).c_str(),
                           static_cast<std::uint64_t>(files[k].st.st_size), carriage_return);
    });
    for (std::size_t k = 0; k < files.size(); ++k)
        if (ids[k] && *ids[k] == index_.entries[files[k].entry].id) {
            refresh(files[k].entry, files[k].key);
            found_.push_back(files[k]);
        } else {
            ++may_hash_; // its stat data still differs: libgit2 hashes it too
        }
}

} // namespace git
