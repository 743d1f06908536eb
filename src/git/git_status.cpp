// Where the window's repository stands: branch, HEAD, changed paths, local branches, author.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "git/git_author.h"
#include "git/git_impl.h"
#include "support/utf8.h"

namespace git {

namespace {

// The two masks split libgit2's status word into the two flags of an Entry. A file staged and then
// edited again has 0x2 | 0x100 = 0x102 and sets both. Conflicts count as working changes.
constexpr unsigned STAGED_BITS = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                 GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
constexpr unsigned WORKING_BITS = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                  GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED | GIT_STATUS_CONFLICTED;
// Pins the combined values, so a change to either mask or to libgit2's constants stops the build.
static_assert(STAGED_BITS == 0x1f && WORKING_BITS == 0x8f80);

// True when the index provably holds HEAD's tree, so that comparing the two would find nothing.
bool index_is_head(git_repository &repo) {
    // False only means "not proven": a missing HEAD, a failed lookup or an index without a usable
    // root tree costs the fuller comparison in status_list, never a wrong answer.
    auto head = head_oid(repo);
    if (!head)
        return false;
    git_commit *raw = nullptr;
    if (git_commit_lookup(&raw, &repo, &*head) < 0) {
        // The failure is handled here, so its message must not linger as libgit2's last error.
        git_error_clear();
        return false;
    }
    Commit commit(raw);
    auto cached = index_root_tree(git_folder(repo) / "index");
    return cached && git_oid_equal(&*cached, git_commit_tree_id(commit.get()));
}

// Index and working tree; every untracked file listed by itself (never an untracked folder as one
// entry); no ignored files and no rename detection in either direction, which keeps it fast.
Result<StatusList> status_list(git_repository &repo) {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    // The same list either way; the working-tree side alone when nothing can be staged.
    options.show = index_is_head(repo) ? GIT_STATUS_SHOW_WORKDIR_ONLY : GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list *raw = nullptr;
    int rc = git_status_list_new(&raw, &repo, &options);
    // The list is given an owner before rc is judged, so it is released on failure too.
    return git(rc, StatusList(raw));
}

// The entry's path as the status list reports it (the new path when only the index side exists).
const char *entry_path(const git_status_entry &entry) {
    if (entry.head_to_index && entry.head_to_index->old_file.path)
        return entry.head_to_index->old_file.path;
    if (entry.index_to_workdir && entry.index_to_workdir->old_file.path)
        return entry.index_to_workdir->old_file.path;
    return nullptr;
}

} // namespace

void to_json(nlohmann::ordered_json &json, const Entry &entry) {
    json = nlohmann::ordered_json{{"path", entry.path}, {"staged", entry.staged}, {"working", entry.working}};
}

// A missing branch or head is written as null, so both keys are present in the object.
void to_json(nlohmann::ordered_json &json, const StatusView &view) {
    json = nlohmann::ordered_json::object();
    json["branch"] = view.branch ? nlohmann::ordered_json(*view.branch) : nlohmann::ordered_json(nullptr);
    json["head"] = view.head ? nlohmann::ordered_json(*view.head) : nlohmann::ordered_json(nullptr);
    json["files"] = view.files;
    json["branches"] = view.branches;
    json["name"] = view.name;
    json["email"] = view.email;
}

Result<std::vector<std::string>> local_branches(git_repository &repo) {
    git_branch_iterator *raw = nullptr;
    int rc = git_branch_iterator_new(&raw, &repo, GIT_BRANCH_LOCAL);
    BranchIterator iterator(raw);
    LX_TRY_VOID(git(rc));
    std::vector<std::string> names;
    while (true) {
        git_reference *raw_ref = nullptr;
        git_branch_t type;
        rc = git_branch_next(&raw_ref, &type, iterator.get());
        // Takes ownership on each turn, so the reference is freed on every continue and on the
        // break; after a failed step it simply holds null.
        Reference branch(raw_ref);
        // GIT_ITEROVER is itself negative, so it has to be tested before rc < 0; otherwise the end
        // would count as a broken item and the loop would not finish.
        if (rc == GIT_ITEROVER)
            break;
        if (rc < 0)
            continue; // a broken item is skipped; the iterator moves on
        // The name points into the reference and dies with it at the end of the turn, so it is
        // copied into the list. Names that are not UTF-8 are left out, as JSON text cannot carry
        // them.
        const char *name = nullptr;
        if (git_branch_name(&name, branch.get()) < 0 || !name || !support::is_utf8(name))
            continue;
        names.emplace_back(name);
    }
    return names;
}

Result<StatusView> detail(git_repository &repo) {
    ensure_libgit2();
    StatusView view;
    {
        git_reference *raw = nullptr;
        // Reads HEAD itself without following it, so a new repository whose branch has no commit
        // yet still reports the branch name.
        int rc = git_reference_lookup(&raw, &repo, "HEAD");
        Reference head(raw);
        LX_TRY_VOID(git(rc));
        // A detached HEAD points straight at a commit and is not symbolic, so branch stays unset.
        if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
            std::string_view target = git_reference_symbolic_target(head.get());
            // "refs/heads/" is 11 characters long: "refs/heads/topic/a" gives "topic/a", slashes
            // kept.
            if (target.size() >= 11 && target.starts_with("refs/heads/"))
                view.branch = std::string(target.substr(11));
        }
    }
    view.head = current_head(repo);

    auto list = LX_TRY(status_list(repo));
    size_t count = git_status_list_entrycount(list.get());
    // An upper bound, since entries without a path or with a non-UTF-8 path are dropped below.
    view.files.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry *entry = git_status_byindex(list.get(), i);
        const char *path = entry ? entry_path(*entry) : nullptr;
        if (!path || !support::is_utf8(path))
            continue;
        unsigned bits = entry->status;
        view.files.push_back({path, (bits & STAGED_BITS) != 0, (bits & WORKING_BITS) != 0});
    }

    view.branches = LX_TRY(local_branches(repo));
    // An author that cannot be determined does not fail the view; name and email keep their
    // defaults.
    if (auto identity = git_author::identity(repo)) {
        view.name = std::move(identity->name);
        view.email = std::move(identity->email);
    }
    return view;
}

Result<std::optional<StatusView>> status(const fs::path &root) {
    auto repo = LX_TRY(optional_repository(root));
    // No repository is a normal answer, given as an empty optional; errors from opening or reading
    // one are passed on as failures.
    if (!repo)
        return std::optional<StatusView>{};
    return std::optional(LX_TRY(detail(**repo)));
}

// Uses the same list as the status view but keeps only the paths, and answers an empty list when
// there is no repository.
Result<std::vector<std::string>> tree_changes(const fs::path &root) {
    auto repo = LX_TRY(optional_repository(root));
    if (!repo)
        return std::vector<std::string>{};
    auto list = LX_TRY(status_list(**repo));
    std::vector<std::string> paths;
    size_t count = git_status_list_entrycount(list.get());
    paths.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry *entry = git_status_byindex(list.get(), i);
        const char *path = entry ? entry_path(*entry) : nullptr;
        if (path && support::is_utf8(path))
            paths.emplace_back(path);
    }
    // unique only removes neighbours that are equal, so the sort must come first: b, a, b becomes
    // a, b, b and then a, b.
    std::stable_sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

} // namespace git
