// The unstaged patch of a file edited in one place, printed as libgit2 prints it. libgit2's diff
// first trims the lines both texts share at the start and at the end. When what is left on each side
// has no line in common with the other, every line of it changes and no group can move (its first
// line differs from the one after it, its last from the one before), so the one hunk lies exactly
// there. A pure insertion or deletion is moved by the diff's compaction as far down as it can go,
// which is where the longest common start leaves it. Anything else goes through the diff's search
// and its heuristics, which are libgit2's alone: this road declines and libgit2 answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git/config_view.h"
#include "git/sha1.h"
#include "git/single_edit_patch.h"
#include "project/paths_impl.h"

namespace git {

namespace {

constexpr std::size_t FILE_LIMIT = 64u << 20; // larger files take the general path
constexpr std::size_t CONTEXT = 3;
constexpr std::string_view NO_NEWLINE = "\n\\ No newline at end of file\n";

using Lines = std::vector<std::string_view>;

// Lines as the diff compares them: each ends after its '\n', and a last line without one differs
// from the same text with it.
Lines lines_of(std::string_view text) {
    Lines lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return lines;
}

// Whether libgit2 might take the text for binary. It weighs control bytes against printable ones;
// any of them here (or a UTF-16 or UTF-32 byte-order mark) leaves the verdict to libgit2.
bool maybe_binary(std::string_view text) {
    if (text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff"))
        return true;
    return std::any_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\b' && c != 0x1b) ||
               c == 0x7f;
    });
}

// Whether the diff could take the line for a function's first line and name it in a hunk header
// below it. Bytes beyond ASCII count too: whether they are letters is the library's to say.
bool may_name_function(std::string_view line) {
    if (line.empty())
        return false;
    auto c = static_cast<unsigned char>(line.front());
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}

// Whether the changed lines [begin, end) stay where they are: the group would slide up when the line
// before it equals its last line, down when the line after it equals its first.
bool fixed(const Lines &lines, std::size_t begin, std::size_t end) {
    return !(begin > 0 && lines[begin - 1] == lines[end - 1]) &&
           !(end < lines.size() && lines[begin] == lines[end]);
}

bool shares_a_line(const Lines &a, std::size_t a_begin, std::size_t a_end, const Lines &b,
                   std::size_t b_begin, std::size_t b_end) {
    std::unordered_set<std::string_view> seen(b.begin() + static_cast<std::ptrdiff_t>(b_begin),
                                              b.begin() + static_cast<std::ptrdiff_t>(b_end));
    return std::any_of(a.begin() + static_cast<std::ptrdiff_t>(a_begin),
                       a.begin() + static_cast<std::ptrdiff_t>(a_end),
                       [&](std::string_view line) { return seen.contains(line); });
}

ObjectId blob_id(std::string_view content) {
    Sha1 sha;
    blob_header(sha, content.size());
    sha.update(content.data(), content.size());
    return sha.finish();
}

// A side of the hunk header: its first line, 1-based (for no lines, the line before it), and its
// count unless that is 1.
std::string hunk_range(std::size_t start, std::size_t count) {
    std::string text = std::to_string(count ? start + 1 : start);
    if (count != 1)
        text += "," + std::to_string(count);
    return text;
}

} // namespace

bool printed_as_is(std::string_view path) {
    return !path.empty() && std::none_of(path.begin(), path.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c >= 0x7f || c == '"' || c == '\\';
    });
}

Result<std::optional<std::string>> read_plain_file(const fs::path &root, const std::string &path,
                                                   std::size_t limit) {
    auto at = project::open_project_file(root, path, false);
    if (!at) {
        if (at.error() == "File does not exist")
            return std::optional<std::string>{};
        return fail(at.error());
    }
    int fd = ::openat(at->folder.get(), at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::optional<std::string>{};
    struct stat st {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR) &&
        static_cast<std::uint64_t>(st.st_size) <= limit) {
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        char extra;
        if (got == data.size() && ::read(fd, &extra, 1) == 0)
            bytes = std::move(data);
    }
    ::close(fd);
    return bytes;
}

