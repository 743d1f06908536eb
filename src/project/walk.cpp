#include "project/walk.h"
#include "support/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "project/ignore_rules.h"
#include "support/text.h"

namespace project {

namespace fs = std::filesystem;

namespace {
using support::os_error;
namespace lx_project_walk {

// git refuses ignore files above this size; so do we, rather than hold a huge file in memory.
constexpr std::size_t RULES_LIMIT = 100 * 1024 * 1024;
constexpr std::size_t MAX_THREADS = 8;

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads a whole file named relative to `dirfd`. A missing file, or one that is not a regular file
// (git does not follow a symbolic link to an ignore file either), reads as none.
Result<std::optional<std::string>> read_file(int dirfd, const char* name, std::size_t limit) {
    Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return std::optional<std::string>{};
        return fail(os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        return fail(os_error(errno));
    if (!S_ISREG(st.st_mode))
        return std::optional<std::string>{};
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return fail("File exceeds the size limit");
    return std::optional<std::string>(LX_TRY(support::read_bounded(fd.fd, static_cast<std::uint64_t>(st.st_size), limit)));
}

std::optional<IgnoreRules> rules_at(int dirfd, const char* name) {
    auto text = read_file(dirfd, name, RULES_LIMIT);
    if (!text || !*text)
        return std::nullopt;
    return IgnoreRules::parse(**text);
}

// The repository's info/exclude for a folder whose entry ".git" is a folder, or a file naming the
// repository ("gitdir: ..."), as in linked worktrees and submodules, whose shared folder holds it.
std::optional<IgnoreRules> exclude_rules(int dirfd, const fs::path& folder) {
    if (auto rules = rules_at(dirfd, ".git/info/exclude"))
        return rules;
    auto link = read_file(dirfd, ".git", 64 * 1024);
    if (!link || !*link)
        return std::nullopt;
    std::string_view text = support::trim_blanks(**link);
    if (!text.starts_with("gitdir:"))
        return std::nullopt;
    fs::path gitdir(std::string(support::trim_blanks(text.substr(7))));
    if (gitdir.is_relative())
        gitdir = folder / gitdir;
    fs::path common = gitdir;
    if (auto shared = read_file(AT_FDCWD, (gitdir / "commondir").c_str(), 64 * 1024); shared && *shared) {
        fs::path named(std::string(support::trim_blanks(**shared)));
        common = named.is_relative() ? gitdir / named : named;
    }
    return rules_at(AT_FDCWD, (common / "info" / "exclude").c_str());
}

// The rules that apply in one folder and below: those of its own ignore files.
struct Level {
    std::shared_ptr<const Level> parent;
    // Inside the root: the folder's path relative to the root ("" for the root itself). Above the
    // root: the root's path relative to the folder, with a trailing "/".
    std::string base;
    bool above = false;
    bool repo_top = false; // holds ".git": rules of git ignore files above it stop here
    IgnoreRules dot_ignore;
    IgnoreRules git_ignore;
    IgnoreRules exclude;
};

// The global excludes file, relative to the top of the repository that holds the root, else to the
// root.
struct Global {
    IgnoreRules rules;
    std::string prefix; // the root relative to that folder, with a trailing "/", or empty
};

std::string_view relative(const Level& level, std::string_view path, std::string& scratch) {
    if (level.above) {
        scratch.assign(level.base);
        scratch.append(path);
        return scratch;
    }
    return level.base.empty() ? path : path.substr(level.base.size() + 1);
}

bool ignored(const Level* top, const Global& global, std::string_view path, bool is_dir, std::string& scratch) {
    for (auto* lv = top; lv; lv = lv->parent.get())
        if (!lv->dot_ignore.empty())
            if (auto m = lv->dot_ignore.match(relative(*lv, path, scratch), is_dir); m != IgnoreMatch::None)
                return m == IgnoreMatch::Ignore;
    for (auto* lv = top; lv; lv = lv->parent.get()) {
        if (!lv->git_ignore.empty())
            if (auto m = lv->git_ignore.match(relative(*lv, path, scratch), is_dir); m != IgnoreMatch::None)
                return m == IgnoreMatch::Ignore;
        if (lv->repo_top)
            break;
    }
    for (auto* lv = top; lv; lv = lv->parent.get()) {
        if (!lv->exclude.empty())
            if (auto m = lv->exclude.match(relative(*lv, path, scratch), is_dir); m != IgnoreMatch::None)
                return m == IgnoreMatch::Ignore;
        if (lv->repo_top)
            break;
    }
    if (global.rules.empty())
        return false;
    std::string_view rel = path;
    if (!global.prefix.empty()) {
        scratch.assign(global.prefix);
        scratch.append(path);
        rel = scratch;
    }
    return global.rules.match(rel, is_dir) == IgnoreMatch::Ignore;
}

bool exists_at(int dirfd, const char* name) {
    struct stat st {};
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The chain of levels for the folders above the root, nearest last, and the global rules' prefix.
std::shared_ptr<const Level> ancestors(const fs::path& root, const WalkOptions& options, Global& global) {
    std::vector<fs::path> above;
    for (fs::path p = root; p.has_relative_path();) {
        p = p.parent_path();
        above.push_back(p);
    }
    // Find the repository that holds the root: git rules of folders above its top never apply.
    std::size_t top = above.size(); // index into `above`; above.size() means none above the root
    bool root_is_top = exists_at(AT_FDCWD, (root / ".git").c_str());
    if (!root_is_top)
        for (std::size_t i = 0; i < above.size(); ++i)
            if (exists_at(AT_FDCWD, (above[i] / ".git").c_str())) {
                top = i;
                break;
            }
    if (!root_is_top && top < above.size())
        global.prefix = root.lexically_relative(above[top]).generic_string() + "/";
    if (!options.parents)
        return nullptr;

    std::shared_ptr<const Level> chain;
    for (std::size_t i = above.size(); i-- > 0;) {
        const fs::path& folder = above[i];
        bool git_applies = options.git_ignore && !root_is_top && i <= top;
        Level level;
        level.above = true;
        level.base = root.lexically_relative(folder).generic_string() + "/";
        Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.fd < 0)
            continue;
        if (options.dot_ignore)
            if (auto rules = rules_at(fd.fd, ".ignore"))
                level.dot_ignore = std::move(*rules);
        if (git_applies) {
            if (auto rules = rules_at(fd.fd, ".gitignore"))
                level.git_ignore = std::move(*rules);
            if (i == top) {
                level.repo_top = true;
                if (auto rules = exclude_rules(fd.fd, folder))
                    level.exclude = std::move(*rules);
            }
        }
        if (level.dot_ignore.empty() && level.git_ignore.empty() && level.exclude.empty() && !level.repo_top)
            continue;
        level.parent = std::move(chain);
        chain = std::make_shared<const Level>(std::move(level));
    }
    return chain;
}

// Opens the folder `rel` ("" for the root) beneath `root_fd`, never through a link at any step and
// never out of the tree: the kernel refuses both in one call where it can, else each step is opened
// on its own without following a link.
int open_beneath(int root_fd, const std::string &rel) {
    static std::atomic<bool> unsupported{false};
    if (rel.empty())
        return ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!unsupported.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return static_cast<int>(fd);
        unsupported.store(true, std::memory_order_relaxed); // an old kernel, or a filter that forbids it
    }
    int folder = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t start = 0; folder >= 0 && start <= rel.size();) {
        std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos)
            slash = rel.size();
        std::string step = rel.substr(start, slash - start);
        int next = ::openat(folder, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        ::close(folder);
        errno = error;
        folder = next;
        start = slash + 1;
    }
    return folder;
}

// The layout of the records that getdents64 fills in.
struct KernelDirent {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

struct Job {
    std::string rel;
    std::shared_ptr<const Level> level;
};

// One entry of a folder, as offsets into the worker's arena until it is handed to the visitor.
struct Item {
    std::uint32_t path, path_len, name, error, error_len;
    WalkKind kind;
    std::optional<std::uint64_t> size;
    std::uint8_t mark = 0;
};

// Per-thread buffers, reused for every folder so that the walk allocates per folder, not per entry.
struct Scratch {
    std::vector<char> dents = std::vector<char>(32 * 1024);
    std::string names;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> raw; // name offset and length in `names`
    std::vector<unsigned char> types;                         // d_type of each raw entry
    std::string arena;
    std::vector<Item> items;
    std::vector<std::string> children;
    std::string relative;
};

class Walker {
public:
    Walker(int root_fd, const WalkOptions& options, const WalkVisitor& visit, Global global)
        : root_fd_(root_fd), options_(options), visit_(visit), global_(std::move(global)) {}

