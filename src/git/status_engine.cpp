// Our own status engine: the index read by ourselves, the working tree checked folder by folder on
// the blocking pool (each folder opened and listed once, each entry checked by its bare name), the
// untracked files decided with the project's ignore rules, and HEAD compared with the index through
// the cached tree. It never writes the index nor takes its lock. Where a repository has a form the
// engine does not model exactly, it answers none and libgit2 computes the status instead.
#include <dirent.h>
#include <fcntl.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "git/clean_verdicts.h"
#include "git/config_view.h"
#include "git/nested_repository.h"
#include "git/objects.h"
#include "git/sha1.h"
#include "git/sparse_checkout.h"
#include "git/sparse_index.h"
#include "git/status_engine.h"
#include "git/stat_rules.h"
#include "git/status_road.h"
#include "git/submodules.h"
#include "git/unrun_filters.h"
#include "platform/runtime.h"
#include "project/ignore_rules.h"
#include "project/project.h"
#include "support/text.h"

namespace git {

namespace {
namespace lx_git_status_engine {

constexpr std::size_t CHUNK = 256; // index entries checked by one job
constexpr ObjectId EMPTY_BLOB = {0xe6, 0x9d, 0xe2, 0x9b, 0xb2, 0xd1, 0xd6, 0x43, 0x4b, 0x8b,
                                 0x29, 0xae, 0x77, 0x5a, 0xd8, 0xc2, 0xe4, 0x8c, 0x53, 0x91};

// ---- Work shared by the calling thread and helpers from the blocking pool

class Batch {
public:
    void add(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        ++pending_;
        ready_.notify_one();
    }
    // Runs jobs until every job added, also those added meanwhile, has finished.
    void help() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return pending_ == 0 || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            // Newest first: the walk goes deep before it goes wide, which keeps few folders open.
            auto job = std::move(jobs_.back());
            jobs_.pop_back();
            lock.unlock();
            job();
            lock.lock();
            if (--pending_ == 0)
                ready_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t pending_ = 0;
};

// ---- The index as folders

struct Folder {
    std::string prefix; // "" for the root, else "a/b/"
    std::vector<std::uint32_t> files;
    std::vector<std::uint32_t> folders;
    std::uint32_t begin = 0, end = 0; // every index entry below
};

std::vector<Folder> folders_of(const std::vector<IndexEntry> &entries) {
    std::vector<Folder> folders(1);
    std::vector<std::uint32_t> open = {0};
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        std::string_view path = entries[i].path;
        while (open.size() > 1 && !path.starts_with(folders[open.back()].prefix)) {
            folders[open.back()].end = i;
            open.pop_back();
        }
        for (auto slash = path.find('/', folders[open.back()].prefix.size()); slash != std::string_view::npos;
             slash = path.find('/', slash + 1)) {
            auto id = static_cast<std::uint32_t>(folders.size());
            folders[open.back()].folders.push_back(id);
            Folder &folder = folders.emplace_back();
            folder.prefix = std::string(path.substr(0, slash + 1));
            folder.begin = i;
            open.push_back(id);
        }
        folders[open.back()].files.push_back(i);
    }
    for (auto id : open)
        folders[id].end = static_cast<std::uint32_t>(entries.size());
    return folders;
}

// ---- Ignore rules, deepest folder first

struct IgnoreNode {
    std::shared_ptr<const IgnoreNode> parent;
    std::string base; // the folder holding the file, "" or "a/b/"
    project::IgnoreRules rules;
};
using IgnoreChain = std::shared_ptr<const IgnoreNode>;

} // namespace lx_git_status_engine
} // namespace

// ---- Hashing as git stores blobs

std::optional<ObjectId> hash_file(int dir, const char *name, std::uint64_t size, bool &carriage_return) {
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Sha1 sha;
    blob_header(sha, size);
    char buffer[65536];
    std::uint64_t done = 0;
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0 || done != size)
                return std::nullopt;
            return sha.finish();
        }
        done += static_cast<std::uint64_t>(n);
        if (done > size) {
            ::close(fd);
            return std::nullopt;
        }
        sha.update(buffer, static_cast<std::size_t>(n));
        carriage_return = carriage_return || std::memchr(buffer, '\r', static_cast<std::size_t>(n));
    }
}