const IndexEntry *plain_entry(const IndexData &index, const std::string &path) {
    auto &entries = index.entries;
    auto at = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const IndexEntry &e, const std::string &p) { return e.path < p; });
    if (at == entries.end() || at->path != path || at->stage() != 0 || at->intent_to_add() ||
        at->skip_worktree() || at->assume_valid() || at->mode != 0100644)
        return nullptr;
    if (auto next = std::next(at); next != entries.end() && next->path == path)
        return nullptr;
    return &*at;
}

std::optional<Result<PrintedPatch>> single_edit_patch(Plain &plain, const std::string &path,
                                                      const std::optional<IndexData> &index) {
    if (!index || index->incomplete || !printed_as_is(path))
        return std::nullopt;
    const IndexEntry *at = plain_entry(*index, path);
    if (!at)
        return std::nullopt;
    // Filters and attributes (a diff driver, a binary mark) are libgit2's to apply, and so is a
    // configured form of the header lines.
    if (filters_possible(plain.config, *index, plain.git_dir) || attributes_along(plain.root, path) ||
        patch_form_configured(plain.config) || plain.config.doubtful())
        return std::nullopt;
    auto read = read_plain_file(plain.root, path, FILE_LIMIT);
    if (!read)
        return Result<PrintedPatch>(fail(read.error()));
    auto &working = *read;
    if (!working)
        return std::nullopt;
    auto blob = plain.objects.read(at->id);
    // libgit2 checks an object's id as it reads it; a damaged one is left to it and its error.
    if (!blob || blob->type != ObjectType::Blob || blob->data.size() > FILE_LIMIT ||
        blob_id(blob->data) != at->id)
        return std::nullopt;
    const std::string &committed = blob->data;
    if (*working == committed)
        return Result<PrintedPatch>(PrintedPatch{});
    if (maybe_binary(committed) || maybe_binary(*working))
        return std::nullopt;

    const Lines old_lines = lines_of(committed), new_lines = lines_of(*working);
    const std::size_t old_count = old_lines.size(), new_count = new_lines.size();
    std::size_t begin = 0;
    while (begin < old_count && begin < new_count && old_lines[begin] == new_lines[begin])
        ++begin;
    std::size_t shared_end = 0;
    while (shared_end < std::min(old_count, new_count) - begin &&
           old_lines[old_count - 1 - shared_end] == new_lines[new_count - 1 - shared_end])
        ++shared_end;
    const std::size_t old_end = old_count - shared_end, new_end = new_count - shared_end;
    if (old_end > begin && new_end > begin &&
        (shares_a_line(old_lines, begin, old_end, new_lines, begin, new_end) ||
         !fixed(old_lines, begin, old_end) || !fixed(new_lines, begin, new_end)))
        return std::nullopt;

    const std::size_t first = begin - std::min(CONTEXT, begin);
    const std::size_t after = std::min(CONTEXT, shared_end);
    if (std::any_of(old_lines.begin(), old_lines.begin() + static_cast<std::ptrdiff_t>(first),
                    may_name_function))
        return std::nullopt;

    PrintedPatch patch;
    auto print = [&patch](std::string_view prefix, std::string_view line) {
        if (!append_printed(patch, prefix, line))
            return false;
        return line.ends_with('\n') || append_printed(patch, "", NO_NEWLINE);
    };
    auto print_all = [&print](std::string_view prefix, const Lines &lines, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (!print(prefix, lines[i]))
                return false;
        return true;
    };
    const std::string old_id = object_id_text(at->id).substr(0, 7);
    const std::string new_id = object_id_text(blob_id(*working)).substr(0, 7);
    const std::string header = "diff --git a/" + path + " b/" + path + "\nindex " + old_id + ".." + new_id +
                               " 100644\n--- a/" + path + "\n+++ b/" + path + "\n";
    const std::string hunk = "@@ -" + hunk_range(first, old_end + after - first) + " +" +
                             hunk_range(first, new_end + after - first) + " @@\n";
    // A unit past the size cap stops the printing, as it stops libgit2's.
    (void)(append_printed(patch, "", header) && append_printed(patch, "", hunk) &&
           print_all(" ", old_lines, first, begin) && print_all("-", old_lines, begin, old_end) &&
           print_all("+", new_lines, begin, new_end) && print_all(" ", old_lines, old_end, old_end + after));
    return Result<PrintedPatch>(std::move(patch));
}

} // namespace git