    void run(Job first, unsigned threads) {
        wanted_ = threads;
        pending_.push_back(std::move(first));
        work(0);
        for (auto& t : helpers_)
            t.join();
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void work(unsigned worker) {
        Scratch scratch;
        Job job;
        while (next(job)) {
            try {
                process(job, scratch, worker);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_)
                    failure_ = std::current_exception();
                stop_ = true;
            }
            finished();
        }
    }

    bool next(Job& job) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !pending_.empty() || busy_ == 0; });
        if (stop_ || pending_.empty()) {
            wake_.notify_all();
            return false;
        }
        job = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
        return true;
    }

    void finished() {
        std::lock_guard lock(mutex_);
        --busy_;
        if (busy_ == 0 && pending_.empty())
            wake_.notify_all();
    }

    void push(std::vector<std::string>& children, const std::shared_ptr<const Level>& level) {
        if (children.empty())
            return;
        std::lock_guard lock(mutex_);
        if (stop_)
            return;
        // Reverse, so that the stack hands folders out in the order they were listed.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending_.push_back(Job{std::move(*it), level});
        // Helpers start only once there is more than one folder waiting: a small project is walked
        // by the calling thread alone, without the cost of starting threads.
        while (helpers_.size() + 1 < wanted_ && pending_.size() > helpers_.size() + 1) {
            try {
                auto worker = static_cast<unsigned>(helpers_.size() + 1);
                helpers_.emplace_back([this, worker] { work(worker); });
            } catch (const std::system_error&) {
                wanted_ = static_cast<unsigned>(helpers_.size() + 1); // go on with the threads we have
            }
        }
        if (children.size() == 1)
            wake_.notify_one();
        else
            wake_.notify_all();
    }

