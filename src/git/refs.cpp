// HEAD and the local branches read by ourselves. Every file is taken only in the exact form git
// writes it; whatever else turns up is left to libgit2.
#include "git/refs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "git/objects.h"
#include "support/utf8.h"

namespace git {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t REF_FILE_LIMIT = 4096;
// 64 MiB (67108864 bytes), against 4096 bytes for HEAD or a loose branch, which each hold a single
// line.
constexpr std::size_t PACKED_LIMIT = 64u << 20;
constexpr std::string_view HEADS = "refs/heads/";

bool lower_hex(std::string_view text) {
    // Exactly forty digits, so a 64-digit SHA-256 id is refused, and so are capital letters.
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A loose reference as git writes it: forty hexadecimal digits and a line end.
std::optional<ObjectId> plain_id(std::string_view text) {
    // Without its line end a file may be cut short, so only exactly 41 bytes can pass.
    if (!text.ends_with('\n'))
        return std::nullopt;
    text.remove_suffix(1);
    if (!lower_hex(text))
        return std::nullopt;
    return parse_object_id(text);
}

// A branch name (below refs/heads/) that git accepts and that reads the same everywhere.
bool plain_branch_name(std::string_view name) {
    if (name.empty() || name == "@" || name.find("..") != std::string_view::npos ||
        name.find("@{") != std::string_view::npos || name.ends_with('.') || name.ends_with(".lock"))
        return false;
    for (char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below
        // 0x20; the cast keeps such names acceptable.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' ||
            c == '[' || c == '\\')
            return false;
    }
    std::size_t start = 0;
    while (true) {
        auto slash = name.find('/', start);
        // For the last part slash is npos, and substr cuts the huge count down to the end of the
        // name. "a/" leaves an empty second part and is refused, as is "a//b".
        std::string_view part = name.substr(start, slash - start);
        if (part.empty() || part.front() == '.' || part.ends_with(".lock"))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// The packed-references file: full names and ids, peeled lines skipped.
std::optional<std::map<std::string, ObjectId>> read_packed(const fs::path &git_dir) {
    std::string text;
    std::map<std::string, ObjectId> refs;
    // No packed file is an ordinary state and gives an empty map; a refused one gives none, which
    // makes the whole read give up.
    switch (read_file(git_dir / "packed-refs", PACKED_LIMIT, false, text)) {
    case FileRead::Absent:
        return refs;
    case FileRead::Refused:
        return std::nullopt;
    case FileRead::Read:
        break;
    }
    // The parsing below relies on this: every find of a line end succeeds, so `end + 1` never
    // wraps around from npos.
    if (!text.empty() && !text.ends_with('\n'))
        return std::nullopt;
    std::string_view rest = text;
    if (rest.starts_with("# pack-refs with:"))
        rest.remove_prefix(rest.find('\n') + 1);
    // A peeled line ("^" and an id) is valid only directly after a reference line, so one at the
    // start or two in a row are refused.
    bool after_ref = false;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line.starts_with('^')) {
            if (!after_ref || !lower_hex(line.substr(1)))
                return std::nullopt;
            after_ref = false;
            continue;
        }
        // 42 is the shortest line possible: forty digits, a space and one character of name.
        if (line.size() < 42 || line[40] != ' ' || !lower_hex(line.substr(0, 40)))
            return std::nullopt;
        std::string_view name = line.substr(41);
        if (name.find_first_of(" \t") != std::string_view::npos || !name.starts_with("refs/"))
            return std::nullopt;
        if (name.starts_with(HEADS) && !plain_branch_name(name.substr(HEADS.size())))
            return std::nullopt;
        // A name listed twice is refused, since nothing tells which id holds. The dereference
        // relies on the digits checked above.
        if (!refs.emplace(std::string(name), *parse_object_id(line.substr(0, 40))).second)
            return std::nullopt;
        after_ref = true;
    }
    return refs;
}

// Every loose branch below `folder` (the name so far in `prefix`): false on anything unusual.
bool loose_branches(const fs::path &folder, const std::string &prefix, std::map<std::string, ObjectId> &out) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing refs/heads itself (empty prefix) means no loose branches. A subfolder gone
    // since its parent was listed is a change under way, and fails.
    if (fd < 0)
        return errno == ENOENT && prefix.empty();
    // On success the stream owns fd and closedir closes it; only on failure must it be closed by
    // hand.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    // Names are gathered and the folder closed before going deeper, so nested branches never hold
    // more than one folder open.
    std::vector<std::pair<std::string, bool>> names; // name, is a folder
    bool ok = true;
    while (dirent *d = ::readdir(dir)) {
        std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
            // Leaves the loop rather than the function, so that closedir still runs. A symbolic
            // link ends here too, as it is not followed.
            ok = false;
            break;
        }
        names.emplace_back(std::string(name), S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    if (!ok)
        return false;
    for (const auto &[name, is_folder] : names) {
        std::string full = prefix + name;
        if (is_folder) {
            if (!loose_branches(folder / name, full + "/", out))
                return false;
            continue;
        }
        std::string text;
        // The name is checked only at a file, with its folders in it: "feature/" and "x" give
        // "feature/x". A leftover "main.lock" thus fails the whole read, while an empty folder
        // adds nothing.
        if (!plain_branch_name(full) ||
            read_file(folder / name, REF_FILE_LIMIT, false, text) != FileRead::Read)
            return false;
        auto id = plain_id(text);
        if (!id)
            return false;
        out.emplace(std::move(full), *id);
    }
    return true;
}

} // namespace

