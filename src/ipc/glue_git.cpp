// Arms of the git commands: each takes the calling window and the workspace, reads its arguments
// in parameter order and hands them to one operation of the git module, which owns every gate,
// lock and path rule.
#include "git/chat_git.h"
#include "git/fetch_history.h"
#include "git/git.h"
#include "git/author.h"
#include "git/commands.h"
#include "git/watch.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

// Connects the git command names to operations in the git, git_author, git_watch and chat_git
// namespaces. The usual path is to fetch the shared Workspace, read the arguments, call one
// operation with the calling window and turn its result into Json through reply. A failure at any
// step returns at once, so later arguments are not read and the repository operation does not
// start. The merge, watch and chat settings arms do without the workspace. The two Decode
// specializations give typed access to the edits of git_scoped_commit and the expected context of
// chat_commit_changes.
template <> struct Decode<git::Edit> {
    static Result<git::Edit> read(const Json &v) { return git::edit_from_json(v); }
};
// Serves the "expected" argument of chat_commit_changes, so a context that context_from_json
// rejects stops that command before anything is committed.
template <> struct Decode<chat_git::GitContext> {
    static Result<chat_git::GitContext> read(const Json &v) { return chat_git::context_from_json(v); }
};

// Except in chat_commit_changes, the workspace is asked for as "state" in this function. It is
// bound by reference, so the operations work on the shared object.
void register_git_arms(Arms &arms) {
    // The two status reads are task arms on the blocking pool: the root is checked under the
    // project lock, which is released before the repository is opened and read.
    arms.add("git_status", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        // Optional here but required in git_tree_changes below. An empty optional goes to
        // status_root, which settles the root or fails.
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto selected = LX_TRY(git::status_root(workspace, call.window(), root));
        // status gets only the root settled above, not the workspace. Keep the two calls apart:
        // merging them would tie the slow repository read to the project check.
        return reply(git::status(selected));
    });
    arms.add("git_tree_changes", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // The same two steps as git_status, but with its own root check, so the rules for the two
        // reads can differ.
        auto selected = LX_TRY(git::tree_changes_root(workspace, call.window(), root));
        return reply(git::tree_changes(selected));
    });
    arms.add("git_recover", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        // Reads no arguments; the workspace and the calling window are all that tell the operation
        // what to recover.
        return reply(git::git_recover(workspace, call.window()));
    });
    arms.add("git_file_status", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        return reply(git::git_file_status(workspace, call.window(), root, path));
    });
    arms.add("git_author_identity", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // The reading half of a pair: save_git_author_identity below takes the same workspace,
        // window and root, plus the name and email to store.
        return reply(git_author::git_author_identity(workspace, call.window(), root));
    });
    arms.add("save_git_author_identity", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto name = LX_TRY(call.args().get<std::string>("name"));
        auto email = LX_TRY(call.args().get<std::string>("email"));
        return reply(git_author::save_git_author_identity(workspace, call.window(), root, name, email));
    });
    arms.add("git_initialize", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        // With no root given the call still goes ahead, and git_initialize has to work out the
        // folder from the workspace and window.
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(git::git_initialize(workspace, call.window(), root));
    });
    arms.add("git_stage", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        // A required flag that is passed through, so one command name covers both the true and the
        // false case. The folder and stage-all arms follow the same pattern.
        auto staged = LX_TRY(call.args().get<bool>("staged"));
        // No root is passed, unlike in the two arms that follow, so the path has to be understood
        // relative to what the workspace holds for this window.
        return reply(git::git_stage(workspace, call.window(), path, staged));
    });
    arms.add("git_stage_all", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto staged = LX_TRY(call.args().get<bool>("staged"));
        return reply(git::git_stage_all(workspace, call.window(), root, staged));
    });
    arms.add("git_stage_folder", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto staged = LX_TRY(call.args().get<bool>("staged"));
        return reply(git::git_stage_folder(workspace, call.window(), root, path, staged));
    });
    arms.add("git_commit", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto message = LX_TRY(call.args().get<std::string>("message"));
        auto name = LX_TRY(call.args().get<std::string>("name"));
        auto email = LX_TRY(call.args().get<std::string>("email"));
        // Message, name and email are all plain strings, so the compiler would not notice if two
        // of them were swapped. Keep this order in step with git_commit.
        return reply(git::git_commit(workspace, call.window(), message, name, email));
    });
    arms.add("git_history", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // A required text here, while git_scoped_commit takes its head as an optional. The caller
        // therefore names the head on each request for history, along with the offset.
        auto head = LX_TRY(call.args().get<std::string>("head"));
        // Read as an unsigned 64-bit number, so the operation never has to deal with a negative
        // offset.
        auto offset = LX_TRY(call.args().get<std::uint64_t>("offset"));
        return reply(git::git_history(workspace, call.window(), root, head, offset));
    });
    arms.add("git_commit_diff", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto id = LX_TRY(call.args().get<std::string>("id"));
        return reply(git::git_commit_diff(workspace, call.window(), root, id));
    });
    arms.add("git_file_diff", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto staged = LX_TRY(call.args().get<bool>("staged"));
        // The staged flag goes to the operation together with the path, so the two kinds of diff
        // for one file share this command.
        return reply(git::git_file_diff(workspace, call.window(), root, path, staged));
    });
    arms.add("git_read_commit", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        // Commit and root are both optional and are read after the path. The root comes last here,
        // though it is first in most other arms, and the call below keeps that order.
        auto commit = LX_TRY(call.args().get<std::optional<std::string>>("commit"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        return reply(git::git_read_commit(workspace, call.window(), path, commit, root));
    });
    arms.add("git_branch", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        return reply(git::git_branch(workspace, call.window(), root));
    });
    arms.add("git_branch_choices", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // Differs from git_branch above only in the operation called; both need a root and change
        // nothing in this arm.
        return reply(git::git_branch_choices(workspace, call.window(), root));
    });
    arms.add("git_switch_branch", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto branch = LX_TRY(call.args().get<std::string>("branch"));
        // Tells the operation whether the branch is to be created. git_switch_status_branch below
        // has no such flag and takes a root instead.
        auto create = LX_TRY(call.args().get<bool>("create"));
        return reply(git::git_switch_branch(workspace, call.window(), branch, create));
    });
    arms.add("git_switch_status_branch", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto branch = LX_TRY(call.args().get<std::string>("branch"));
        return reply(git::git_switch_status_branch(workspace, call.window(), root, branch));
    });
    arms.add("git_merge_html", [](Call &call) -> Result<Json> {
        auto base = LX_TRY(call.args().get<std::string>("base"));
        auto ours = LX_TRY(call.args().get<std::string>("ours"));
        auto theirs = LX_TRY(call.args().get<std::string>("theirs"));
        // Works on the three texts alone, without workspace, window or repository. All three are
        // strings, so mixing up ours and theirs would compile and give a different merge.
        return reply(git::git_merge_html(base, ours, theirs));
    });
    arms.add("start_git_watch", [](Call &call) -> Result<Json> {
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // Watching is set up through the app and window, with the root passed as text; the
        // workspace is not fetched here.
        return reply(git_watch::start_git_watch(call.app(), call.window(), root));
    });
    arms.add("stop_git_watch", [](Call &call) -> Result<Json> {
        // Stopping names the watch and not the root, so a caller has to keep hold of the watch's
        // name to end it.
        auto watch = LX_TRY(call.args().get<std::string>("watch"));
        return reply(git_watch::stop_git_watch(call.app(), call.window(), watch));
    });
    arms.add("git_scoped_commit", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        // Nine arguments follow, read in the order in which they are passed on; a short alias
        // keeps the lines readable.
        const auto &args = call.args();
        auto root = LX_TRY(args.get<std::optional<std::string>>("root"));
        auto message = LX_TRY(args.get<std::string>("message"));
        auto name = LX_TRY(args.get<std::string>("name"));
        auto email = LX_TRY(args.get<std::string>("email"));
        // An empty optional means that the caller names no head; the arm passes that on and does
        // not look one up.
        auto head = LX_TRY(args.get<std::optional<std::string>>("head"));
        // Each element goes through git::edit_from_json. The list is read as a whole before the
        // operation runs, so a bad edit is found before any edit is written.
        auto edits = LX_TRY(args.get<std::vector<git::Edit>>("edits"));
        auto operation = LX_TRY(args.get<std::string>("operation"));
        // Three cases reach the operation: true, false and not given. The arm does not replace a
        // missing value with a default.
        auto commit = LX_TRY(args.get<std::optional<bool>>("commit"));
        // LX_TRY removes only the Result, so id is still an optional. A commit with id "abc"
        // answers "abc", and an empty optional becomes "" below.
        auto id = LX_TRY(git::git_scoped_commit(workspace, call.window(), root, message, name, email, head,
                                                edits, operation, commit));
        // Edits written without a commit answer an empty text, not null.
        return Json(id.value_or(""));
    });
    arms.add("chat_commit_changes", [](Call &call) -> Result<Json> {
        // Asked for as "workspace" here, while the other arms of this function use "state" for the
        // same type.
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        const auto &args = call.args();
        auto root = LX_TRY(args.get<std::string>("root"));
        auto path = LX_TRY(args.get<std::string>("path"));
        auto content = LX_TRY(args.get<std::string>("content"));
        auto revision = LX_TRY(args.get<std::string>("revision"));
        auto message = LX_TRY(args.get<std::string>("message"));
        // The caller sends the git context it expects along with the change, so
        // chat_commit_changes can hold it against what it finds.
        auto expected = LX_TRY(args.get<chat_git::GitContext>("expected"));
        auto request = LX_TRY(args.get<std::string>("request"));
        auto automatic = LX_TRY(args.get<bool>("automatic"));
        // The window goes before the workspace, the reverse of the git operations above. Six of
        // the arguments are plain strings, so their order has to be checked by eye.
        return reply(chat_git::chat_commit_changes(call.window(), workspace, root, path, content, revision,
                                                   message, expected, request, automatic));
    });
    // The Call parameter is unnamed because nothing is read from it: the settings do not depend on
    // window, project or arguments.
    arms.add("chat_git_settings",
             [](Call &) -> Result<Json> { return reply(chat_git::chat_git_settings()); });
    arms.add("save_chat_git_settings", [](Call &call) -> Result<Json> {
        auto automatic = LX_TRY(call.args().get<bool>("automatic"));
        // Saving needs the app, which reading the settings does not. No window or root is passed,
        // so the choice is not bound to one project here.
        return reply(chat_git::save_chat_git_settings(call.app(), automatic));
    });
}

} // namespace ipc
