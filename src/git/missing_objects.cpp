// Objects a partial clone has not fetched. git fetches such an object from the clone's promisor
// remote when it needs one; libgit2 knows nothing of that and answers that the object is not found,
// which reads like damage and says nothing the user can act on. A last object source is added to
// the clone's object database that finds nothing and, for an object no other source holds after
// libgit2 has looked again, fails with a reason that says what is missing and how to fetch it. It
// fails rather than answer "not found": a lookup that takes "not found" for "absent" (a path in a
// tree, a file in a commit) would otherwise give a wrong answer where it needs that object. Where
// libgit2 itself takes that failure for absence and goes on, MissedObjects tells whether the answer
// depended on the object.
#include <fcntl.h>
#include <git2/sys/odb_backend.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "git/impl.h"
#include "git/sparse_checkout.h"

namespace git {

struct MissingReporter {
    std::string remote;
    // libgit2 asks every source once, then has the sources look again (a pack may have arrived
    // since they listed theirs) and asks those that can once more: only that second time is the
    // object missing. Set by the look again, taken by the next question.
    std::atomic<bool> looked_again = false;
    // The objects reported while any MissedObjects watches, in order; emptied when none does.
    std::mutex mutex;
    int watchers = 0;
    std::vector<git_oid> met;
};

namespace {

// The source as libgit2 holds it: its own record first, so that libgit2's pointer is ours.
struct Source {
    git_odb_backend backend;
    MissingReporter *reporter;
};

MissingReporter &reporter_of(git_odb_backend *backend) {
    return *reinterpret_cast<Source *>(backend)->reporter;
}

int report(git_odb_backend *backend, const git_oid *id) {
    MissingReporter &reporter = reporter_of(backend);
    if (!reporter.looked_again.exchange(false))
        return GIT_ENOTFOUND;
    {
        std::lock_guard lock(reporter.mutex);
        if (reporter.watchers)
            reporter.met.push_back(*id);
    }
    git_error_set_str(GIT_ERROR_ODB, missing_object_text(*id, reporter.remote).c_str());
    return GIT_ERROR;
}

int read_missing(void **, size_t *, git_object_t *, git_odb_backend *backend, const git_oid *id) {
    return report(backend, id);
}

int read_missing_header(size_t *, git_object_t *, git_odb_backend *backend, const git_oid *id) {
    return report(backend, id);
}

// Whether an object is there is no question of need: absent, and the look again is taken.
int exists_missing(git_odb_backend *backend, const git_oid *) {
    reporter_of(backend).looked_again = false;
    return 0;
}

int look_again(git_odb_backend *backend) {
    reporter_of(backend).looked_again = true;
    return 0;
}

void free_source(git_odb_backend *backend) {
    auto *source = reinterpret_cast<Source *>(backend);
    delete source->reporter;
    delete source;
}

// The reporter added to the repository's object database; null where none was.
MissingReporter *added_reporter(git_odb &odb) {
    for (std::size_t i = 0, n = git_odb_num_backends(&odb); i < n; ++i) {
        git_odb_backend *backend = nullptr;
        if (git_odb_get_backend(&backend, &odb, i) == 0 && backend->read == read_missing)
            return &reporter_of(backend);
    }
    git_error_clear();
    return nullptr;
}

// The repository's object database and the reporter added to it; neither where the database cannot
// be opened, no reporter where none was added.
struct Reporting {
    Odb odb;
    MissingReporter *reporter = nullptr;
};
Reporting reporting(git_repository &repository) {
    git_odb *raw = nullptr;
    if (git_repository_odb(&raw, &repository) < 0) {
        git_error_clear();
        return {};
    }
    Odb odb(raw);
    MissingReporter *reporter = added_reporter(*odb);
    return {std::move(odb), reporter};
}

using ConfigIterator = std::unique_ptr<git_config_iterator, Deleter<git_config_iterator_free>>;

constexpr std::string_view PROMISOR_PREFIX = "remote.", PROMISOR_SUFFIX = ".promisor";

// The remote a "remote.<name>.promisor" entry names (its name as libgit2 gives it: section and key
// in small letters); none for any other entry.
std::optional<std::string_view> promisor_setting(std::string_view name) {
    if (name.size() <= PROMISOR_PREFIX.size() + PROMISOR_SUFFIX.size() || !name.starts_with(PROMISOR_PREFIX) ||
        !name.ends_with(PROMISOR_SUFFIX))
        return std::nullopt;
    return name.substr(PROMISOR_PREFIX.size(), name.size() - PROMISOR_PREFIX.size() - PROMISOR_SUFFIX.size());
}

// The remote git fetches missing objects from: the first with "remote.<name>.promisor" set, else
// the one "extensions.partialClone" names; none for a whole clone. Every entry is read and its name
// compared here: libgit2 1.5.1's pattern-matching iterators keep pcre2's match data of every name
// that does not match, and this runs on every repository opened.
std::optional<std::string> promisor_remote(git_repository &repository) {
    git_config *raw = nullptr;
    if (git_repository_config_snapshot(&raw, &repository) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    Config config(raw);
    std::optional<std::string> remote;
    git_config_iterator *raw_iterator = nullptr;
    if (git_config_iterator_new(&raw_iterator, config.get()) == 0) {
        ConfigIterator entries(raw_iterator);
        git_config_entry *entry = nullptr;
        while (!remote && git_config_next(&entry, entries.get()) == 0) {
            auto name = promisor_setting(entry->name);
            int on = 0;
            if (!name || !entry->value || git_config_parse_bool(&on, entry->value) < 0 || !on)
                continue;
            remote.emplace(*name);
        }
    }
    git_error_clear();
    if (remote)
        return remote;
    git_config *raw_local = nullptr;
    if (git_config_open_level(&raw_local, config.get(), GIT_CONFIG_LEVEL_LOCAL) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    Config local(raw_local);
    git_config_entry *entry = nullptr;
    if (git_config_get_entry(&entry, local.get(), "extensions.partialclone") < 0 || !entry) {
        git_error_clear();
        return std::nullopt;
    }
    if (entry->value && *entry->value)
        remote = entry->value;
    git_config_entry_free(entry);
    return remote;
}

// Whether the working file at `path` may hold a carriage return: anything but a regular file read
// whole without one may.
bool may_hold_carriage_return(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    struct stat st {};
    bool held = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    char buffer[65536];
    while (!held) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            held = n < 0;
            break;
        }
        held = std::memchr(buffer, '\r', static_cast<std::size_t>(n)) != nullptr;
    }
    ::close(fd);
    return held;
}

bool oid_less(const git_oid &a, const git_oid &b) {
    return git_oid_cmp(&a, &b) < 0;
}

bool oid_same(const git_oid &a, const git_oid &b) {
    return git_oid_equal(&a, &b);
}

// `ids` sorted, each once.
void sort_unique(std::vector<git_oid> &ids) {
    std::sort(ids.begin(), ids.end(), oid_less);
    ids.erase(std::unique(ids.begin(), ids.end(), oid_same), ids.end());
}

bool file_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK;
}

} // namespace