namespace {
namespace lx_git_status_engine {

std::optional<ObjectId> hash_link(int dir, const char *name) {
    char target[4096];
    ssize_t n = ::readlinkat(dir, name, target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof target)
        return std::nullopt;
    Sha1 sha;
    blob_header(sha, static_cast<std::uint64_t>(n));
    sha.update(target, static_cast<std::size_t>(n));
    return sha.finish();
}

bool is_gitlink(const IndexEntry &entry) {
    return (entry.mode & 0170000) == 0160000;
}

// ---- The walk

struct Settings {
    bool filemode = true;
    StatRules stat;
    bool ignorecase = false;
    // core.symlinks: without them git checks a link out as a plain file that holds its target.
    bool symlinks = true;
    // git clears the skip-worktree mark of a file present in the working tree (sparse_index.h).
    bool clear_present = false;
};

// A file's content hashed as it is: whether it matched its entry, whether the verdict may be
// remembered, and whether end-of-line conversion could change the content.
struct Hashed {
    std::uint32_t entry;
    StatKey stat;
    bool link; // a link's target, read as such: no filter applies
    bool clean;
    bool lasting;
    bool carriage_return;
};

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

struct Dent {
    std::string name;
    unsigned char type;
};

// The names of a folder's listing by their position, found through a small open-addressing table:
// no allocation per name (as a hash map's nodes) and no sorting.
class NameTable {
public:
    explicit NameTable(const std::vector<Dent> &dents) : dents_(dents) {
        std::size_t size = 16;
        while (size < 2 * dents.size())
            size <<= 1;
        mask_ = size - 1;
        slots_.assign(size, EMPTY);
        for (std::uint32_t i = 0; i < dents.size(); ++i) {
            auto at = hash(dents[i].name);
            while (slots_[at] != EMPTY)
                at = (at + 1) & mask_;
            slots_[at] = i;
        }
    }
    // The name's position in the listing; the listing's size when it is not there.
    std::size_t find(std::string_view name) const {
        for (auto at = hash(name); slots_[at] != EMPTY; at = (at + 1) & mask_)
            if (dents_[slots_[at]].name == name)
                return slots_[at];
        return dents_.size();
    }

private:
    static constexpr std::uint32_t EMPTY = UINT32_MAX;
    std::size_t hash(std::string_view name) const { return std::hash<std::string_view>{}(name)&mask_; }
    const std::vector<Dent> &dents_;
    std::size_t mask_ = 0;
    std::vector<std::uint32_t> slots_;
};

class Walk {
public:
    // `index` must outlive the jobs: help() on the calling thread returns only after all of them.
    using BlobReader = std::function<std::optional<std::string>(const ObjectId &, std::uint64_t)>;
    Walk(const IndexData &index, std::string root, Settings settings, project::IgnoreRules info_exclude,
         project::IgnoreRules global_excludes, std::shared_ptr<const CleanVerdicts> known_clean,
         BlobReader ignore_blob)
        : index_(index), folders_(folders_of(index.entries)), root_(std::move(root)), settings_(settings),
          info_exclude_(std::move(info_exclude)), global_excludes_(std::move(global_excludes)),
          known_clean_(std::move(known_clean)), ignore_blob_(std::move(ignore_blob)) {}

    void start() {
        batch_.add([this] { tracked(0, nullptr, false); });
    }
    void help() { batch_.help(); }

    bool failed() const { return failed_; }
    bool saw_attributes() const { return saw_attributes_; }
    bool trusted_a_verdict() const { return trusted_verdict_; }
    std::vector<std::string> take_attribute_files() { return std::move(attribute_files_); }
    std::vector<StatusItem> take_items() { return std::move(items_); }
    std::vector<Hashed> take_hashed() { return std::move(hashed_); }
    // The gitlinks whose folder is there, by their index entries.
    std::vector<std::uint32_t> take_gitlinks() { return std::move(gitlinks_); }

private:
    void report(std::string path, unsigned bits) {
        std::lock_guard lock(mutex_);
        items_.push_back({std::move(path), bits});
    }
    void report(std::string_view path, unsigned bits) { report(std::string(path), bits); }

    bool ignored(const IgnoreNode *node, std::string_view given, bool is_dir) const {
        std::string fold;
        std::string_view path = given;
        if (settings_.ignorecase) {
            fold = support::ascii_lower(given);
            path = fold;
        }
        for (; node; node = node->parent.get()) {
            auto match = node->rules.match(path.substr(node->base.size()), is_dir);
            if (match != project::IgnoreMatch::None)
                return match == project::IgnoreMatch::Ignore;
        }
        for (const auto *rules : {&info_exclude_, &global_excludes_}) {
            auto match = rules->match(path, is_dir);
            if (match != project::IgnoreMatch::None)
                return match == project::IgnoreMatch::Ignore;
        }
        return false;
    }

    void attributes_at(const std::string &prefix) {
        std::lock_guard lock(mutex_);
        saw_attributes_ = true;
        attribute_files_.push_back(prefix + ".gitattributes");
    }

    // Opens and lists a folder without following a symbolic link in its place.
    std::shared_ptr<Fd> list(const std::string &prefix, std::vector<Dent> &dents) {
        std::string path = prefix.empty() ? root_ : root_ + "/" + prefix;
        auto fd = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd->fd < 0)
            return nullptr;
        // Read straight from the kernel into the stack: a DIR stream would allocate a buffer per
        // folder and need a second descriptor.
        alignas(dirent64) char buffer[32768];
        while (true) {
            ssize_t n = ::getdents64(fd->fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return nullptr;
            if (n == 0)
                return fd;
            for (ssize_t at = 0; at < n;) {
                const auto *d = reinterpret_cast<const dirent64 *>(buffer + at);
                at += d->d_reclen;
                std::string_view name = d->d_name;
                if (name == "." || name == "..")
                    continue;
                unsigned char type = d->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::fstatat(fd->fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    type = S_ISDIR(st.st_mode)   ? DT_DIR
                           : S_ISREG(st.st_mode) ? DT_REG
                           : S_ISLNK(st.st_mode) ? DT_LNK
                                                 : DT_UNKNOWN;
                }
                dents.push_back({std::string(name), type});
            }
        }
    }

