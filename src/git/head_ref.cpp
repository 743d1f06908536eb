// HEAD and the branches read and written beneath the opened git folders (head_ref.h).
#include "git/head_ref.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "git/config_view.h"
#include "git/impl.h"
#include "project/paths_impl.h"
#include "support/fd_io.h"

namespace git {

namespace {
namespace lx_git_head_ref {

// A reference file is a line; packed-refs holds every packed reference of a large repository.
constexpr std::uint64_t REFERENCE_LIMIT = 4096;
// The shift is done in 32-bit unsigned arithmetic before it widens: 256 * 1,048,576 = 268,435,456
// bytes fits, while 4096u << 20 would wrap to 0.
constexpr std::uint64_t PACKED_LIMIT = 256u << 20;
// How many references naming others are followed before the chain counts as broken.
constexpr int SYMBOLIC_STEPS = 5;

// Cuts at the end only, so leading blanks stay and make an id or a "ref: " line unrecognised. The
// result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::optional<git_oid> oid_of(std::string_view hex) {
    // The exact length matters because git_oid_fromstrn also takes shorter prefixes and fills up
    // with zeros. It would accept uppercase digits too, which are refused here.
    if (hex.size() != GIT_OID_HEXSZ || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    git_oid id;
    if (git_oid_fromstrn(&id, hex.data(), hex.size()) != 0)
        return std::nullopt;
    return id;
}

// The text of the loose reference `name` beneath the common folder; none where it has no file.
Result<std::optional<std::string>> loose(const GitFolder &common, std::string_view name) {
    // "refs/heads/topic/a" opens the folder "refs/heads/topic" and reads "a" in it. A name without
    // a slash is read in the common folder itself, through a duplicate so that both cases own
    // their folder.
    auto slash = name.rfind('/');
    auto folder = slash == std::string_view::npos ? Result<GitFolder>(common.duplicate())
                                                  : common.below(name.substr(0, slash));
    if (!folder) {
        // Either error means there is no loose file, so the caller can go on to packed-refs: a
        // parent folder is missing, or, for "refs/heads/a/b", "refs/heads/a" is a file. The errors
        // are told apart by text alone, so these strings must match what GitFolder reports.
        if (folder.error() == "File does not exist" || folder.error() == support::os_error(ENOTDIR))
            return std::optional<std::string>{};
        return fail(folder.error());
    }
    auto text =
        folder->read(slash == std::string_view::npos ? name : name.substr(slash + 1), REFERENCE_LIMIT);
    // A folder of that name holds references below it: the reference itself has no file.
    if (!text && text.error() == "File does not exist")
        return std::optional<std::string>{};
    // Other failures are passed on instead of read as "no file": packed-refs may hold an older
    // value of the same reference.
    return text;
}

std::string zero_or(const std::optional<git_oid> &id) {
    return id ? oid_text(*id) : std::string(GIT_OID_HEXSZ, '0');
}

// The log line libgit2 and git append for a move of HEAD.
Result<std::string> log_line(git_repository &repository, const std::optional<git_oid> &from,
                             const std::optional<git_oid> &to, std::string_view message) {
    git_signature *raw = nullptr;
    // Fails where no user name or email is configured. The move is still logged then, under a
    // placeholder identity, and libgit2's error is cleared so that it is not taken for a later
    // one.
    if (git_signature_default(&raw, &repository) < 0) {
        git_error_clear();
        LX_TRY_VOID(git(git_signature_now(&raw, "unknown", "unknown")));
    }
    std::unique_ptr<git_signature, Deleter<git_signature_free>> who(raw);
    int offset = who->when.offset;
    // The offset is in minutes. The sign is settled before the offset is made positive, or the
    // division would print its own minus signs: -210 gives '-', then 210 / 60 = 3 and 210 % 60 =
    // 30, so "-0330".
    const char sign = offset < 0 || who->when.sign == '-' ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", sign, offset / 60, offset % 60);
    // A log record is a single line, so newlines in the message become spaces. This comes before
    // the trimming below, which then drops the ones at the end.
    std::string text(message);
    for (char &c : text)
        if (c == '\n')
            c = ' ';
    return zero_or(from) + " " + zero_or(to) + " " + who->name + " <" + who->email + "> " +
           std::to_string(static_cast<long long>(who->when.time)) + " " + zone + "\t" +
           std::string(trimmed(text)) + "\n";
}

// Whether git logs HEAD's moves here: unless the configuration turns logging off, and even then
// where HEAD has a log already.
bool logs_head(git_repository &repository, int logs) {
    struct stat st {};
    // A negative `logs` means there is no log folder yet. Links are not followed, so a link named
    // "HEAD" counts as a log here and append_log's O_NOFOLLOW then refuses it.
    if (logs >= 0 && ::fstatat(logs, "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    auto config = config_snapshot(repository);
    // Where no configuration can be read, the move is logged.
    return !config || !is_false(config->text("core.logallrefupdates"));
}

// Appends `line` to the folder's "logs/HEAD", made where missing; where the line cannot be written
// whole, the log is cut back to what it held.
Status append_log(git_repository &repository, const GitFolder &folder, const std::string &line) {
    support::Descriptor logs(::openat(folder.fd(), "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A missing folder is no error yet: whether it gets made depends on logs_head.
    if (!logs.valid() && errno != ENOENT)
        return fail(errno == ELOOP ? std::string(project::SYMBOLIC_LINK) : support::os_error(errno));
    if (!logs_head(repository, logs.get()))
        return {};
    // Made only once logging is decided, so a repository with logging off gets no empty "logs"
    // folder.
    if (!logs.valid())
        logs = LX_TRY(project::open_step(folder.fd(), "logs", true));
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the check for a regular file
    // below turns away what still opens.
    support::Descriptor log(::openat(
        logs.get(), "HEAD", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!log.valid())
        return fail(errno == ELOOP ? std::string(project::SYMBOLIC_LINK) : support::os_error(errno));
    struct stat st {};
    if (::fstat(log.get(), &st) != 0)
        return fail(support::os_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail(support::os_error(EISDIR));
    auto written = support::write_all(log.get(), line);
    // Closing can report a write error that came late, so the line counts as written only after it
    // succeeds. The descriptor may be gone after that, hence the valid() test before the cut,
    // which goes back to the size taken before writing.
    if (written)
        written = log.close();
    if (!written && log.valid())
        (void)::ftruncate(log.get(), st.st_size);
    return written;
}

} // namespace lx_git_head_ref
} // namespace

std::string HeadTarget::text() const {
    return detached() ? oid_text(commit) : reference;
}

std::optional<HeadTarget> head_from_text(std::string_view text) {
    using lx_git_head_ref::oid_of, lx_git_head_ref::trimmed;
    std::string_view line = trimmed(text);
    HeadTarget head;
    // The trimming comes first, so "ref: " with nothing after it shrinks to "ref:", misses this
    // branch and fails as an id.
    if (line.starts_with("ref: ")) {
        head.reference = std::string(trimmed(line.substr(5)));
        int valid = 0;
        ensure_libgit2();
        // The NUL test is needed because c_str() ends at the first NUL: libgit2 would judge only
        // the part before it, while the whole string would be kept as the name.
        if (!head.reference.empty() && head.reference.find('\0') == std::string::npos &&
            git_reference_name_is_valid(&valid, head.reference.c_str()) == 0 && valid)
            return head;
        git_error_clear();
        return std::nullopt;
    }
    auto id = oid_of(line);
    if (!id)
        return std::nullopt;
    head.commit = *id;
    return head;
}

// Looser than head_from_text: a name only has to be non-empty and free of NUL, and libgit2 is not
// asked whether it is valid. Exactly one member of the answer is set.
std::optional<ReferenceText> reference_from_text(std::string_view text) {
    using lx_git_head_ref::oid_of, lx_git_head_ref::trimmed;
    std::string_view line = trimmed(text);
    if (line.starts_with("ref: ")) {
        auto reference = trimmed(line.substr(5));
        if (reference.empty() || reference.find('\0') != std::string_view::npos)
            return std::nullopt;
        return ReferenceText{std::nullopt, std::string(reference)};
    }
    if (auto id = oid_of(line))
        return ReferenceText{*id, {}};
    return std::nullopt;
}

std::optional<git_oid> packed_reference(std::string_view text, std::string_view name) {
    using lx_git_head_ref::oid_of, lx_git_head_ref::trimmed;
    if (name.empty())
        return std::nullopt;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = trimmed(text.substr(start, end - start));
        start = end + 1;
        // For "refs/heads/main" (15 characters) a line must have 40 + 1 + 15 = 56. The length test
        // also keeps the index in range, and it drops "^" lines with a peeled id, which have just
        // 41 characters. A matching line with a malformed id ends the search with none.
        if (line.size() == GIT_OID_HEXSZ + 1 + name.size() && line[GIT_OID_HEXSZ] == ' ' &&
            line.substr(GIT_OID_HEXSZ + 1) == name)
            return oid_of(line.substr(0, GIT_OID_HEXSZ));
    }
    return std::nullopt;
}

Result<HeadTarget> read_head(const GitFolder &folder) {
    using lx_git_head_ref::REFERENCE_LIMIT;
    const std::string shown = (folder.shown() / "HEAD").string();
    auto text = folder.read("HEAD", REFERENCE_LIMIT);
    if (!text)
        return fail("HEAD (\"" + shown + "\") cannot be read: " + text.error());
    // A missing file arrives as an empty value, not as an error. For HEAD it is a failure, while
    // read_reference takes it as a reason to look in packed-refs.
    if (!*text)
        return fail("HEAD (\"" + shown + "\") is missing");
    if (auto head = head_from_text(**text))
        return *head;
    return fail("HEAD (\"" + shown + "\") names neither a reference nor a commit");
}

Result<std::optional<git_oid>> read_reference(const GitFolder &common, std::string_view name) {
    using namespace lx_git_head_ref;
    std::string current(name);
    // Each pass reads one name, loose file first, since that overrides packed-refs. If the fifth
    // file still names another reference the lookup fails, so a long chain without a real loop is
    // refused as well.
    for (int step = 0; step < SYMBOLIC_STEPS; ++step) {
        auto text = LX_TRY(loose(common, current));
        if (!text) {
            auto packed_refs = LX_TRY(common.read("packed-refs", PACKED_LIMIT));
            if (!packed_refs)
                return std::optional<git_oid>{};
            return packed_reference(*packed_refs, current);
        }
        auto read = reference_from_text(*text);
        // A damaged loose file is an error and does not fall back to packed-refs, which could
        // answer with an outdated commit.
        if (!read)
            return fail("The reference \"" + current + "\" names no commit");
        if (read->commit)
            return std::optional(*read->commit);
        current = std::move(read->reference);
    }
    return fail("The reference \"" + std::string(name) + "\" names references in a loop");
}

Result<std::optional<git_oid>> head_commit(const GitFolder &folder, const GitFolder &common) {
    auto head = LX_TRY(read_head(folder));
    if (head.detached())
        return std::optional(head.commit);
    // HEAD belongs to one working tree but branches are shared, so in a linked worktree the two
    // folders differ and the name is looked up in the common one.
    return read_reference(common, head.reference);
}

Status point_head(git_repository &repository, const GitFolder &folder, GitLock &lock, std::string_view name,
                  const std::optional<git_oid> &from, const std::optional<git_oid> &to,
                  std::string_view message) {
    using lx_git_head_ref::append_log, lx_git_head_ref::log_line;
    // As git: the log line first, then the lock takes HEAD's name.
    LX_TRY_VOID(append_log(repository, folder, LX_TRY(log_line(repository, from, to, message))));
    // `name` is written as given, so it must be one that head_from_text accepts, or the next
    // read_head fails.
    return lock.commit("ref: " + std::string(name) + "\n");
}

Status head_names(const GitFolder &folder, std::string_view name) {
    const std::string shown = (folder.shown() / "HEAD").string();
    auto head = read_head(folder);
    if (!head)
        return fail(head.error() + " after the branch switch to \"" + std::string(name) + "\"");
    // A detached HEAD has an empty reference and so fails this test for any real name; the message
    // then shows the commit's id.
    if (head->reference == name)
        return {};
    return fail("HEAD (\"" + shown + "\") names \"" + head->text() + "\" rather than \"" + std::string(name) +
                "\" after the branch switch: `git status` shows where the working tree stands.");
}

} // namespace git
