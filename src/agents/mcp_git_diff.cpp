#include <git2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "agents/mcp.h"
#include "agents/mcp_impl.h"
#include "git/impl.h"
#include "git/patch_options.h"
#include "project/held_files.h"
#include "project/project.h"
#include "support/utf8.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

template <class T, void (*Free)(T *)> struct Freer {
    void operator()(T *p) const noexcept { Free(p); }
};
template <class T, void (*Free)(T *)> using Owned = std::unique_ptr<T, Freer<T, Free>>;
using Tree = Owned<git_tree, git_tree_free>;
using Object = Owned<git_object, git_object_free>;
using Diff = Owned<::git_diff, git_diff_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Patch = Owned<git_patch, git_patch_free>;
using FilterList = Owned<git_filter_list, git_filter_list_free>;

constexpr const char *DIFF_FAILED = "Could not read Git diff";

// The text collected so far, whether it passed the cap while the patch was printed, and the lines
// of the working file that every line printed from the working side must be.
struct Collector {
    std::string text;
    bool over = false;
    std::vector<std::string_view> working;
    bool foreign = false;
};

int collect(const git_diff_delta *, const git_diff_hunk *, const git_diff_line *line, void *payload) {
    auto &c = *static_cast<Collector *>(payload);
    if (c.text.size() > OUTPUT_LIMIT) {
        c.over = true;
        return 1; // stops the printing
    }
    if (line->new_lineno > 0 &&
        (line->origin == GIT_DIFF_LINE_CONTEXT || line->origin == GIT_DIFF_LINE_ADDITION)) {
        auto at = static_cast<std::size_t>(line->new_lineno) - 1;
        if (at >= c.working.size() || c.working[at] != std::string_view(line->content, line->content_len)) {
            c.foreign = true;
            return 1;
        }
    }
    switch (line->origin) {
    case GIT_DIFF_LINE_ADDITION:
        c.text.push_back('+');
        break;
    case GIT_DIFF_LINE_DELETION:
        c.text.push_back('-');
        break;
    case GIT_DIFF_LINE_FILE_HDR:
    case GIT_DIFF_LINE_HUNK_HDR:
    case GIT_DIFF_LINE_BINARY:
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
        break;
    default:
        c.text.push_back(' ');
        break;
    }
    c.text += support::lossy_utf8(std::string_view(line->content, line->content_len));
    return 0;
}

// The lines of `text`, each with its line feed (the last one may have none).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// The working side of the delta as the project holds it: the file read beneath the opened project
// folder and cleaned by the filters a diff applies, or none where the delta has no working side.
// libgit2 reads the working folder by path, so a folder swapped for a link while it read would put
// another file's bytes in the patch: every line the patch prints from the working side is compared
// with these.
Result<std::optional<std::string>> working_side(git_repository &repo, const fs::path &root,
                                                const std::string &path, const git_diff_delta &delta) {
    if (delta.status == GIT_DELTA_DELETED)
        return std::optional<std::string>();
    // The new side's size is the file's as libgit2 met it, or its index blob's where only the index
    // changed, which end-of-line conversion may have made up to half as long.
    constexpr std::uint64_t FLOOR = 64u << 20;
    auto bytes = project::read_file(root, path, std::max<std::uint64_t>(FLOOR, delta.new_file.size * 2));
    if (!bytes)
        return fail(project::held_refusal(bytes.error()) ? bytes.error() : std::string(DIFF_FAILED));
    git_filter_list *raw_filters = nullptr;
    if (git_filter_list_load(&raw_filters, &repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                             GIT_FILTER_ALLOW_UNSAFE) != 0)
        return fail(DIFF_FAILED);
    FilterList filters(raw_filters);
    if (!filters)
        return std::optional(std::move(*bytes));
    git_buf cleaned = GIT_BUF_INIT;
    int rc = git_filter_list_apply_to_buffer(&cleaned, filters.get(), bytes->data(), bytes->size());
    std::optional<std::string> out;
    if (rc == 0)
        out.emplace(cleaned.ptr, cleaned.size);
    git_buf_dispose(&cleaned);
    if (!out)
        return fail(DIFF_FAILED);
    return out;
}

} // namespace