    // `indexed`: the folder's ignore file as the index holds it, if it does.
    IgnoreChain with_ignore_file(int fd, const std::string &prefix, const std::vector<Dent> &dents,
                                 IgnoreChain chain, const IndexEntry *indexed = nullptr) {
        bool listed =
            std::any_of(dents.begin(), dents.end(), [](const Dent &d) { return d.name == ".gitignore"; });
        bool present = std::any_of(dents.begin(), dents.end(),
                                   [](const Dent &d) { return d.type == DT_REG && d.name == ".gitignore"; });
        std::string text;
        // Read whole from either source, as git reads it, and within the same bound.
        if (present) {
            if (read_file_at(fd, ".gitignore", PATTERN_FILE_LIMIT, false, text) != FileRead::Read)
                return chain;
        } else if (!listed && indexed && indexed->stage() == 0 && indexed->skip_worktree()) {
            // A folder a sparse checkout leaves out keeps its ignore file in the index alone, and git
            // reads it from there.
            std::optional<std::string> read;
            {
                std::lock_guard lock(blob_mutex_);
                read = ignore_blob_ ? ignore_blob_(indexed->id, PATTERN_FILE_LIMIT) : std::nullopt;
            }
            if (!read)
                return chain;
            text = std::move(*read);
        } else {
            return chain;
        }
        auto rules = project::IgnoreRules::parse(settings_.ignorecase ? support::ascii_lower(text) : text);
        if (rules.empty())
            return chain;
        return std::make_shared<const IgnoreNode>(IgnoreNode{std::move(chain), prefix, std::move(rules)});
    }

    // A folder the index does not know, or a name in a known folder: what git lists of it.
    void untracked_name(int fd, const std::string &prefix, const Dent &dent, const IgnoreChain &chain) {
        if (dent.name == ".git")
            return;
        if (dent.name == ".gitattributes")
            attributes_at(prefix);
        std::string path = prefix + dent.name;
        if (dent.type == DT_DIR) {
            if (ignored(chain.get(), path, true))
                return;
            if (repository_folder(fd, dent.name)) {
                report(path + "/", GIT_STATUS_WT_NEW | UNTRACKED_MARK);
                return;
            }
            batch_.add([this, path = path + "/", chain] { untracked(path, chain); });
        } else if ((dent.type == DT_REG || dent.type == DT_LNK) && !ignored(chain.get(), path, false)) {
            report(std::move(path), GIT_STATUS_WT_NEW | UNTRACKED_MARK);
        }
    }

    void untracked(const std::string &prefix, IgnoreChain chain) {
        std::vector<Dent> dents;
        auto fd = list(prefix, dents);
        if (!fd)
            return; // gone meanwhile, or unreadable: git lists nothing of it either
        chain = with_ignore_file(fd->fd, prefix, dents, std::move(chain));
        for (const auto &dent : dents)
            untracked_name(fd->fd, prefix, dent, chain);
    }

    void missing(const IndexEntry &entry) {
        if (entry.stage() != 0)
            report(entry.path, GIT_STATUS_CONFLICTED);
        else if (!entry.skip_worktree() && !entry.assume_valid())
            report(entry.path, GIT_STATUS_WT_DELETED);
    }

    void all_missing(const Folder &folder) {
        for (auto i = folder.begin; i < folder.end; ++i)
            missing(index_.entries[i]);
    }

    void tracked(std::uint32_t id, IgnoreChain chain, bool excluded) {
        const Folder &folder = folders_[id];
        std::vector<Dent> dents;
        auto fd = list(folder.prefix, dents);
        if (!fd) {
            // A folder gone or replaced deletes what was below it; the root itself never does.
            if (id != 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP))
                all_missing(folder);
            else
                failed_ = true;
            return;
        }
        const IndexEntry *ignore_entry = nullptr;
        for (auto i : folder.files)
            if (std::string_view(index_.entries[i].path).substr(folder.prefix.size()) == ".gitignore" &&
                index_.entries[i].stage() == 0)
                ignore_entry = &index_.entries[i];
        chain = with_ignore_file(fd->fd, folder.prefix, dents, std::move(chain), ignore_entry);
        // Each name of the listing is marked with what the index holds under it.
        NameTable names(dents);
        auto find = [&](std::string_view name) { return names.find(name); };
        // A submodule's folder is the index's, not untracked: its gitlink is checked for what it holds.
        enum : unsigned char { UNLISTED, LISTED_FILE, LISTED_FOLDER, LISTED_GITLINK };
        std::vector<unsigned char> known(dents.size(), UNLISTED);

        // Under core.ignorecase a name the listing lacks may still be there in another case (a
        // case-insensitive file system finds it, as git's lstat does), and a listed name that
        // differs from the index's only in case is the index's, not untracked.
        std::unordered_map<std::string, bool> folded_names; // folded index name: found on disk
        auto found_folded = [&](std::string_view name, bool found) {
            if (settings_.ignorecase)
                folded_names.emplace(support::ascii_lower(name), false).first->second |= found;
        };
        auto present_otherwise = [&](std::string_view name, bool folder) {
            if (!settings_.ignorecase)
                return false;
            struct stat st {};
            return ::fstatat(fd->fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode) == folder;
        };

