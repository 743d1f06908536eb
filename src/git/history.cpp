// History and diffs: pages of the commit history, one commit's patch, one file's staged or
// unstaged patch, and a file as committed. Patches go through one printer with a size cap.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "context/build_info.h"
#include "git/commands.h"
#include "git/config_view.h"
#include "git/gitlink_patch.h"
#include "git/history_walk.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/objects.h"
#include "git/patch_options.h"
#include "git/plain_repository.h"
#include "git/single_edit_patch.h"
#include "git/sparse_index.h"
#include "git/window.h"
#include "git/unrun_filters.h"
#include "git/working_patch.h"
#include "project/held_files.h"
#include "support/utf8.h"

namespace git {

bool append_printed(PrintedPatch &patch, std::string_view prefix, std::string_view content) {
    // Checked before the conversion and again after it, so no line is appended past the cap.
    if (patch.text.size() + content.size() + prefix.size() > PATCH_LIMIT) {
        patch.truncated = true;
        return false;
    }
    std::string converted = support::is_utf8(content) ? std::string(content) : support::lossy_utf8(content);
    if (patch.text.size() + converted.size() + prefix.size() > PATCH_LIMIT) {
        patch.truncated = true;
        return false;
    }
    patch.text += prefix;
    patch.text += converted;
    return true;
}

namespace {

using Revwalk = std::unique_ptr<git_revwalk, Deleter<git_revwalk_free>>;
using Diff = std::unique_ptr<git_diff, Deleter<git_diff_free>>;

constexpr std::size_t PAGE = 20;
constexpr std::size_t UNPAGED = 100;

struct Printer {
    PrintedPatch patch;
};

int print_line(const git_diff_delta *, const git_diff_hunk *, const git_diff_line *line, void *payload) {
    auto &patch = static_cast<Printer *>(payload)->patch;
    std::string_view prefix;
    switch (line->origin) {
    case GIT_DIFF_LINE_ADDITION:
        prefix = "+";
        break;
    case GIT_DIFF_LINE_DELETION:
        prefix = "-";
        break;
    case GIT_DIFF_LINE_FILE_HDR:
    case GIT_DIFF_LINE_HUNK_HDR:
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
        break;
    case GIT_DIFF_LINE_BINARY:
        patch.binary = true;
        break;
    default:
        prefix = " ";
        break;
    }
    return append_printed(patch, prefix, std::string_view(line->content, line->content_len)) ? 0 : 1;
}

using Patch = std::unique_ptr<git_patch, Deleter<git_patch_free>>;
using FilterList = std::unique_ptr<git_filter_list, Deleter<git_filter_list_free>>;

} // namespace

// The unstaged patch of one tracked text file without loading libgit2's index, which on a large
// repository costs far more than the diff: our own index reader finds the entry, and the blob is
// compared with the working file after the same clean filters a status would apply. None when the
// case is not the plain one (conflicts, intent-to-add, skip-worktree, assumed unchanged, links,
// executables, a file that is gone or untracked, a configured form of the header lines): the
// general diff answers those.
std::optional<Result<PrintedPatch>> plain_unstaged_patch(git_repository &repo, const fs::path &root,
                                                         const std::string &path,
                                                         const std::optional<IndexData> &index) {
    constexpr std::size_t FILE_LIMIT = 64u << 20; // larger files take the general path
    if (!index || index->incomplete)
        return std::nullopt;
    const IndexEntry *at = plain_entry(*index, path);
    if (!at)
        return std::nullopt;
    auto read = read_plain_file(root, path, FILE_LIMIT);
    if (!read)
        return Result<PrintedPatch>(fail(read.error()));
    auto &working = *read;
    if (!working)
        return std::nullopt;

    git_oid id;
    std::copy(at->id.begin(), at->id.end(), id.id);
    git_blob *raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, &repo, &id) != 0)
        return std::nullopt;
    Blob blob(raw_blob);

    // Loading filters or a diff driver makes libgit2 read the whole index for its attributes, the
    // very cost this road avoids. Where no attribute file and no end-of-line setting can apply,
    // there is nothing to load and the two texts are compared as they are.
    git_config *raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, &repo) != 0)
        return std::nullopt;
    git_diff_options options = patch_options(*raw_config);
    ConfigView config{Config(raw_config)};
    const char *workdir = git_repository_workdir(&repo);
    // The patch below is printed without the repository, so without its configured header form.
    if (!workdir || patch_form_configured(config))
        return std::nullopt;
    const bool attributes =
        filters_possible(config, *index, git_folder(repo)) || attributes_along(workdir, path);
    // In a cone libgit2 must be handed the attribute files git reads, which the general diff does.
    if (attributes && AttributeSources::of(config, git_folder(repo)).cone())
        return std::nullopt;
    FilterList filters;
    if (attributes) {
        auto unrun = unrun_filter(repo, path);
        if (!unrun)
            return std::nullopt;
        if (*unrun)
            return Result<PrintedPatch>(fail(unrun_filter_refusal(path, **unrun, "git diff")));
        git_filter_list *raw_filters = nullptr;
        if (git_filter_list_load(&raw_filters, &repo, blob.get(), path.c_str(), GIT_FILTER_TO_ODB,
                                 GIT_FILTER_DEFAULT) != 0)
            return std::nullopt;
        filters.reset(raw_filters);
    }
    git_buf cleaned = GIT_BUF_INIT;
    // The patch reads the cleaned text until it is printed.
    struct Dispose {
        git_buf &buf;
        ~Dispose() { git_buf_dispose(&buf); }
    } dispose{cleaned};
    std::string_view content = *working;
    if (filters) {
        if (git_filter_list_apply_to_buffer(&cleaned, filters.get(), working->data(), working->size()) != 0)
            return std::nullopt;
        // An empty result may come back without a buffer, which the patch would read as no file.
        content = cleaned.size ? std::string_view(cleaned.ptr, cleaned.size) : std::string_view("");
    }
    std::string_view committed(static_cast<const char *>(git_blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (content == committed)
        return Result<PrintedPatch>(PrintedPatch{});
    git_patch *raw_patch = nullptr;
    int rc = attributes ? git_patch_from_blob_and_buffer(&raw_patch, blob.get(), path.c_str(), content.data(),
                                                         content.size(), path.c_str(), &options)
                        : git_patch_from_buffers(&raw_patch, committed.data(), committed.size(), path.c_str(),
                                                 content.data(), content.size(), path.c_str(), &options);
    Patch patch(raw_patch);
    if (rc != 0)
        return Result<PrintedPatch>(fail(error_text()));
    Printer printer;
    rc = git_patch_print(patch.get(), print_line, &printer);
    if (printer.patch.truncated)
        return Result<PrintedPatch>(std::move(printer.patch));
    if (rc != 0)
        return Result<PrintedPatch>(fail(error_text()));
    return Result<PrintedPatch>(std::move(printer.patch));
}

History History::from_commit(const ::git_commit &commit) {
    auto *c = const_cast<::git_commit *>(&commit); // libgit2 caches the summary in the commit
    History history;
    history.id = oid_text(*git_commit_id(c));
    if (const char *summary = git_commit_summary(c); summary && support::is_utf8(summary))
        history.title = summary;
    if (const git_signature *author = git_commit_author(c);
        author && author->name && support::is_utf8(author->name))
        history.author = author->name;
    history.timestamp = static_cast<std::int64_t>(git_commit_time(c));
    return history;
}

void to_json(nlohmann::ordered_json &json, const History &history) {
    json = nlohmann::ordered_json{{"id", history.id},
                                  {"title", history.title},
                                  {"author", history.author},
                                  {"timestamp", history.timestamp}};
}

void to_json(nlohmann::ordered_json &json, const HistoryPage &page) {
    json = nlohmann::ordered_json::object();
    json["rows"] = page.rows;
    json["more"] = page.more;
}

void to_json(nlohmann::ordered_json &json, const CommitDiff &diff) {
    json = nlohmann::ordered_json::object();
    json["commit"] = diff.commit;
    json["patch"] = diff.patch;
    json["truncated"] = diff.truncated;
}

Result<PrintedPatch> print_patch(git_diff &diff) {
    Printer printer;
    int rc = git_diff_print(&diff, GIT_DIFF_FORMAT_PATCH, print_line, &printer);
    if (printer.patch.truncated)
        return std::move(printer.patch); // the stop the cap caused is not an error
    LX_TRY_VOID(git(rc));
    return std::move(printer.patch);
}

namespace {

// Appends one file's patch to what `printer` holds; the stop the cap causes is not an error.
Status append_patch(git_patch &patch, Printer &printer) {
    int rc = git_patch_print(&patch, print_line, &printer);
    if (printer.patch.truncated)
        return {};
    return git(rc);
}

// A file libgit2 lists as modified because its size changed, whose content turns out the same once
// it is loaded through the filters its attributes ask for (line ends they normalise): libgit2 would
// print its header alone, where git prints nothing for it.
bool same_once_loaded(git_patch &patch) {
    const git_diff_delta &delta = *git_patch_get_delta(&patch);
    if (delta.status == GIT_DELTA_UNMODIFIED)
        return true;
    return delta.status == GIT_DELTA_MODIFIED && delta.old_file.mode == delta.new_file.mode &&
           !git_oid_is_zero(&delta.old_file.id) && git_oid_equal(&delta.old_file.id, &delta.new_file.id) &&
           git_patch_num_hunks(&patch) == 0;
}

// What a diff of the working tree compared: `index` with the files beneath the held folder `root`,
// under `options`.
struct ComparedWorkingTree {
    git_repository &repository;
    const fs::path &root;
    const git_diff_options &options;
    git_index *index;
};

// The patch of a diff, one file at a time, less the files that are the same once loaded. With
// `working`, each working side is the file read beneath its folder.
Result<PrintedPatch> print_changed_files(git_diff &diff, const ComparedWorkingTree *working = nullptr) {
    Printer printer;
    for (std::size_t k = 0, n = git_diff_num_deltas(&diff); k < n; ++k) {
        FilePatch file;
        if (working) {
            file = LX_TRY(
                working_patch(working->repository, working->root, diff, k, working->options, working->index));
        } else {
            git_patch *raw = nullptr;
            int rc = git_patch_from_diff(&raw, &diff, k);
            file.patch.reset(raw);
            LX_TRY_VOID(git(rc));
        }
        if (!file.patch || same_once_loaded(*file.patch))
            continue;
        LX_TRY_VOID(append_patch(*file.patch, printer));
        if (printer.patch.truncated)
            break;
    }
    return std::move(printer.patch);
}

} // namespace

Result<PrintedPatch> print_patch(git_patch &patch) {
    Printer printer;
    LX_TRY_VOID(append_patch(patch, printer));
    return std::move(printer.patch);
}

Result<HistoryPage> history_through_libgit2(git_repository &repo, std::string_view head, std::uint64_t offset,
                                            std::size_t page, std::size_t wanted) {
    git_revwalk *raw = nullptr;
    int rc = git_revwalk_new(&raw, &repo);
    Revwalk walk(raw);
    LX_TRY_VOID(git(rc));
    LX_TRY_VOID(git(git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME)));
    git_oid start = LX_TRY(parse_oid(head));
    LX_TRY_VOID(git(git_revwalk_push(walk.get(), &start)));

    HistoryPage result;
    git_oid id;
    for (std::uint64_t skipped = 0; skipped < offset; ++skipped)
        if (git_revwalk_next(&id, walk.get()) == GIT_ITEROVER)
            return result; // errors while skipping count as skipped commits
    std::size_t read = 0;
    while (read < wanted) {
        rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER)
            break;
        LX_TRY_VOID(git(rc));
        ++read;
        if (result.rows.size() == page)
            continue; // the one beyond the page only tells that there is more
        ::git_commit *raw_commit = nullptr;
        rc = git_commit_lookup(&raw_commit, &repo, &id);
        Commit commit(raw_commit);
        LX_TRY_VOID(git(rc));
        result.rows.push_back(History::from_commit(*commit));
    }
    result.more = read > page;
    return result;
}