std::string missing_object_text(const git_oid &id, std::string_view remote) {
    std::string text = oid_text(id);
    return "This partial clone has not fetched the object " + text + " yet. Fetch it with `git fetch " +
           std::string(remote) + " " + text + "`, then try again.";
}

std::string missing_objects_text(std::span<const git_oid> ids, std::string_view remote) {
    if (ids.size() == 1)
        return missing_object_text(ids.front(), remote);
    std::size_t named = std::min(ids.size(), MAX_NAMED_OBJECTS);
    std::string command = "git fetch " + std::string(remote);
    for (std::size_t k = 0; k < named; ++k)
        command += " " + oid_text(ids[k]);
    std::string text = "This partial clone has not fetched the " + std::to_string(ids.size()) +
                       " objects this needs yet. Fetch ";
    text += named < ids.size() ? "the first " + std::to_string(named) : std::string("them");
    return text + " with `" + command + "`, then try again.";
}

Status lacking_objects(git_repository &repository, std::vector<git_oid> ids) {
    if (ids.empty())
        return {};
    sort_unique(ids);
    auto remote = reported_remote(repository);
    return fail(missing_objects_text(ids, remote ? *remote : std::string("origin")));
}

Status report_missing_objects(git_repository &repository) {
    auto remote = promisor_remote(repository);
    if (!remote)
        return {};
    return report_missing_objects(repository, *remote);
}