        auto descend = [&](std::uint32_t sub) {
            const std::string &prefix = folders_[sub].prefix;
            bool child_excluded =
                excluded || ignored(chain.get(), std::string_view(prefix).substr(0, prefix.size() - 1), true);
            batch_.add([this, sub, chain, child_excluded] { tracked(sub, chain, child_excluded); });
        };

        std::vector<std::uint32_t> present;
        present.reserve(folder.files.size());
        for (auto i : folder.files) {
            std::string_view name = std::string_view(index_.entries[i].path).substr(folder.prefix.size());
            bool gitlink = is_gitlink(index_.entries[i]);
            auto at = find(name);
            if (at < dents.size()) {
                known[at] = gitlink ? LISTED_GITLINK : LISTED_FILE;
                present.push_back(i);
                found_folded(name, true);
            } else if (present_otherwise(name, gitlink)) {
                present.push_back(i);
                found_folded(name, true);
            } else {
                missing(index_.entries[i]);
                found_folded(name, true); // a file: a name in another case is the index's all the same
            }
        }
        for (auto sub : folder.folders) {
            const Folder &child = folders_[sub];
            std::string_view name = std::string_view(child.prefix).substr(folder.prefix.size());
            name.remove_suffix(1);
            auto at = find(name);
            if (at == dents.size()) {
                if (present_otherwise(name, true)) {
                    found_folded(name, true);
                    descend(sub);
                } else {
                    found_folded(name, false);
                    all_missing(child);
                }
                continue;
            }
            known[at] = LISTED_FOLDER;
            found_folded(name, true);
            if (dents[at].type == DT_DIR) {
                descend(sub);
            } else {
                all_missing(child); // a file or a link now stands where the folder was
                if (!excluded)
                    untracked_name(fd->fd, folder.prefix, dents[at], chain);
            }
        }
        for (std::size_t at = 0; at < dents.size(); ++at) {
            const Dent &dent = dents[at];
            if (known[at] == UNLISTED && !folded_names.empty()) {
                auto it = folded_names.find(support::ascii_lower(dent.name));
                if (it != folded_names.end()) {
                    // git would take a folder whose index name is gone in this case for the index's
                    // own; that form is libgit2's to answer.
                    if (dent.type == DT_DIR && !it->second)
                        failed_ = true;
                    continue;
                }
            }
            // A name the index holds as a file but that is now a folder: the entry is deleted (the
            // check below says so) and the folder's content is untracked.
            if (!excluded && (known[at] == UNLISTED || (known[at] == LISTED_FILE && dent.type == DT_DIR)))
                untracked_name(fd->fd, folder.prefix, dent, chain);
            else if (dent.name == ".gitattributes")
                attributes_at(folder.prefix);
        }
        // A large folder spreads over the pool; its first part is checked right here.
        for (std::size_t at = CHUNK; at < present.size(); at += CHUNK) {
            std::vector<std::uint32_t> part(
                present.begin() + static_cast<std::ptrdiff_t>(at),
                present.begin() + static_cast<std::ptrdiff_t>(std::min(present.size(), at + CHUNK)));
            batch_.add([this, fd, prefix = folder.prefix.size(), part = std::move(part)] {
                check(fd->fd, prefix, part);
            });
        }
        present.resize(std::min(present.size(), CHUNK));
        check(fd->fd, folder.prefix.size(), present);
    }

