// The patch of a submodule's gitlink, as git's diff prints it: the commits on either side as
// "Subproject commit" lines, the working side marked "-dirty" where the submodule's own content
// differs, both weighed by git's reading of the submodule settings, which libgit2 does not share.
#include "git/gitlink_patch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "git/config_view.h"
#include "git/objects.h"
#include "git/single_edit_patch.h"
#include "git/submodules.h"

namespace git {

namespace {

constexpr std::uint32_t GITLINK = 0160000;

bool is_gitlink(std::uint32_t mode) {
    return (mode & 0170000) == GITLINK;
}

const IndexEntry *recorded(const std::optional<IndexData> &index, const std::string &path) {
    if (!index)
        return nullptr;
    for (const auto &entry : index->entries)
        if (entry.path == path && entry.stage() == 0)
            return &entry;
    return nullptr;
}

// A path in conflict has the patch of a conflict, whatever its sides are.
bool unmerged(const IndexData &index, const std::string &path) {
    return std::any_of(index.entries.begin(), index.entries.end(),
                       [&](const IndexEntry &entry) { return entry.path == path && entry.stage() != 0; });
}

// HEAD's entry of `path`: its mode and id; none where HEAD lacks it or has no commit.
struct Committed {
    std::uint32_t mode;
    ObjectId id;
};
Result<std::optional<Committed>> committed(git_repository &repo, const std::string &path) {
    auto head = head_oid(repo);
    if (!head)
        return std::optional<Committed>();
    auto commit = LX_TRY(load_commit(repo, *head));
    git_tree_entry *raw = nullptr;
    int rc = git_tree_entry_bypath(&raw, commit.tree.get(), path.c_str());
    TreeEntry entry(raw);
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        return std::optional<Committed>();
    }
    LX_TRY_VOID(git(rc));
    Committed out{static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get())), {}};
    std::memcpy(out.id.data(), git_tree_entry_id(entry.get())->id, out.id.size());
    return std::optional(out);
}

// `prefix` and `path` as git writes them in a patch's header: in double quotes with C escapes
// where the path holds control bytes, quotes, backslashes or bytes beyond ASCII.
std::string header_name(std::string_view prefix, std::string_view path) {
    if (printed_as_is(path))
        return std::string(prefix) + std::string(path);
    constexpr std::string_view NAMED = "abtnvfr"; // \a (7) to \r (13)
    std::string out = "\"" + std::string(prefix);
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += ch;
        } else if (c == '"' || c == '\\') {
            out += {'\\', ch};
        } else if (c >= 7 && c <= 13) {
            out += {'\\', NAMED[c - 7]};
        } else {
            out += {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7))};
        }
    }
    return out + "\"";
}

// The patch git prints from the commit `before` to `after` (none for a side without the gitlink).
PrintedPatch print(const std::string &path, const std::optional<ObjectId> &before,
                   const std::optional<ObjectId> &after, bool dirty) {
    auto abbreviated = [](const std::optional<ObjectId> &id) {
        return id ? object_id_text(*id).substr(0, 7) : std::string(7, '0');
    };
    std::string a = header_name("a/", path), b = header_name("b/", path);
    std::string text = "diff --git " + a + " " + b + "\n";
    if (!before)
        text += "new file mode 160000\n";
    if (!after)
        text += "deleted file mode 160000\n";
    if (before != after)
        text += "index " + abbreviated(before) + ".." + abbreviated(after) +
                (before && after ? " 160000" : "") + "\n";
    text += before ? "--- " + a + "\n" : std::string("--- /dev/null\n");
    text += after ? "+++ " + b + "\n" : std::string("+++ /dev/null\n");
    text += before && after ? "@@ -1 +1 @@\n" : before ? "@@ -1 +0,0 @@\n" : "@@ -0,0 +1 @@\n";
    if (before)
        text += "-Subproject commit " + object_id_text(*before) + "\n";
    if (after)
        text += "+Subproject commit " + object_id_text(*after) + (dirty ? "-dirty" : "") + "\n";
    PrintedPatch patch;
    (void)append_printed(patch, "", text);
    return patch;
}

// Whether git prints the header as we do: libgit2 answers for a configured form of the header
// lines or of a submodule's patch ("diff.submodule").
bool printed_here(git_repository &repo) {
    auto config = config_snapshot(repo);
    return config && !patch_form_configured(*config) && !config->text("diff.submodule");
}

} // namespace

bool gitlink_at(git_repository &repo, const std::optional<IndexData> &index, const std::string &path,
                bool staged) {
    if (!index || unmerged(*index, path))
        return false;
    if (const IndexEntry *entry = recorded(index, path); entry && is_gitlink(entry->mode))
        return true;
    if (!staged)
        return false;
    auto head = committed(repo, path);
    if (!head) {
        git_error_clear();
        return false;
    }
    return *head && is_gitlink((*head)->mode);
}

std::optional<Result<PrintedPatch>> gitlink_patch(git_repository &repo, const fs::path &root,
                                                  const std::string &path, bool staged,
                                                  const std::optional<IndexData> &index) {
    if (!index || unmerged(*index, path) || !printed_here(repo))
        return std::nullopt;
    const IndexEntry *entry = recorded(index, path);
    if (staged) {
        auto head = committed(repo, path);
        if (!head)
            return Result<PrintedPatch>(fail(head.error()));
        // A change of type prints two patches, the gitlink's weighed by the settings: libgit2's.
        if ((*head && !is_gitlink((*head)->mode)) || (entry && !is_gitlink(entry->mode)))
            return std::nullopt;
        auto settings = SubmoduleSettings::of(repo);
        if (!settings)
            return std::nullopt;
        std::optional<ObjectId> before, after;
        if (*head)
            before = (*head)->id;
        if (entry)
            after = entry->id;
        if (!settings->diff_check(path) || before == after)
            return Result<PrintedPatch>(PrintedPatch{});
        return Result<PrintedPatch>(print(path, before, after, false));
    }
    if (!entry || !is_gitlink(entry->mode))
        return std::nullopt;
    struct stat st {};
    bool gone = ::lstat((root / path).c_str(), &st) != 0;
    if (!gone && !S_ISDIR(st.st_mode))
        return std::nullopt; // a file in the folder's place: a change of type
    auto settings = SubmoduleSettings::of(repo);
    if (!settings)
        return std::nullopt;
    auto check = settings->diff_check(path);
    // git does not look at the folder of an entry it takes for unchanged or leaves alone.
    if (!check || entry->assume_valid() || entry->skip_worktree())
        return Result<PrintedPatch>(PrintedPatch{});
    if (gone)
        return Result<PrintedPatch>(print(path, entry->id, std::nullopt, false));
    auto worktree = submodule_worktree(root / path, *check);
    if (!worktree)
        return std::nullopt;
    // A HEAD that names no commit is not compared, as in git.
    ObjectId head = worktree->head.value_or(entry->id);
    if (head == entry->id && !worktree->dirty)
        return Result<PrintedPatch>(PrintedPatch{});
    return Result<PrintedPatch>(print(path, entry->id, head, worktree->dirty));
}

} // namespace git