    void process(Job& job, Scratch& s, unsigned worker) {
        s.arena.clear();
        s.items.clear();
        s.children.clear();
        s.names.clear();
        s.raw.clear();
        s.types.clear();

        Fd dir(open_beneath(root_fd_, job.rel));
        if (dir.fd < 0) {
            add_error(s, job.rel, WalkKind::Folder, os_error(errno));
            deliver(s, job.level, worker);
            return;
        }
        bool has_gitignore = false, has_ignore = false, has_git = false;
        for (;;) {
            long n = ::getdents64(dir.fd, s.dents.data(), s.dents.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                add_error(s, job.rel, WalkKind::Folder, os_error(errno));
                break;
            }
            if (n == 0)
                break;
            for (long off = 0; off < n;) {
                auto* d = reinterpret_cast<const KernelDirent*>(s.dents.data() + off);
                off += d->reclen;
                const char* name = d->name;
                std::size_t len = std::strlen(name);
                if (name[0] == '.') {
                    if (len == 1 || (len == 2 && name[1] == '.'))
                        continue;
                    std::string_view n(name, len);
                    unsigned char t = d->type;
                    bool plain = t == DT_REG || t == DT_UNKNOWN;
                    if (n == ".gitignore" && plain)
                        has_gitignore = true;
                    else if (n == ".ignore" && plain)
                        has_ignore = true;
                    else if (n == ".git")
                        has_git = true;
                }
                s.raw.emplace_back(static_cast<std::uint32_t>(s.names.size()), static_cast<std::uint32_t>(len));
                s.types.push_back(d->type);
                s.names.append(name, len);
            }
        }

        std::shared_ptr<const Level> level = job.level;
        if ((options_.git_ignore && (has_gitignore || has_git)) || (options_.dot_ignore && has_ignore)) {
            Level own;
            own.base = job.rel;
            if (options_.git_ignore && has_git) {
                own.repo_top = true;
                fs::path folder = root_path_for(job.rel);
                if (auto rules = exclude_rules(dir.fd, folder))
                    own.exclude = std::move(*rules);
            }
            if (options_.git_ignore && has_gitignore)
                load(s, dir.fd, job.rel, ".gitignore", own.git_ignore);
            if (options_.dot_ignore && has_ignore)
                load(s, dir.fd, job.rel, ".ignore", own.dot_ignore);
            if (own.repo_top || !own.git_ignore.empty() || !own.dot_ignore.empty() || !own.exclude.empty()) {
                own.parent = std::move(level);
                level = std::make_shared<const Level>(std::move(own));
            }
        }
        bool check = level != nullptr || !global_.rules.empty();

        for (std::size_t i = 0; i < s.raw.size(); ++i) {
            std::string_view name(s.names.data() + s.raw[i].first, s.raw[i].second);
            if (name[0] == '.' && !options_.hidden)
                continue;
            if (pruned(name))
                continue;
            WalkKind kind;
            switch (s.types[i]) {
            case DT_DIR: kind = WalkKind::Folder; break;
            case DT_REG: kind = WalkKind::File; break;
            case DT_LNK: kind = WalkKind::Symlink; break;
            case DT_UNKNOWN: kind = kind_at(dir.fd, std::string(name).c_str()); break;
            default: kind = WalkKind::Other; break;
            }
            auto path_at = static_cast<std::uint32_t>(s.arena.size());
            if (!job.rel.empty()) {
                s.arena.append(job.rel);
                s.arena.push_back('/');
            }
            auto name_at = static_cast<std::uint32_t>(s.arena.size());
            s.arena.append(name);
            std::string_view path(s.arena.data() + path_at, s.arena.size() - path_at);
            if (check && ignored(level.get(), global_, path, kind == WalkKind::Folder, s.relative)) {
                s.arena.resize(path_at);
                continue;
            }
            Item item{path_at, static_cast<std::uint32_t>(path.size()), name_at, 0, 0, kind, std::nullopt};
            if (kind == WalkKind::File && options_.mark && (item.mark = options_.mark(name)) != 0) {
                // The directory entry told the kind; only the size is asked of the file system, and
                // nothing else it would have to gather.
                struct statx st {};
                if (::statx(dir.fd, s.arena.c_str() + name_at, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                            STATX_SIZE, &st) == 0 &&
                    (st.stx_mask & STATX_SIZE))
                    item.size = static_cast<std::uint64_t>(st.stx_size);
            }
            s.items.push_back(item);
            s.arena.push_back('\0'); // keeps the name usable as a C string for statx above
        }
        deliver(s, level, worker);
    }

