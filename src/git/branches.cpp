// Branches: where HEAD stands, the branches to switch to, and the switch itself with libgit2's safe
// checkout, which refuses rather than overwrite uncommitted work.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "git/commands.h"
#include "git/impl.h"
#include "git/window.h"

namespace git {

namespace {

constexpr std::string_view HEADS = "refs/heads/";

Result<Reference> lookup_head(git_repository &repo) {
    git_reference *raw = nullptr;
    int rc = git_reference_lookup(&raw, &repo, "HEAD");
    return git(rc, Reference(raw));
}

} // namespace

void to_json(nlohmann::ordered_json &json, const BranchView &view) {
    json = nlohmann::ordered_json{{"kind", view.kind}, {"value", view.value}};
}

void to_json(nlohmann::ordered_json &json, const BranchChoices &choices) {
    json = nlohmann::ordered_json::object();
    json["head"] = choices.head ? nlohmann::ordered_json(*choices.head) : nlohmann::ordered_json(nullptr);
    json["branches"] = choices.branches;
}

Result<std::optional<BranchView>> branch_view(git_repository &repo) {
    auto head = LX_TRY(lookup_head(repo));
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
        std::string_view target = git_reference_symbolic_target(head.get());
        if (target.size() >= HEADS.size() && target.starts_with(HEADS))
            return std::optional(BranchView{"branch", std::string(target.substr(HEADS.size()))});
    } else if (const git_oid *id = git_reference_target(head.get())) {
        return std::optional(BranchView{"detached", oid_text(*id)});
    }
    return std::optional<BranchView>{};
}

namespace {

// Checks out the local branch `name` and points HEAD at it; libgit2's safe checkout refuses before
// it changes anything, and HEAD then stays where it was.
Status switch_to(git_repository &repo, const std::string &branch_name) {
    git_reference *raw_branch = nullptr;
    int rc = git_branch_lookup(&raw_branch, &repo, branch_name.c_str(), GIT_BRANCH_LOCAL);
    Reference branch(raw_branch);
    LX_TRY_VOID(git(rc));

    auto head = LX_TRY(lookup_head(repo));
    if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC &&
        std::string_view(git_reference_symbolic_target(head.get())) == std::string(HEADS) + branch_name)
        return {}; // already checked out: the working tree and index stay as they are

    const char *full_name = git_reference_name(branch.get());
    if (!full_name)
        return fail("Invalid branch name");
    git_object *raw_target = nullptr;
    rc = git_reference_peel(&raw_target, branch.get(), GIT_OBJECT_COMMIT);
    std::unique_ptr<git_object, Deleter<git_object_free>> target(raw_target);
    LX_TRY_VOID(git(rc));
    git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
    options.checkout_strategy = GIT_CHECKOUT_SAFE;
    LX_TRY_VOID(git(git_checkout_tree(&repo, target.get(), &options)));
    return git(git_repository_set_head(&repo, full_name));
}

// Removes a branch this call created (its reflog goes with it) once the switch to it failed.
// libgit2 deletes it only while it still points where it was created, under the reference's lock,
// so a branch that anyone moved or made anew meanwhile stays.
void take_back(git_reference &created) {
    git_reference_delete(&created);
    git_error_clear();
}

} // namespace

Status checkout_branch(git_repository &repo, std::string_view name, bool create) {
    std::string branch_name(name);
    // A refused switch changes nothing. An index libgit2 cannot write back refuses before the new
    // branch exists; any later failure (a lock git holds on the index or on HEAD) takes it back.
    Reference created;
    if (create) {
        auto head = head_oid(repo);
        if (!head)
            return fail("Make a first commit before creating branches");
        auto commit = LX_TRY(load_commit(repo, *head));
        LX_TRY_VOID(writable_index(repo));
        git_reference *raw_created = nullptr;
        int rc = git_branch_create(&raw_created, &repo, branch_name.c_str(), commit.commit.get(), 0);
        created.reset(raw_created);
        LX_TRY_VOID(git(rc));
    }
    auto switched = switch_to(repo, branch_name);
    if (!switched && created)
        take_back(*created);
    return switched;
}

Result<std::optional<BranchView>> git_branch(project::Workspace &workspace, std::string_view window,
                                             const std::string &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    auto repo = LX_TRY(optional_repository(selected));
    if (!repo)
        return std::optional<BranchView>{};
    return branch_view(**repo);
}

Result<std::optional<BranchChoices>> git_branch_choices(project::Workspace &workspace,
                                                        std::string_view window, const std::string &root) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    auto repo = LX_TRY(optional_repository(selected));
    if (!repo)
        return std::optional<BranchChoices>{};
    BranchChoices choices{LX_TRY(branch_view(**repo)), LX_TRY(local_branches(**repo))};
    if (choices.head && choices.head->kind == "branch")
        std::erase(choices.branches, choices.head->value);
    std::stable_sort(choices.branches.begin(), choices.branches.end());
    return std::optional(std::move(choices));
}

Status git_switch_branch(project::Workspace &workspace, std::string_view window, std::string_view branch,
                         bool create) {
    auto w = LX_TRY(window_project_repository(workspace, window));
    return checkout_branch(*w.repository, branch, create);
}

Result<std::optional<BranchView>> git_switch_status_branch(project::Workspace &workspace,
                                                           std::string_view window, const std::string &root,
                                                           std::string_view branch) {
    auto w = LX_TRY(window_repository(workspace, window, root));
    LX_TRY_VOID(checkout_branch(*w.repository, branch, false));
    return branch_view(*w.repository);
}

} // namespace git