Status report_missing_objects(git_repository &repository, const std::string &remote) {
    git_odb *raw = nullptr;
    LX_TRY_VOID(git(git_repository_odb(&raw, &repository)));
    Odb odb(raw);
    if (added_reporter(*odb))
        return {};
    auto *source = new Source{};
    source->reporter = new MissingReporter{remote};
    git_odb_init_backend(&source->backend, GIT_ODB_BACKEND_VERSION);
    source->backend.read = read_missing;
    source->backend.read_header = read_missing_header;
    source->backend.exists = exists_missing;
    source->backend.refresh = look_again;
    source->backend.free = free_source;
    // Below every source of libgit2's own (loose objects 1, packs 2, alternates likewise).
    int rc = git_odb_add_backend(odb.get(), &source->backend, 0);
    if (rc < 0)
        free_source(&source->backend);
    return git(rc);
}

NeededObjects::NeededObjects(git_repository &repository) : repository_(&repository) {
    auto found = reporting(repository);
    odb_ = std::move(found.odb);
    reporter_ = found.reporter;
}

NeededObjects::~NeededObjects() = default;

bool NeededObjects::lacks(const git_oid &id) {
    return reporter_ && !git_odb_exists(odb_.get(), &id);
}

void NeededObjects::need(const git_oid &id) {
    if (lacks(id))
        lacking_.push_back(id);
}

void NeededObjects::compare(const git_oid *from, const git_oid &to, bool both,
                            const std::function<bool(std::string_view path)> &wanted) {
    if (!reporter_)
        return;
    // The two trees at one folder (none where that side has no tree there), walked without
    // recursion: a folder libgit2 finds the same on both sides it passes over.
    struct Pair {
        std::optional<git_oid> from, to;
        std::string prefix; // the folder's path with its trailing "/", empty at the top
    };
    std::vector<Pair> pending;
    pending.push_back({from ? std::optional(*from) : std::nullopt, to, ""});
    auto load = [&](const std::optional<git_oid> &id, Tree &tree) {
        if (!id)
            return true;
        if (lacks(*id)) {
            lacking_.push_back(*id);
            hidden_ = true;
            return false;
        }
        git_tree *raw = nullptr;
        if (git_tree_lookup(&raw, repository_, &*id) < 0) {
            git_error_clear(); // the operation meets it again, and says what it is
            return false;
        }
        tree.reset(raw);
        return true;
    };
    while (!pending.empty()) {
        Pair pair = std::move(pending.back());
        pending.pop_back();
        Tree old_tree, new_tree;
        bool old_read = load(pair.from, old_tree);
        if (!load(pair.to, new_tree) || !old_read)
            continue;
        // One side of a path: a folder is walked, a file's blob is read where it is wanted.
        auto side = [&](const git_tree_entry *entry, bool blob_read, Pair &next, bool is_to) {
            if (!entry)
                return;
            auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry));
            std::string path = pair.prefix + git_tree_entry_name(entry);
            if (mode == GIT_FILEMODE_TREE)
                (is_to ? next.to : next.from) = *git_tree_entry_id(entry);
            else if (blob_read && file_mode(mode) && wanted(path))
                need(*git_tree_entry_id(entry));
        };
        auto visit = [&](const git_tree_entry *old_entry, const git_tree_entry *new_entry) {
            if (old_entry && new_entry &&
                git_tree_entry_filemode(old_entry) == git_tree_entry_filemode(new_entry) &&
                git_oid_equal(git_tree_entry_id(old_entry), git_tree_entry_id(new_entry))) {
                // Passed over, but libgit2 still reads the folder.
                if (git_tree_entry_filemode(new_entry) == GIT_FILEMODE_TREE &&
                    lacks(*git_tree_entry_id(new_entry))) {
                    lacking_.push_back(*git_tree_entry_id(new_entry));
                    hidden_ = true;
                }
                return;
            }
            const char *name = git_tree_entry_name(new_entry ? new_entry : old_entry);
            Pair next{std::nullopt, std::nullopt, pair.prefix + name + "/"};
            side(old_entry, both, next, false);
            side(new_entry, true, next, true);
            if (next.from || next.to)
                pending.push_back(std::move(next));
        };
        for (std::size_t k = 0, n = new_tree ? git_tree_entrycount(new_tree.get()) : 0; k < n; ++k) {
            const git_tree_entry *entry = git_tree_entry_byindex(new_tree.get(), k);
            visit(old_tree ? git_tree_entry_byname(old_tree.get(), git_tree_entry_name(entry)) : nullptr,
                  entry);
        }
        for (std::size_t k = 0, n = old_tree ? git_tree_entrycount(old_tree.get()) : 0; k < n; ++k) {
            const git_tree_entry *entry = git_tree_entry_byindex(old_tree.get(), k);
            if (!new_tree || !git_tree_entry_byname(new_tree.get(), git_tree_entry_name(entry)))
                visit(entry, nullptr);
        }
    }
}