    // git's comparison of an entry's recorded stat data with the file's, then of content where the
    // stat data cannot decide.
    // `part` holds files of one folder, whose path is `prefix` bytes long.
    void check(int dir, std::size_t prefix, const std::vector<std::uint32_t> &part) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        for (auto i : part) {
            const IndexEntry &entry = index_.entries[i];
            if (entry.stage() != 0) {
                report(entry.path, GIT_STATUS_CONFLICTED);
                continue;
            }
            if (entry.assume_valid() || (entry.skip_worktree() && !settings_.clear_present))
                continue;
            std::string name(entry.path.substr(prefix));
            struct stat st {};
            bool found = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            // A marked file that is not there keeps its mark; one that is, whatever stands there, is
            // compared as any other.
            if (!found && entry.skip_worktree())
                continue;
            if (is_gitlink(entry)) {
                // git ignores a gitlink's stat data: a folder is compared by what it holds once the
                // walk is done, anything else in its place is a change of type.
                if (!found)
                    report(entry.path, GIT_STATUS_WT_DELETED);
                else if (!S_ISDIR(st.st_mode))
                    report(entry.path, GIT_STATUS_WT_TYPECHANGE);
                else {
                    std::lock_guard lock(mutex_);
                    gitlinks_.push_back(i);
                }
                continue;
            }
            if (!found || S_ISDIR(st.st_mode)) {
                report(entry.path, entry.intent_to_add() ? GIT_STATUS_WT_NEW : GIT_STATUS_WT_DELETED);
                continue;
            }
            if (entry.intent_to_add()) {
                report(entry.path, GIT_STATUS_WT_NEW);
                continue;
            }
            // Where git makes no links, a link's entry keeps the plain file checked out in its place
            // and is compared as a file: content through the filters, no change of type or mode.
            bool link_as_file =
                (entry.mode & S_IFMT) == S_IFLNK && !settings_.symlinks && S_ISREG(st.st_mode);
            bool is_link = (entry.mode & S_IFMT) == S_IFLNK && !link_as_file;
            if (is_link ? !S_ISLNK(st.st_mode) : !S_ISREG(st.st_mode)) {
                report(entry.path, GIT_STATUS_WT_TYPECHANGE);
                continue;
            }
            if (!is_link && !link_as_file && settings_.filemode && ((entry.mode ^ st.st_mode) & 0100)) {
                report(entry.path, GIT_STATUS_WT_MODIFIED);
                continue;
            }
            bool size_changed = entry.size != static_cast<std::uint32_t>(st.st_size);
            const StatRules &rules = settings_.stat;
            bool stat_changed = entry.mtime_s != static_cast<std::uint32_t>(st.st_mtim.tv_sec) ||
                                (rules.full() && entry.mtime_ns != static_cast<std::uint32_t>(st.st_mtim.tv_nsec)) ||
                                (rules.ctime() &&
                                 (entry.ctime_s != static_cast<std::uint32_t>(st.st_ctim.tv_sec) ||
                                  entry.ctime_ns != static_cast<std::uint32_t>(st.st_ctim.tv_nsec))) ||
                                (rules.full() && (entry.ino != static_cast<std::uint32_t>(st.st_ino) ||
                                                  entry.uid != st.st_uid || entry.gid != st.st_gid)) ||
                                size_changed;
            if (size_changed && entry.size != 0) {
                report(entry.path, GIT_STATUS_WT_MODIFIED);
                continue;
            }
            bool unknown_size = entry.size == 0 && entry.id != EMPTY_BLOB;
            bool racy = racily_clean(index_.file_mtime, entry.mtime_s);
            if (!stat_changed && !unknown_size && !racy)
                continue;
            StatKey key = key_of(st);
            if (known_clean_ && known_clean_->clean(entry.path, key, entry.id)) {
                trusted_verdict_ = true;
                continue;
            }
            bool kept = lasting(st, now);
            bool carriage_return = false;
            auto id = is_link ? hash_link(dir, name.c_str())
                              : hash_file(dir, name.c_str(), static_cast<std::uint64_t>(st.st_size),
                                          carriage_return);
            bool clean = id && *id == entry.id;
            if (is_link && !clean) {
                report(entry.path, GIT_STATUS_WT_MODIFIED);
            } else if (!is_link || kept) {
                // A regular file's verdict waits for the walk's end: filters may change its content
                // first, also those a ".gitattributes" found meanwhile asks for.
                std::lock_guard lock(mutex_);
                hashed_.push_back({i, key, is_link, clean, kept, carriage_return});
            }
        }
    }

    const IndexData &index_;
    std::vector<Folder> folders_;
    std::string root_;
    Settings settings_;
    const project::IgnoreRules info_exclude_;
    const project::IgnoreRules global_excludes_;
    Batch batch_;
    std::mutex mutex_;
    std::vector<StatusItem> items_;
    std::shared_ptr<const CleanVerdicts> known_clean_;
    std::vector<Hashed> hashed_;
    std::vector<std::uint32_t> gitlinks_;
    std::atomic<bool> failed_ = false;
    std::atomic<bool> saw_attributes_ = false;
    std::atomic<bool> trusted_verdict_ = false;
    std::vector<std::string> attribute_files_;
    // Blobs are read one at a time: the readers are not made for several threads.
    BlobReader ignore_blob_;
    std::mutex blob_mutex_;
};

// Whether attributes may ask for a change other than end-of-line conversion (a filter driver, ident
// expansion, a working-tree encoding): any attribute file that names one, or one that cannot be
// read. `walked` are the ".gitattributes" files of the working tree; one the index holds but the
// working tree lacks is read from the index, so it counts as unknown.
bool content_filters_possible(const EngineRepository &repo, const IndexData &index,
                              std::vector<std::string> walked) {
    std::vector<std::optional<fs::path>> files = {fs::path(repo.common_dir) / "info" / "attributes",
                                                  repo.config.path("core.attributesfile"),
                                                  repo.config.user_file("attributes")};
    for (const auto &path : walked)
        files.push_back(fs::path(repo.root) / path);
    for (const auto &file : files) {
        if (!file)
            continue;
        std::string text;
        switch (read_file(*file, PATTERN_FILE_LIMIT, false, text)) {
        case FileRead::Absent:
            continue;
        case FileRead::Refused:
            return true;
        case FileRead::Read:
            break;
        }
        for (const char *word : {"filter", "ident", "encoding"})
            if (text.find(word) != std::string::npos)
                return true;
    }
    std::sort(walked.begin(), walked.end());
    for (const auto &entry : index.entries)
        if ((entry.path == ".gitattributes" || entry.path.ends_with("/.gitattributes")) &&
            !std::binary_search(walked.begin(), walked.end(), entry.path))
            return true;
    return false;
}