    fs::path root_path_for(const std::string& rel) const { return rel.empty() ? root_ : root_ / rel; }

    static WalkKind kind_at(int dirfd, const char* name) {
        struct stat st {};
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return WalkKind::Other;
        if (S_ISDIR(st.st_mode))
            return WalkKind::Folder;
        if (S_ISREG(st.st_mode))
            return WalkKind::File;
        if (S_ISLNK(st.st_mode))
            return WalkKind::Symlink;
        return WalkKind::Other;
    }

    bool pruned(std::string_view name) const {
        for (const auto& p : options_.prune)
            if (support::ascii_iequal(name, p))
                return true;
        return false;
    }

    void load(Scratch& s, int dirfd, const std::string& rel, const char* name, IgnoreRules& into) {
        auto text = read_file(dirfd, name, RULES_LIMIT);
        if (!text) {
            add_error(s, rel.empty() ? std::string(name) : rel + "/" + name, WalkKind::File, text.error());
            return;
        }
        if (*text)
            into = IgnoreRules::parse(**text);
    }

    static void add_error(Scratch& s, const std::string& path, WalkKind kind, const std::string& message) {
        Item item{};
        item.kind = kind;
        item.path = static_cast<std::uint32_t>(s.arena.size());
        item.path_len = static_cast<std::uint32_t>(path.size());
        auto slash = path.rfind('/');
        item.name = item.path + static_cast<std::uint32_t>(slash == std::string::npos ? 0 : slash + 1);
        s.arena.append(path);
        item.error = static_cast<std::uint32_t>(s.arena.size());
        item.error_len = static_cast<std::uint32_t>(message.size());
        s.arena.append(message);
        s.items.push_back(item);
    }