Result<std::string> git_diff(const fs::path &root, std::string_view path) {
    git::ensure_libgit2();

    // libgit2 would follow a linked ".git" anywhere, as the git commands refuse to let it.
    std::error_code ec;
    if (fs::symlink_status(root / ".git", ec).type() == fs::file_type::symlink)
        return fail("Symbolic links are outside the project file scope");

    auto opened = git::open_repository(root);
    if (!opened)
        return fail("Open a Git project");
    git::Repository repo = std::move(*opened);
    const char *workdir = git_repository_workdir(repo.get());
    fs::path top = workdir ? fs::canonical(workdir, ec) : fs::path();
    if (!workdir || ec || !project::same_path(top, root))
        return fail("The selected folder is not a Git project root");

    // A repository without commits has no old side: every file of the path shows as added.
    Tree head;
    git_object *peeled = nullptr;
    if (git_revparse_single(&peeled, repo.get(), "HEAD^{tree}") == 0)
        head.reset(reinterpret_cast<git_tree *>(peeled));

    // A folder as pathspec would widen the diff to everything below it, so only files pass: on
    // disk, and as HEAD has it.
    auto on_disk = project::item_type(root, path);
    if (!on_disk && project::held_refusal(on_disk.error()))
        return fail(on_disk.error());
    if (on_disk && *on_disk == project::ItemType::folder)
        return fail("Path must be an editable email source");
    if (head) {
        git_tree_entry *entry = nullptr;
        if (git_tree_entry_bypath(&entry, head.get(), std::string(path).c_str()) == 0) {
            TreeEntry owned(entry);
            if (git_tree_entry_type(entry) == GIT_OBJECT_TREE)
                return fail("Path must be an editable email source");
        }
    }

    // Recursing into untracked folders matters even for a path in a tracked folder: the pathspec
    // hides the folder's tracked entries from the diff, which then takes the folder for an
    // untracked one and, without recursing, never reaches the untracked file inside it.
    git_diff_options options = git::patch_options(*repo);
    options.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_DISABLE_PATHSPEC_MATCH |
                     GIT_DIFF_SHOW_UNTRACKED_CONTENT | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    std::string spec(path);
    char *specs[] = {spec.data()};
    options.pathspec = {specs, 1};
    // In a partial clone libgit2 takes an index blob it lacks for one without carriage returns, and
    // would print line ends git does not: a diff that met such a blob cannot be read.
    git::MissedObjects missed(*repo);
    ::git_diff *raw_diff = nullptr;
    if (git_diff_tree_to_workdir_with_index(&raw_diff, repo.get(), head.get(), &options) != 0)
        return fail("Could not read Git diff");
    Diff diff(raw_diff);
    if (!missed.judge())
        return fail("Could not read Git diff");

    // The repository's configuration can make the pathspec match without regard to case
    // (core.ignorecase), and a pathspec always matches a folder's contents: only the delta of the
    // file asked for, byte for byte, is printed.
    Collector collector;
    for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta *delta = git_diff_get_delta(diff.get(), i);
        const char *name = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        if (!name || std::string_view(name) != path)
            continue;
        git_patch *raw_patch = nullptr;
        if (git_patch_from_diff(&raw_patch, diff.get(), i) != 0)
            return fail("Could not read Git diff");
        Patch patch(raw_patch);
        if (!patch)
            continue; // nothing to print for an unchanged entry
        const std::string file(path);
        auto working = LX_TRY(working_side(*repo, root, file, *git_patch_get_delta(patch.get())));
        collector.working = working ? lines_of(*working) : std::vector<std::string_view>();
        int rc = git_patch_print(patch.get(), collect, &collector);
        if (collector.foreign)
            return fail(DIFF_FAILED);
        if (collector.over)
            return fail("Git diff exceeds the size limit");
        if (rc != 0)
            return fail("Could not read Git diff");
    }
    if (!missed.judge())
        return fail("Could not read Git diff");
    return std::move(collector.text);
}

} // namespace mcp