Status NeededObjects::refusal(std::string_view otherwise) const {
    if (lacking_.empty())
        return {};
    std::vector<git_oid> ids = lacking_;
    sort_unique(ids);
    if (!otherwise.empty() && (hidden_ || ids.size() > MAX_NAMED_OBJECTS))
        return fail(std::string(otherwise));
    return fail(missing_objects_text(ids, reporter_->remote));
}

Status fetched_for_switch(git_repository &repository, ::git_commit &target, const std::string &branch,
                          const std::function<bool(std::string_view path)> &written) {
    NeededObjects needed(repository);
    if (!needed.partial())
        return {};
    std::optional<git_oid> from;
    if (auto head = head_oid(repository)) {
        ::git_commit *raw = nullptr;
        if (git_commit_lookup(&raw, &repository, &*head) < 0) {
            git_error_clear(); // the switch meets it again, and says what it is
            return {};
        }
        from = *git_commit_tree_id(raw);
        git_commit_free(raw);
    }
    needed.compare(from ? &*from : nullptr, *git_commit_tree_id(&target), false, written);
    return needed.refusal("This partial clone has not fetched what the switch to \"" + branch +
                          "\" needs yet. Switch with `git switch " + command_word(branch) +
                          "`, which fetches it.");
}

Status fetched_for_patch(git_repository &repository, const git_oid *parent, ::git_commit &commit) {
    NeededObjects needed(repository);
    if (!needed.partial())
        return {};
    std::optional<git_oid> from;
    if (parent) {
        ::git_commit *raw = nullptr;
        if (git_commit_lookup(&raw, &repository, parent) < 0) {
            git_error_clear(); // the patch meets it again, and says what it is
            return {};
        }
        from = *git_commit_tree_id(raw);
        git_commit_free(raw);
    }
    needed.compare(from ? &*from : nullptr, *git_commit_tree_id(&commit), true,
                   [](std::string_view) { return true; });
    const std::string id = oid_text(*git_commit_id(&commit));
    return needed.refusal("This partial clone has not fetched what the patch of " + id +
                          " needs yet. Fetch it by showing the commit with `git show " + id +
                          "`, then try again.");
}

std::optional<std::string> missing_object(git_repository &repository, const git_oid &id) {
    auto [odb, reporter] = reporting(repository);
    if (!reporter || git_odb_exists(odb.get(), &id))
        return std::nullopt;
    return missing_object_text(id, reporter->remote);
}