using None = std::optional<std::vector<StatusItem>>;

// No answer, and why where asked.
None decline(std::string *declined, std::string reason) {
    if (declined)
        *declined = std::move(reason);
    return None{};
}

} // namespace lx_git_status_engine
} // namespace

Result<std::optional<std::vector<StatusItem>>> engine_status(const EngineRepository &repo,
                                                             std::string *declined) {
    using lx_git_status_engine::Settings, lx_git_status_engine::Walk,
        lx_git_status_engine::content_filters_possible, lx_git_status_engine::decline;
    const ConfigSource &config = repo.config;
    fs::path git_dir = repo.git_dir;
    if (auto reason = engine_declines(config, repo.common_dir != repo.git_dir))
        return decline(declined, std::move(*reason));
    // An extension whose meaning the entries alone do not tell.
    auto index = read_index(git_dir / "index");
    if (!index)
        return decline(declined, "an index our reader cannot read");
    if (index->incomplete)
        return decline(declined, "an index extension that changes what its entries say");
    // A sparse index's folders are compared with HEAD as the trees they name; the working tree is
    // compared only where it holds some of their files.
    auto sources = AttributeSources::of(config, git_dir);
    std::optional<IndexData> present;
    if (index->sparse) {
        present = LX_TRY(present_files(*index, repo.load, repo.root, sources));
        if (present->incomplete)
            return decline(declined, "a sparse index whose files the engine cannot tell");
    }
    const IndexData &working = present ? *present : *index;
    // In a cone, git reads no attribute file from the index for a folder outside it, yet compares
    // such a file with the working tree as any other where its entry is not skip-worktree: the
    // attributes come from the index less those files, the comparison from the whole index.
    std::optional<IndexData> without_outside;
    if (sources.cone() && working.has_attributes) {
        without_outside = working;
        if (!hide_attributes(*without_outside, sources, repo.root + "/"))
            without_outside.reset();
    }
    const IndexData &attributes = without_outside ? *without_outside : working;

    Settings settings;
    settings.filemode = config.flag("core.filemode", true);
    settings.stat = StatRules::of(config);
    // Content may go through end-of-line conversion or filters, which libgit2 applies.
    bool filters = filters_possible(config, attributes, repo.common_dir);
    settings.ignorecase = config.flag("core.ignorecase", false);
    settings.symlinks = config.flag("core.symlinks", true);
    settings.clear_present = clears_present_files(config, git_dir);

    auto info_exclude = read_rules(fs::path(repo.common_dir) / "info" / "exclude", settings.ignorecase);
    auto excludes_file = config.path("core.excludesfile");
    if (!excludes_file)
        excludes_file = config.user_file("ignore");
    auto global_excludes = read_rules(excludes_file, settings.ignorecase);

    const std::string &root = repo.root;
    auto known_clean = remembered_verdicts(repo.git_dir);
    auto start_walk = [&](std::shared_ptr<const CleanVerdicts> known) {
        auto walk = std::make_shared<Walk>(working, root, settings, info_exclude, global_excludes,
                                           std::move(known), repo.ignore_blob);
        walk->start();
        // Helpers that start after the work is done return at once, touching only the walk they
        // hold; the calling thread does whatever the pool has no thread for, so a busy pool slows
        // the status but never blocks it.
        unsigned helpers = std::min(8u, std::max(1u, std::thread::hardware_concurrency())) - 1;
        for (unsigned h = 0; h < helpers; ++h)
            runtime::spawn_blocking([walk] { walk->help(); });
        return walk;
    };
    auto walk = start_walk(known_clean);

    std::vector<StatusItem> staged;
    auto staged_result = repo.staged(*index, staged);
    walk->help();
    LX_TRY_VOID(staged_result);
    // The verdicts hold only under the attributes they were reached under, which the walk tells
    // (the ".gitattributes" it met): where those changed since, a walk that trusted one is done again
    // without them. Taken before any filter reads the attributes below.
    std::optional<std::string> basis;
    std::vector<std::string> attribute_files;
    bool dropped = false;
    for (bool again = true; again;) {
        again = false;
        if (walk->failed())
            return decline(declined, "a folder the walk could not list, or names that differ only in case");
        attribute_files = walk->take_attribute_files();
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        basis = attribute_basis(root + "/", attribute_files, attributes, config, repo.common_dir, now);
        if (known_clean && !known_clean->reached_under(basis)) {
            again = walk->trusted_a_verdict();
            known_clean = nullptr;
            dropped = true;
            if (again) {
                walk = start_walk(nullptr);
                walk->help();
            }
        }
    }
    auto items = walk->take_items();
    if (!submodule_items(repo, working, staged, walk->take_gitlinks(), items))
        return decline(declined, "a submodule the engine does not model");

    // An untracked ".gitattributes" is read by git as any other: files hashed as they are must then
    // go through the filters it may ask for.
    // Content without a carriage return leaves end-of-line conversion as it came: only where the
    // attributes may ask for more is every file hashed through the filters.
    bool filtered = filters || walk->saw_attributes();
    auto hashed_files = walk->take_hashed();
    bool any_content_filter = filtered && !hashed_files.empty() &&
                              content_filters_possible(repo, attributes, std::move(attribute_files));
    std::shared_ptr<CleanVerdicts> cache;
    for (const auto &hashed : hashed_files) {
        const IndexEntry &entry = working.entries[hashed.entry];
        bool clean = hashed.clean;
        if (filtered && !hashed.link && (hashed.carriage_return || any_content_filter)) {
            auto id = repo.filtered_hash(attributes, entry);
            clean = id && *id == entry.id;
        }
        if (!clean) {
            items.push_back({std::string(entry.path), GIT_STATUS_WT_MODIFIED});
        } else if (hashed.lasting) {
            if (!cache)
                cache = known_clean ? std::make_shared<CleanVerdicts>(*known_clean)
                                    : std::make_shared<CleanVerdicts>();
            cache->add(std::string(entry.path), hashed.stat, entry.id);
        }
    }
    if (cache) {
        cache->set_basis(std::move(basis));
        remember_verdicts(repo.git_dir, std::move(cache));
    } else if (dropped) {
        remember_verdicts(repo.git_dir, nullptr);
    }
    items.insert(items.end(), std::make_move_iterator(staged.begin()), std::make_move_iterator(staged.end()));
    return std::optional(merged_by_path(std::move(items)));
}