Result<HistoryPage> git_history(project::Workspace &workspace, std::string_view window,
                                const std::string &root, std::string_view head, std::uint64_t offset) {
    bool paged = build_info::enabled("git.historyPagination");
    if (!paged && offset != 0)
        return fail("Git history pagination is disabled in this build");
    std::size_t page = paged ? PAGE : UNPAGED;
    std::size_t wanted = paged ? PAGE + 1 : UNPAGED;

    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    // A plain repository is read without libgit2, whose set-up alone costs more than the walk.
    if (auto quick = history_from_objects(selected, head, offset, page, wanted))
        return std::move(*quick);
    auto repo = LX_TRY(repository(selected));
    return history_through_libgit2(*repo, head, offset, page, wanted);
}

Result<CommitDiff> git_commit_diff(project::Workspace &workspace, std::string_view window,
                                   const std::string &root, std::string_view id) {
    auto w = LX_TRY(window_repository(workspace, window, root));
    git_repository &repo = *w.repository;
    const git_oid wanted = LX_TRY(parse_oid(id));
    ::git_commit *raw_commit = nullptr;
    int found = git_commit_lookup(&raw_commit, &repo, &wanted);
    Commit looked_up(raw_commit);
    LX_TRY_VOID(git(found));
    // A shallow clone's boundary commit shows against the empty tree, as git shows it: its parents
    // are not in the repository.
    auto shallow = shallow_commits(git_repository_commondir(&repo));
    ObjectId commit_id;
    std::copy_n(git_commit_id(looked_up.get())->id, commit_id.size(), commit_id.begin());
    bool boundary = shallow && std::binary_search(shallow->begin(), shallow->end(), commit_id);
    const git_oid *parent_id = !boundary && git_commit_parentcount(looked_up.get()) > 0
                                   ? git_commit_parent_id(looked_up.get(), 0)
                                   : nullptr;
    LX_TRY_VOID(fetched_for_patch(repo, parent_id, *looked_up));
    auto commit = LX_TRY(load_commit(repo, wanted));
    Tree parent_tree;
    if (parent_id)
        parent_tree = std::move(LX_TRY(load_commit(repo, *parent_id)).tree);
    git_diff_options options = patch_options(repo);
    git_diff *raw = nullptr;
    int rc = git_diff_tree_to_tree(&raw, &repo, parent_tree.get(), commit.tree.get(), &options);
    Diff diff(raw);
    LX_TRY_VOID(git(rc));
    // Printing reads the attributes of each file, for which libgit2 reads the index: a split or
    // sparse one is handed over first, a sparse one expanded only to the attribute files on the way
    // to the commit's files.
    std::vector<std::string_view> paths;
    for (std::size_t k = 0, n = git_diff_num_deltas(diff.get()); k < n; ++k) {
        const git_diff_delta *delta = git_diff_get_delta(diff.get(), k);
        for (const char *path : {delta->old_file.path, delta->new_file.path})
            if (path)
                paths.emplace_back(path);
    }
    LX_TRY_VOID(readable_index(repo, paths, false));
    auto printed = LX_TRY(print_patch(*diff));
    return CommitDiff{History::from_commit(*commit.commit), std::move(printed.text), printed.truncated};
}