std::optional<std::string> reported_remote(git_repository &repository) {
    MissingReporter *reporter = reporting(repository).reporter;
    return reporter ? std::optional(reporter->remote) : std::nullopt;
}

MissedObjects::MissedObjects(git_repository &repository) : repository_(&repository) {
    auto found = reporting(repository);
    odb_ = std::move(found.odb);
    reporter_ = found.reporter;
    if (!reporter_)
        return;
    std::lock_guard lock(reporter_->mutex);
    ++reporter_->watchers;
    start_ = reporter_->met.size();
}

MissedObjects::~MissedObjects() {
    if (!reporter_)
        return;
    std::lock_guard lock(reporter_->mutex);
    if (--reporter_->watchers == 0)
        reporter_->met.clear();
}

std::vector<git_oid> MissedObjects::lacking() const {
    if (!reporter_)
        return {};
    std::vector<git_oid> met;
    {
        std::lock_guard lock(reporter_->mutex);
        met.assign(reporter_->met.begin() + static_cast<std::ptrdiff_t>(start_), reporter_->met.end());
    }
    if (met.empty())
        return {};
    sort_unique(met);
    git_index *raw = nullptr;
    const char *workdir = git_repository_workdir(repository_);
    if (!workdir || git_repository_index(&raw, repository_) < 0) {
        git_error_clear();
        return met;
    }
    Index index(raw);
    // Each object met matters unless every entry naming it has a working file without a carriage
    // return.
    std::vector<bool> named(met.size(), false), matters(met.size(), false);
    for (std::size_t k = 0, n = git_index_entrycount(index.get()); k < n; ++k) {
        const git_index_entry *entry = git_index_get_byindex(index.get(), k);
        auto at = std::lower_bound(met.begin(), met.end(), entry->id, oid_less);
        if (at == met.end() || !git_oid_equal(&*at, &entry->id))
            continue;
        auto place = static_cast<std::size_t>(at - met.begin());
        named[place] = true;
        if (!matters[place] && may_hold_carriage_return(std::string(workdir) + entry->path))
            matters[place] = true;
    }
    std::vector<git_oid> lacking;
    for (std::size_t k = 0; k < met.size(); ++k)
        if (!named[k] || matters[k])
            lacking.push_back(met[k]);
    return lacking;
}

Status MissedObjects::judge() const {
    auto ids = lacking();
    if (ids.empty())
        return {};
    return fail(missing_objects_text(ids, reporter_->remote));
}

Status line_ends_fetched(git_repository &repository, git_index &index,
                         const std::function<bool(const char *path)> &staged) {
    const char *workdir = git_repository_workdir(&repository);
    auto [odb, reporter] = reporting(repository);
    if (!workdir || !reporter)
        return {};
    // Every blob the writer would need, named at once.
    std::vector<git_oid> lacking;
    for (std::size_t k = 0, n = git_index_entrycount(&index); k < n; ++k) {
        const git_index_entry *entry = git_index_get_byindex(&index, k);
        // The entry whose blob the conversion asks about: the path's own, or in a conflict the
        // common ancestor's.
        int stage = GIT_INDEX_ENTRY_STAGE(entry);
        if ((stage != 0 && (stage != 1 || git_index_get_bypath(&index, entry->path, 0))) ||
            (entry->mode & S_IFMT) != S_IFREG || !staged(entry->path) ||
            git_odb_exists(odb.get(), &entry->id))
            continue;
        std::string file = std::string(workdir) + entry->path;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue; // nothing converted there
        // Hashed as it would be staged, but written nowhere.
        MissedObjects missed(repository);
        git_oid id;
        if (git_repository_hashfile(&id, &repository, file.c_str(), GIT_OBJECT_BLOB, entry->path) < 0)
            git_error_clear(); // the writer meets the same failure, and reports it
        auto met = missed.lacking();
        lacking.insert(lacking.end(), met.begin(), met.end());
    }
    return lacking_objects(repository, std::move(lacking));
}

} // namespace git
