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
#include "git/unrun_filters.h"
#include "git/working_patch.h"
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
using Diff = Owned<::git_diff, git_diff_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;

constexpr const char *DIFF_FAILED = "Could not read Git diff";

// The text collected so far, and whether it passed the cap while the patch was printed.
struct Collector {
    std::string text;
    bool over = false;
};

int collect(const git_diff_delta *, const git_diff_hunk *, const git_diff_line *line, void *payload) {
    auto &c = *static_cast<Collector *>(payload);
    if (c.text.size() > OUTPUT_LIMIT) {
        c.over = true;
        return 1; // stops the printing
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

    // The project folder, opened once for the rest of the request; where no window holds it (the tool
    // server runs in a process of its own), this opening is the project from here on. The path check
    // and the working side are read beneath it, and what libgit2 reaches by the project's path must
    // be that folder's repository, when the diff starts and when it is answered.
    auto folder = project::OpenedRoot::open(root);
    if (!folder)
        return fail(project::held_refusal(folder.error()) ? folder.error() : std::string(DIFF_FAILED));
    LX_TRY_VOID(folder->reached_at(root / ".git", ".git"));

    // A repository without commits has no old side: every file of the path shows as added. HEAD's
    // tree is reached through its commit rather than a revision: libgit2 1.5.1's revision parser
    // keeps the reference it resolved whenever the object it names cannot be read.
    Tree head;
    if (auto id = git::head_oid(*repo)) {
        ::git_commit *raw_commit = nullptr;
        if (git_commit_lookup(&raw_commit, repo.get(), &*id) != 0)
            return fail(DIFF_FAILED);
        git::Commit commit(raw_commit);
        git_tree *raw_tree = nullptr;
        if (git_commit_tree(&raw_tree, commit.get()) != 0)
            return fail(DIFF_FAILED);
        head.reset(raw_tree);
    }

    // A folder as pathspec would widen the diff to everything below it, so only files pass: on
    // disk, and as HEAD has it.
    auto on_disk = project::item_type(*folder, path);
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
    git_index *index = nullptr;
    if (git_repository_index(&index, repo.get()) != 0)
        return fail(DIFF_FAILED);
    git::Index compared(index);
    Collector collector;
    for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
        const git_diff_delta *delta = git_diff_get_delta(diff.get(), i);
        const char *name = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        if (!name || std::string_view(name) != path)
            continue;
        // The working side is the file read beneath the opened project folder, never one libgit2
        // loads by its path.
        auto file =
            git::working_patch(*repo, *folder, *diff, i, options, compared.get(), git::WorkingBase::tree);
        if (!file) {
            const std::string &error = file.error();
            bool named = project::held_refusal(error) || git::is_unrun_filter_refusal(error);
            return fail(named ? error : std::string(DIFF_FAILED));
        }
        if (!file->patch)
            continue; // nothing to print for an unchanged entry
        int rc = git_patch_print(file->patch.get(), collect, &collector);
        if (collector.over)
            return fail("Git diff exceeds the size limit");
        if (rc != 0)
            return fail("Could not read Git diff");
    }
    if (!missed.judge())
        return fail("Could not read Git diff");
    LX_TRY_VOID(folder->reached_at(root / ".git", ".git"));
    return std::move(collector.text);
}

} // namespace mcp