namespace {

// The reply for a printed patch: none for a binary file, an error past the size cap.
Result<std::optional<std::string>> file_diff_reply(PrintedPatch printed) {
    if (printed.truncated)
        return fail("Git diff exceeds the size limit");
    if (printed.binary)
        return std::optional<std::string>{};
    return std::optional(std::move(printed.text));
}

} // namespace

Result<std::optional<std::string>> git_file_diff(project::Workspace &workspace, std::string_view window,
                                                 const std::string &root, std::string_view path,
                                                 bool staged) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    LX_TRY(project::resolve(selected, path));
    // A folder has no patch of its own, but for a submodule's, which its gitlink stands for.
    bool folder = LX_TRY(project::item_type(selected, path)) == project::ItemType::folder;

    std::string spec(path);
    // Read once for every quick road: a large index costs more to read than the diff.
    std::optional<IndexData> index;
    bool index_read = false;
    // A file edited in one place, the common case, needs no libgit2 at all: loading and setting it
    // up would cost a fresh process most of its time.
    if (!staged && !folder) {
        std::optional<Plain> opened;
        if (open_plain(selected, opened) == Opened::Plain) {
            index = read_index(fs::path(opened->git_dir) / "index", spec);
            index_read = true;
            if (auto printed = single_edit_patch(*opened, spec, index))
                return file_diff_reply(LX_TRY(std::move(*printed)));
        }
    }
    auto repo = LX_TRY(repository(selected));
    // A sparse index read for one path has dropped the folder that may hold it.
    if (!index_read || (index && index->sparse))
        index = LX_TRY(whole_index(*repo, spec));
    else if (index)
        clear_present_files(*index, *repo);
    if (gitlink_at(*repo, index, spec, staged)) {
        if (auto printed = gitlink_patch(*repo, selected, spec, staged, index))
            return file_diff_reply(LX_TRY(std::move(*printed)));
    } else if (folder) {
        return fail("Choose a project file");
    }
    // A path the index holds as a folder is no more a file than a folder on disk is, even where a
    // sparse checkout left nothing of it on disk; a diff of it would read the folder's files as
    // deleted, where the sparse index keeps them as one entry. Only an untracked file standing in
    // its place has an unstaged patch of its own.
    bool in_folder_place = false;
    if (index && !std::any_of(index->entries.begin(), index->entries.end(),
                              [&](const IndexEntry &entry) { return entry.path == spec; })) {
        if (auto read = read_index(git_folder(*repo) / "index");
            read && LX_TRY(index_folder(*read, *repo, spec))) {
            if (staged || LX_TRY(project::item_type(selected, spec)) == project::ItemType::missing)
                return fail("Choose a project file");
            in_folder_place = true;
        }
    }
    // git never compares a skip-worktree entry (a file a sparse checkout leaves out and that is not
    // back in the working tree) with the working tree: there is nothing unstaged to show.
    if (!staged && index && skips_worktree(*index, spec))
        return std::optional<std::string>(std::string());
    std::optional<Result<PrintedPatch>> plain = conflict_patch(*repo, selected, spec, staged, index);
    if (!staged && !plain)
        plain = plain_unstaged_patch(*repo, selected, spec, index);
    if (plain)
        return file_diff_reply(LX_TRY(std::move(*plain)));
    std::string_view paths[] = {spec};
    LX_TRY_VOID(readable_index(*repo, paths, true));
    char *specs[] = {spec.data()};
    git_diff_options options = patch_options(*repo);
    options.pathspec = {specs, 1};
    options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    git_diff *raw = nullptr;
    int rc;
    Status judged;
    // Kept until the patch is printed, which looks up the entries the diff compared.
    Index empty;
    std::optional<RacySmudge> smudge;
    git_index *compared = nullptr;
    if (staged) {
        Tree head_tree;
        if (auto head = head_oid(*repo))
            head_tree = std::move(LX_TRY(load_commit(*repo, *head)).tree);
        rc = git_diff_tree_to_index(&raw, repo.get(), head_tree.get(), nullptr, &options);
    } else {
        options.flags |= GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
        // The pathspec also names the folder's entries, which a sparse checkout left off the disk
        // and libgit2 would read as deleted: the untracked file is compared with no index at all.
        if (in_folder_place) {
            git_index *raw_index = nullptr;
            LX_TRY_VOID(git(git_index_new(&raw_index)));
            empty.reset(raw_index);
        }
        // A file git takes for racily clean is compared by its content, as the status compares it;
        // the index is handed over, as the diff would otherwise read it again.
        smudge.emplace(*repo);
        compared = empty ? empty.get() : smudge->index();
        // A file compared by its id alone ("-diff") would show a change that a conversion of its
        // line ends by a blob a partial clone lacks made up.
        MissedObjects missed(*repo);
        rc = git_diff_index_to_workdir(&raw, repo.get(), compared, &options);
        if (rc == 0)
            judged = missed.judge();
    }
    Diff diff(raw);
    LX_TRY_VOID(git(rc));
    LX_TRY_VOID(judged);
    if (staged)
        return file_diff_reply(LX_TRY(print_changed_files(*diff)));
    ComparedWorkingTree working{*repo, selected, options, compared};
    return file_diff_reply(LX_TRY(print_changed_files(*diff, &working)));
}

Result<std::optional<Revision>> git_read_commit(project::Workspace &workspace, std::string_view window,
                                                std::string_view path,
                                                const std::optional<std::string> &commit,
                                                const std::optional<std::string> &root) {
    auto w = LX_TRY(window_repository(workspace, window, root));
    std::optional<std::string_view> id;
    if (commit)
        id = *commit;
    return read_revision(*w.repository, w.root, path, id);
}

} // namespace git
