// libgit2 set-up and the rule by which its failures become the error strings of the Git commands.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "git/impl.h"
#include "git/lock_refusal.h"

namespace git {

void RepositoryFree::operator()(git_repository *repository) const noexcept {
    git_repository_free(repository);
}

namespace {
std::atomic<std::uint64_t> libgit2_calls = 0;
}

void ensure_libgit2() {
    libgit2_calls.fetch_add(1, std::memory_order_relaxed);
    static std::once_flag once;
    std::call_once(once, [] {
        init_libgit2();
        // Objects, the index and refs the core commits are flushed to the device before they are
        // published, so a power loss cannot leave a commit that points at missing objects.
        git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
        accept_extensions();
    });
}

std::uint64_t libgit2_uses() {
    return libgit2_calls.load(std::memory_order_relaxed);
}

std::string index_locked(std::string_view lock) {
    std::string file = "\"" + std::string(lock) + "\"";
    return "The index is locked by another Git program, or by one that stopped before it finished. If "
           "no other Git program is running, remove " +
           file +
           " and try again. / El índice está bloqueado por otro programa de Git, o por uno que se detuvo "
           "antes de terminar. Si no hay otro programa de Git en marcha, elimina " +
           file + " y vuelve a intentarlo.";
}

std::string files_locked(const std::vector<std::string> &locks) {
    if (locks.size() == 1 && fs::path(locks.front()).filename() == "index.lock")
        return index_locked(locks.front());
    auto listed = [&](std::string_view conjunction) {
        std::string text;
        for (size_t i = 0; i < locks.size(); ++i)
            text += std::string(i == 0 ? "" : i + 1 == locks.size() ? conjunction : ", ") + "\"" + locks[i] + "\"";
        return text;
    };
    const bool one = locks.size() == 1;
    return std::string(one ? "A Git file is" : "Git files are") +
           " locked by another Git program, or by one that stopped before it finished. If no other Git "
           "program is running, remove " +
           listed(" and ") + " and try again. / " +
           (one ? "Un archivo de Git está bloqueado" : "Hay archivos de Git bloqueados") +
           " por otro programa de Git, o por uno que se detuvo antes de terminar. Si no hay otro programa "
           "de Git en marcha, elimina " +
           listed(" y ") + " y vuelve a intentarlo.";
}

namespace {

// The lock file named by libgit2's refusal to take git's lock on a file it writes (HEAD, a
// reference, packed-refs, the configuration, the index): it finds "<file>.lock" already there, or
// loses the race to create it. None for any other message.
std::optional<std::string> refused_lock(std::string_view message) {
    for (std::string_view opening : {"failed to lock file '", "failed to create locked file '"}) {
        if (!message.starts_with(opening))
            continue;
        auto rest = message.substr(opening.size());
        auto end = rest.rfind('\'');
        if (end == std::string_view::npos || !rest.substr(0, end).ends_with(".lock"))
            return std::nullopt;
        auto after = rest.substr(end + 1);
        // Created exclusively: only an existing file is a lock held by someone else.
        if (opening.starts_with("failed to create") && after.find("File exists") == std::string_view::npos)
            return std::nullopt;
        return std::string(rest.substr(0, end));
    }
    return std::nullopt;
}

} // namespace

std::string error_text() {
    const git_error *error = git_error_last();
    if (!error || !error->message)
        return "Unknown libgit2 error";
    if (error->klass == GIT_ERROR_INDEX)
        if (auto refusal = unwritable_index_text(error->message))
            return *refusal;
    // libgit2 says only that it failed (its text ends in ": "): the user learns which file holds
    // the lock and what to do about it, as git's own commands tell.
    if (auto lock = refused_lock(error->message))
        return files_locked({*lock});
    return error->message;
}

namespace {

std::string_view class_name(int klass) {
    static constexpr std::string_view names[] = {
        "None",      "NoMemory", "Os",         "Invalid",   "Reference", "Zlib",     "Repository",
        "Config",    "Regex",    "Odb",        "Index",     "Object",    "Net",      "Tag",
        "Tree",      "Indexer",  "Ssl",        "Submodule", "Thread",    "Stash",    "Checkout",
        "FetchHead", "Merge",    "Ssh",        "Filter",    "Revert",    "Callback", "CherryPick",
        "Describe",  "Rebase",   "Filesystem", "Patch",     "Worktree",  "Sha1",     "Http"};
    if (klass >= 0 && static_cast<size_t>(klass) < std::size(names))
        return names[klass];
    return "Unknown";
}

// Names of the specific return codes; anything else counts as the generic failure.
std::string_view code_name(int code) {
    switch (code) {
    case GIT_ENOTFOUND:
        return "NotFound";
    case GIT_EEXISTS:
        return "Exists";
    case GIT_EAMBIGUOUS:
        return "Ambiguous";
    case GIT_EBUFS:
        return "BufSize";
    case GIT_EUSER:
        return "User";
    case GIT_EBAREREPO:
        return "BareRepo";
    case GIT_EUNBORNBRANCH:
        return "UnbornBranch";
    case GIT_EUNMERGED:
        return "Unmerged";
    case GIT_ENONFASTFORWARD:
        return "NotFastForward";
    case GIT_EINVALIDSPEC:
        return "InvalidSpec";
    case GIT_ECONFLICT:
        return "Conflict";
    case GIT_ELOCKED:
        return "Locked";
    case GIT_EMODIFIED:
        return "Modified";
    case GIT_EAUTH:
        return "Auth";
    case GIT_ECERTIFICATE:
        return "Certificate";
    case GIT_EAPPLIED:
        return "Applied";
    case GIT_EPEEL:
        return "Peel";
    case GIT_EEOF:
        return "Eof";
    case GIT_EINVALID:
        return "Invalid";
    case GIT_EUNCOMMITTED:
        return "Uncommitted";
    case GIT_EDIRECTORY:
        return "Directory";
    case GIT_EMERGECONFLICT:
        return "MergeConflict";
    case GIT_EMISMATCH:
        return "HashsumMismatch";
    case GIT_EINDEXDIRTY:
        return "IndexDirty";
    case GIT_EAPPLYFAIL:
        return "ApplyFail";
    case GIT_EOWNER:
        return "Owner";
    default:
        return {};
    }
}

} // namespace

std::string full_error_text(int code) {
    std::string text = error_text();
    const git_error *error = git_error_last();
    int klass = error ? error->klass : GIT_ERROR_NONE;
    if (klass != GIT_ERROR_NONE)
        text += "; class=" + std::string(class_name(klass)) + " (" + std::to_string(klass) + ")";
    if (auto name = code_name(code); !name.empty())
        text += "; code=" + std::string(name) + " (" + std::to_string(code) + ")";
    return text;
}

Status git(int code) {
    if (code < 0)
        return fail(error_text());
    return {};
}

std::string oid_text(const git_oid &id) {
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

Result<git_oid> parse_oid(std::string_view text) {
    ensure_libgit2();
    git_oid id;
    LX_TRY_VOID(git(git_oid_fromstrn(&id, text.data(), text.size())));
    return id;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace git
