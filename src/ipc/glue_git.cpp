// Arms of the git commands: each takes the calling window and the workspace, reads its arguments
// in parameter order and hands them to one operation of the git module, which owns every gate,
// lock and path rule.
#include "git/git.h"
#include "git/git_author.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

void register_git_arms(Arms &arms) {
    // The two status reads are task arms on the blocking pool: the root is checked under the
    // project lock, which is released before the repository is opened and read.
    arms.add("git_status", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto selected = LX_TRY(git::status_root(workspace, call.window(), root));
        return reply(git::status(selected));
    });
    arms.add("git_tree_changes", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto selected = LX_TRY(git::tree_changes_root(workspace, call.window(), root));
        return reply(git::tree_changes(selected));
    });
    arms.add("git_recover", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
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
        return reply(git_author::git_author_identity(workspace, call.window(), root));
    });
    arms.add("save_git_author_identity", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto name = LX_TRY(call.args().get<std::string>("name"));
        auto email = LX_TRY(call.args().get<std::string>("email"));
        return reply(git_author::save_git_author_identity(workspace, call.window(), root, name, email));
    });
}

} // namespace ipc