std::optional<LocalRefs> read_local_refs(const fs::path &git_dir) {
    return read_local_refs(git_dir, git_dir);
}

std::optional<LocalRefs> read_local_refs(const fs::path &git_dir, const fs::path &common_dir) {
    std::string head_text;
    if (read_file(git_dir / "HEAD", REF_FILE_LIMIT, false, head_text) != FileRead::Read)
        return std::nullopt;
    std::map<std::string, ObjectId> loose;
    // Loose files are read before the packed one because git packs a branch before deleting its
    // loose file: one packed in between is still found, where the reverse order could miss it in
    // both.
    if (!loose_branches(common_dir / "refs" / "heads", "", loose))
        return std::nullopt;
    auto packed = read_packed(common_dir);
    if (!packed)
        return std::nullopt;

    LocalRefs refs;
    if (head_text.starts_with("ref: ")) {
        std::string_view target = head_text;
        target.remove_prefix(5);
        if (!target.ends_with('\n'))
            return std::nullopt;
        target.remove_suffix(1);
        if (!target.starts_with(HEADS) || !plain_branch_name(target.substr(HEADS.size())))
            return std::nullopt; // HEAD naming something other than a branch
        std::string name(target.substr(HEADS.size()));
        // The loose id wins, as the packed one may be older. Loose keys are short names ("main"),
        // packed keys full ones ("refs/heads/main"). Found in neither, the branch is unborn: head
        // stays none while branch is set.
        if (auto it = loose.find(name); it != loose.end())
            refs.head = it->second;
        else if (auto it = packed->find(std::string(target)); it != packed->end())
            refs.head = it->second;
        refs.branch = std::move(name);
    } else {
        refs.head = plain_id(head_text);
        if (!refs.head)
            return std::nullopt;
    }
    // The map yields names in byte order. A name that is not UTF-8 is left out of the list without
    // failing the read, though HEAD's branch may still be such a name.
    for (const auto &[name, id] : loose)
        if (support::is_utf8(name))
            refs.branches.push_back(name);
    for (const auto &[full, id] : *packed) {
        if (!std::string_view(full).starts_with(HEADS))
            continue;
        std::string name = full.substr(HEADS.size());
        if (!loose.contains(name) && support::is_utf8(name))
            refs.branches.push_back(std::move(name));
    }
    return refs;
}

} // namespace git
