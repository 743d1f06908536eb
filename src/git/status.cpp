// Where the window's repository stands: branch, HEAD, changed paths, local branches, author.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "git/author.h"
#include "git/impl.h"
#include "git/status_engine.h"
#include "git/status_road.h"
#include "support/utf8.h"

namespace git {

namespace {
namespace lx_git_status {

// Turns the status items of a repository into the view sent out as JSON, and into a bare list of
// changed paths. status and tree_changes both start from answer_status on a root path; detail
// starts from an open repository. Where the answer carries no plain form, view_of reads HEAD, the
// branches and the author through libgit2, and view_files reduces each item's bits to two flags.
// The to_json overloads then write the result, StatusView using the Entry one for its files.
constexpr unsigned STAGED_BITS = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                 GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;
// A conflict counts as working only: a path with just GIT_STATUS_CONFLICTED (0x8000) gets staged
// false and working true.
constexpr unsigned WORKING_BITS = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                  GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED | GIT_STATUS_CONFLICTED;
// Pins the masks to the numeric values of libgit2's flags, so a differing header stops the build.
static_assert(STAGED_BITS == 0x1f && WORKING_BITS == 0x8f80);

} // namespace lx_git_status
} // namespace

void to_json(nlohmann::ordered_json &json, const Entry &entry) {
    // A list of thousands of entries: members placed directly, without the initializer list's
    // temporaries and checks.
    json = nlohmann::ordered_json::object();
    // The object's underlying storage is a vector of pairs, and emplace_back on it does not look
    // for an equal key, so the names added here must stay distinct.
    auto &members = json.get_ref<nlohmann::ordered_json::object_t &>();
    members.reserve(3);
    members.emplace_back("path", entry.path);
    members.emplace_back("staged", entry.staged);
    members.emplace_back("working", entry.working);
}

void to_json(nlohmann::ordered_json &json, const StatusView &view) {
    // Room for every member first: a member list that grows copies (not moves) its members, the
    // whole list of files included.
    json = nlohmann::ordered_json::object();
    auto &members = json.get_ref<nlohmann::ordered_json::object_t &>();
    members.reserve(6);
    // A missing branch or head is written as null; the key itself is still present.
    members.emplace_back("branch",
                         view.branch ? nlohmann::ordered_json(*view.branch) : nlohmann::ordered_json());
    members.emplace_back("head", view.head ? nlohmann::ordered_json(*view.head) : nlohmann::ordered_json());
    members.emplace_back("files", view.files);
    members.emplace_back("branches", view.branches);
    members.emplace_back("name", view.name);
    members.emplace_back("email", view.email);
}

std::vector<Entry> view_files(std::vector<StatusItem> items) {
    using lx_git_status::STAGED_BITS, lx_git_status::WORKING_BITS;
    std::vector<Entry> files;
    files.reserve(items.size());
    for (auto &item : items) {
        // JSON text must be UTF-8, so a path in another encoding is left out of the list.
        if (!support::is_utf8(item.path))
            continue;
        // One item may set both flags: 0x2 | 0x100, modified in the index and again in the working
        // tree, gives true and true.
        files.push_back(
            {std::move(item.path), (item.status & STAGED_BITS) != 0, (item.status & WORKING_BITS) != 0});
    }
    return files;
}

Result<std::vector<std::string>> local_branches(git_repository &repo) {
    git_branch_iterator *raw = nullptr;
    int rc = git_branch_iterator_new(&raw, &repo, GIT_BRANCH_LOCAL);
    // Owned before rc is checked, so the early return on an error releases whatever was set.
    BranchIterator iterator(raw);
    LX_TRY_VOID(git(rc));
    std::vector<std::string> names;
    while (true) {
        git_reference *raw_ref = nullptr;
        git_branch_t type;
        rc = git_branch_next(&raw_ref, &type, iterator.get());
        Reference branch(raw_ref);
        if (rc == GIT_ITEROVER)
            break;
        if (rc < 0)
            continue; // a broken item is skipped; the iterator moves on
        const char *name = nullptr;
        if (git_branch_name(&name, branch.get()) < 0 || !name || !support::is_utf8(name))
            continue;
        // The name points into the reference, which is released at the end of this turn, so it is
        // copied.
        names.emplace_back(name);
    }
    return names;
}

Result<StatusView> view_of(git_repository &repo, std::vector<StatusItem> items) {
    ensure_libgit2();
    StatusView view;
    {
        git_reference *raw = nullptr;
        // HEAD is looked up without being resolved, so a branch with no commit yet still gives its
        // name. A detached HEAD is not symbolic and leaves branch empty.
        int rc = git_reference_lookup(&raw, &repo, "HEAD");
        Reference head(raw);
        LX_TRY_VOID(git(rc));
        if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
            std::string_view target = git_reference_symbolic_target(head.get());
            // The prefix is 11 bytes long: "refs/heads/feature/x" gives "feature/x".
            if (target.size() >= 11 && target.starts_with("refs/heads/"))
                view.branch = std::string(target.substr(11));
        }
    }
    view.head = current_head(repo);

    view.files = view_files(std::move(items));

    view.branches = LX_TRY(local_branches(repo));
    if (auto identity = git_author::identity(repo)) {
        view.name = std::move(identity->name);
        view.email = std::move(identity->email);
    }
    return view;
}

Result<StatusView> detail(git_repository &repo) {
    return view_of(repo, LX_TRY(status_items(repo)));
}

Result<std::optional<StatusView>> status(const fs::path &root) {
    // An empty answer is passed on as success with no view, distinct from an error.
    auto answer = LX_TRY(answer_status(root));
    if (!answer)
        return std::optional<StatusView>{};
    if (answer->plain)
        return std::optional(plain_view(*answer->plain, std::move(answer->items)));
    // Relies on an answer without a plain form holding an open repository, which is dereferenced
    // unchecked.
    return std::optional(LX_TRY(view_of(**answer->repository, std::move(answer->items))));
}

Result<std::vector<std::string>> tree_changes(const fs::path &root) {
    auto answer = LX_TRY(answer_status(root));
    // Here no answer becomes an empty list, which callers cannot tell from an unchanged tree.
    if (!answer)
        return std::vector<std::string>{};
    std::vector<std::string> paths;
    paths.reserve(answer->items.size());
    for (auto &item : answer->items)
        if (support::is_utf8(item.path))
            paths.push_back(std::move(item.path));
    // unique drops only neighbouring equals, so sorting comes first: b, a, b becomes a, b, b, then
    // a, b.
    std::stable_sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

} // namespace git