std::vector<StatusItem> merged_by_path(std::vector<StatusItem> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const StatusItem &a, const StatusItem &b) { return a.path < b.path; });
    std::vector<StatusItem> merged;
    merged.reserve(items.size());
    for (auto &item : items) {
        if (!merged.empty() && merged.back().path == item.path)
            merged.back().status |= item.status;
        else
            merged.push_back(std::move(item));
    }
    return merged;
}

void strip_marks(std::vector<StatusItem> &items) {
    for (auto &item : items)
        item.status &= ~(UNTRACKED_MARK | UNTRACKED_CONTENT_MARK);
}

namespace {
namespace lx_git_status_engine {

// Whether the file at `full` keeps the stat data git recorded in `entry` when it last hashed it;
// the size is left out where git wrote the entry in the second it hashed the file (zero).
bool stat_kept(const std::string &full, const IndexEntry &entry, bool trust_ctime) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return entry.mtime_s == static_cast<std::uint32_t>(st.st_mtim.tv_sec) &&
           entry.mtime_ns == static_cast<std::uint32_t>(st.st_mtim.tv_nsec) &&
           (!trust_ctime || (entry.ctime_s == static_cast<std::uint32_t>(st.st_ctim.tv_sec) &&
                             entry.ctime_ns == static_cast<std::uint32_t>(st.st_ctim.tv_nsec))) &&
           entry.ino == static_cast<std::uint32_t>(st.st_ino) && entry.uid == st.st_uid &&
           entry.gid == st.st_gid && (entry.size == 0 || entry.size == static_cast<std::uint32_t>(st.st_size));
}

} // namespace lx_git_status_engine
} // namespace

std::optional<ObjectId> filtered_blob(git_repository &repo, const std::string &root, const IndexEntry &entry,
                                      std::vector<git_oid> &missing) {
    using lx_git_status_engine::stat_kept;
    git_oid id;
    std::string path(entry.path);
    std::string full = root + "/" + path;
    auto unrun = unrun_filter(repo, path);
    if (!unrun) {
        git_error_clear();
        return std::nullopt;
    }
    // Such a file cannot be hashed as git hashes it: it counts as unchanged while its stat data is
    // what git recorded when it last hashed it, and as changed otherwise.
    if (*unrun) {
        auto config = config_snapshot(repo);
        bool trust_ctime = !config || WorktreeLayered(*config, worktree_settings(*config, git_folder(repo)))
                                          .flag("core.trustctime", true);
        return stat_kept(full, entry, trust_ctime) ? std::optional(entry.id) : std::nullopt;
    }
    MissedObjects missed(repo);
    int rc = git_repository_hashfile(&id, &repo, full.c_str(), GIT_OBJECT_BLOB, path.c_str());
    if (rc < 0)
        git_error_clear();
    if (auto lacking = missed.lacking(); !lacking.empty()) {
        missing.insert(missing.end(), lacking.begin(), lacking.end());
        return std::nullopt;
    }
    if (rc < 0)
        return std::nullopt;
    ObjectId out;
    std::memcpy(out.data(), id.id, out.size());
    return out;
}

std::optional<std::string> missing_object(git_repository &repository, const ObjectId &id) {
    git_oid oid;
    std::memcpy(oid.id, id.data(), id.size());
    return missing_object(repository, oid);
}