    void deliver(Scratch& s, const std::shared_ptr<const Level>& level, unsigned worker) {
        if (s.items.empty())
            return;
        {
            std::unique_lock<std::mutex> lock;
            if (!options_.concurrent)
                lock = std::unique_lock(deliver_);
            if (stop_)
                return;
            const char* a = s.arena.data();
            for (const Item& item : s.items) {
                // Another thread's visitor may have stopped the walk meanwhile.
                if (options_.concurrent && stop_.load(std::memory_order_relaxed))
                    return;
                WalkEntry entry;
                entry.path = std::string_view(a + item.path, item.path_len);
                entry.name = std::string_view(a + item.name, item.path + item.path_len - item.name);
                entry.kind = item.kind;
                entry.size = item.size;
                entry.mark = item.mark;
                entry.error = std::string_view(a + item.error, item.error_len);
                entry.worker = worker;
                WalkStep step = visit_(entry);
                if (step == WalkStep::Stop) {
                    std::lock_guard q(mutex_);
                    stop_ = true;
                    wake_.notify_all();
                    return;
                }
                if (step == WalkStep::Continue && item.kind == WalkKind::Folder && item.error_len == 0)
                    s.children.emplace_back(entry.path);
            }
        }
        push(s.children, level);
    }

public:
    fs::path root_;

private:
    int root_fd_;
    const WalkOptions& options_;
    const WalkVisitor& visit_;
    Global global_;

    std::mutex mutex_; // guards the fields below
    std::condition_variable wake_;
    std::vector<Job> pending_;
    unsigned busy_ = 0;
    unsigned wanted_ = 1;
    std::vector<std::thread> helpers_;
    std::exception_ptr failure_;
    std::atomic<bool> stop_{false};

    std::mutex deliver_; // one visitor call at a time, unless the visitor is concurrent
};

} // namespace lx_project_walk
} // namespace

unsigned walk_threads(const WalkOptions& options) {
    using lx_project_walk::MAX_THREADS;
    if (options.threads != 0)
        return options.threads;
    return static_cast<unsigned>(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_THREADS));
}

Status walk(const fs::path& root, const WalkOptions& options, const WalkVisitor& visit) {
    using lx_project_walk::Fd;
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0)
        return fail(os_error(errno));
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec)
        canonical = fs::absolute(root, ec);
    return walk(root_fd.fd, canonical, options, visit);
}

Status walk(int root_fd, const fs::path& canonical, const WalkOptions& options, const WalkVisitor& visit) {
    using lx_project_walk::Global, lx_project_walk::Job, lx_project_walk::Level, lx_project_walk::Walker,
        lx_project_walk::ancestors, lx_project_walk::rules_at;

    Global global;
    std::shared_ptr<const Level> chain;
    if (options.git_ignore || options.dot_ignore)
        chain = ancestors(canonical, options, global);
    if (options.git_ignore)
        if (auto file = global_excludes_file())
            if (auto rules = rules_at(AT_FDCWD, file->c_str()))
                global.rules = std::move(*rules);

    Walker walker(root_fd, options, visit, std::move(global));
    walker.root_ = canonical;
    walker.run(Job{std::string(), std::move(chain)}, walk_threads(options));
    return {};
}

} // namespace project