std::optional<std::string> bounded_blob(git_repository &repo, const ObjectId &id, std::uint64_t limit) {
    git_oid oid;
    std::memcpy(oid.id, id.data(), id.size());
    git_odb *raw_odb = nullptr;
    if (git_repository_odb(&raw_odb, &repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::unique_ptr<git_odb, Deleter<git_odb_free>> odb(raw_odb);
    std::size_t size = 0;
    git_object_t type{};
    if (git_odb_read_header(&size, &type, odb.get(), &oid) < 0 || type != GIT_OBJECT_BLOB || size > limit) {
        git_error_clear();
        return std::nullopt;
    }
    git_blob *raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, &repo, &oid) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    Blob blob(raw_blob);
    return std::string(static_cast<const char *>(git_blob_rawcontent(blob.get())),
                       static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

TreeLoader tree_loader(git_repository &repo) {
    return [&repo](const ObjectId &id) -> Result<TreeItems> {
        git_oid oid;
        std::memcpy(oid.id, id.data(), id.size());
        git_tree *raw_tree = nullptr;
        LX_TRY_VOID(git(git_tree_lookup(&raw_tree, &repo, &oid)));
        Tree tree(raw_tree);
        TreeItems items(git_tree_entrycount(tree.get()));
        for (std::size_t k = 0; k < items.size(); ++k) {
            const git_tree_entry *entry = git_tree_entry_byindex(tree.get(), k);
            items[k].name = git_tree_entry_name(entry);
            items[k].mode = git_tree_entry_filemode(entry);
            std::memcpy(items[k].id.data(), git_tree_entry_id(entry)->id, items[k].id.size());
        }
        return items;
    };
}

Result<std::optional<ObjectId>> head_tree_id(git_repository &repo) {
    std::optional<ObjectId> head_tree;
    if (auto head = head_oid(repo)) {
        ::git_commit *raw_commit = nullptr;
        LX_TRY_VOID(git(git_commit_lookup(&raw_commit, &repo, &*head)));
        Commit commit(raw_commit);
        head_tree.emplace();
        std::memcpy(head_tree->data(), git_commit_tree_id(commit.get())->id, head_tree->size());
    }
    return head_tree;
}

Status staged_changes(git_repository &repo, const TreeLoader &load, const IndexData &index,
                      std::vector<StatusItem> &items) {
    auto head_tree = LX_TRY(head_tree_id(repo));
    return staged_changes(head_tree, load, index, items);
}

Result<std::optional<std::vector<StatusItem>>> native_status(git_repository &repo, std::string *declined) {
    using lx_git_status_engine::decline;
    ensure_libgit2();
    const char *workdir = git_repository_workdir(&repo);
    if (!workdir)
        return decline(declined, "no working tree");
    git_config *raw = nullptr;
    if (git_repository_config_snapshot(&raw, &repo) < 0) {
        git_error_clear();
        return decline(declined, "a configuration libgit2 cannot read");
    }
    ConfigView repository_config{Config(raw)};
    fs::path git_dir = git_folder(repo);
    WorktreeLayered config(repository_config, worktree_settings(repository_config, git_dir));
    std::string root = workdir;
    if (root.size() > 1 && root.ends_with('/'))
        root.pop_back();

    // The walk's helpers read the ignore files a sparse checkout leaves in the index alone through
    // the handle while the calling thread compares HEAD with the index through it: libgit2 lets
    // one thread at a time use a repository (its object database keeps unlocked state), so every
    // read through the handle during the walk takes this lock, and the calling thread holds it for
    // one tree at a time.
    std::mutex handle;
    TreeLoader load = [&handle, read = tree_loader(repo)](const ObjectId &id) {
        std::lock_guard turn(handle);
        return read(id);
    };
    bool index_ready = false, unreadable = false;
    // The objects a partial clone lacks, which git would fetch: gathered, to be named at once.
    std::vector<git_oid> missing;
    EngineRepository engine{
        root,
        git_dir.string(),
        git_repository_commondir(&repo),
        config,
        [&](const IndexData &index, std::vector<StatusItem> &items) -> Status {
            std::optional<ObjectId> head_tree;
            {
                std::lock_guard turn(handle);
                head_tree = LX_TRY(head_tree_id(repo));
            }
            return staged_changes(head_tree, load, index, items);
        },
        [&](const IndexData &attributes, const IndexEntry &entry) -> std::optional<ObjectId> {
            // The end-of-line filter reads the index for the committed content's line ends:
            // libgit2 must see a split or sparse index's entries, or every filtered hash fails.
            if (!index_ready) {
                index_ready = true;
                unreadable = !readable_index(repo, attributes);
            }
            if (unreadable) // the answer is a refusal already
                return std::nullopt;
            return filtered_blob(repo, root, entry, missing);
        },
        load,
        [&](const ObjectId &id, std::uint64_t limit) {
            std::lock_guard turn(handle);
            auto blob = bounded_blob(repo, id, limit);
            // An ignore file is not taken for one without rules for want of its object.
            if (!blob && missing_object(repo, id)) {
                git_oid oid;
                std::memcpy(oid.id, id.data(), id.size());
                missing.push_back(oid);
            }
            return blob;
        },
    };
    auto items = engine_status(engine, declined);
    // What was handed over may hold only what the working tree holds of a sparse index: the
    // calls that follow read the index afresh.
    if (index_ready)
        git_repository_set_index(&repo, nullptr);
    if (!missing.empty())
        return fail(lacking_objects(repo, std::move(missing)).error());
    if (unreadable) // libgit2's own road meets the same index and answers its error
        return decline(declined, "an index libgit2 cannot be handed for the filters");
    if (items && *items)
        strip_marks(**items);
    return items;
}

} // namespace git
