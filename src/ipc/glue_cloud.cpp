// Arms of the cloud account's commands.
#include "cloud/account.h"
#include "cloud/connection_profiles.h"
#include "cloud/disconnect_tools.h"
#include "screenshots/gallery.h"
#include "screenshots/assets.h"
#include "screenshots/cache.h"
#include "screenshots/runs.h"
#include "cloud/sign_in.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

// Connects command names to operations for the cloud account, the cloud API and the screenshot
// assets and cache. Arms that concern a project fetch the shared Workspace first, then read their
// arguments in order, and the first failure ends the call before the operation starts. Many
// results pass through reply to become Json, while the tool, asset and API operations are returned
// directly. The Decode specialization lets cloud_image read its optional cache argument as a typed
// request.
template <> struct Decode<lanternix_api::ImageRequest> {
    static Result<lanternix_api::ImageRequest> read(const Json &v) {
        return lanternix_api::read_image_request(v);
    }
};

// The five arms that use the workspace ask for it as "state", whereas the chat and editor arms ask
// for the same type as "workspace".
void register_cloud_arms(Arms &arms) {
    arms.add("connection_profile", [](Call &call) -> Result<Json> {
        return reply(connection_profiles::connection_profile(call.window()));
    });
    arms.add("cloud_status",
             [](Call &call) -> Result<Json> { return reply(cloud::cloud_status(call.window())); });
    arms.add("cloud_account",
             [](Call &call) -> Result<Json> { return reply(cloud::cloud_account(call.window())); });
    arms.add("cloud_connect", [](Call &call) -> Result<Json> {
        auto locale = LX_TRY(call.args().get<std::optional<std::string>>("locale"));
        auto intent = LX_TRY(call.args().get<std::optional<std::string>>("intent"));
        // Both optionals are moved because the arm has no further use for them; do not read them
        // after this call.
        return reply(cloud::cloud_connect(call.app(), call.window(), std::move(locale), std::move(intent)));
    });
    // Only the app is passed, so disconnecting does not depend on which window asked.
    arms.add("cloud_disconnect",
             [](Call &call) -> Result<Json> { return reply(cloud::cloud_disconnect(call.app())); });
    arms.add("cloud_tool", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto context = LX_TRY(call.args().get<std::string>("context"));
        auto tool = LX_TRY(call.args().get<std::string>("tool"));
        // Taken as raw Json, since the expected shape depends on the tool. The arm checks nothing
        // inside it and leaves that to cloud_tool.
        auto arguments = LX_TRY(call.args().get<Json>("arguments"));
        return cloud::cloud_tool(call.window(), workspace, root, context, tool, std::move(arguments));
    });
    arms.add("cloud_open_gallery", [](Call &call) -> Result<Json> {
        auto url = LX_TRY(call.args().get<std::string>("url"));
        // The operation gets the url alone, with no window, app or project to judge it by, so its
        // rules for a url have to live in open_gallery.
        return reply(cloud::open_gallery(url));
    });
    arms.add("screenshot_asset", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        return screenshot_assets::screenshot_asset(workspace, call.window(), root, path);
    });
    arms.add("cloud_api_status", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        return lanternix_api::cloud_api_status(call.window(), workspace, root);
    });
    arms.add("cloud_api_request", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto operation = LX_TRY(call.args().get<std::string>("operation"));
        auto context = LX_TRY(call.args().get<std::string>("context"));
        // Raw Json again, read last: a bad root, operation or context is reported before this
        // argument is looked at.
        auto arguments = LX_TRY(call.args().get<Json>("arguments"));
        return lanternix_api::cloud_api_request(call.app(), call.window(), workspace, root, operation,
                                                context, arguments);
    });
    arms.add("cloud_image", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("state"));
        auto url = LX_TRY(call.args().get<std::string>("url"));
        // When absent, cloud_image receives an empty optional and the url is still passed on. When
        // present, it must get through read_image_request, or the call fails before the image
        // operation begins.
        auto cache = LX_TRY(call.args().get<std::optional<lanternix_api::ImageRequest>>("cache"));
        return reply(lanternix_api::cloud_image(call.app(), call.window(), workspace, url, cache));
    });
    arms.add("screenshot_cache_info", [](Call &call) -> Result<Json> {
        return reply(screenshot_cache::screenshot_cache_info(call.app()));
    });
    arms.add("screenshot_cache_clear", [](Call &call) -> Result<Json> {
        return reply(screenshot_cache::screenshot_cache_clear(call.app()));
    });
    arms.add("screenshot_cache_choose_directory", [](Call &call) -> Result<Json> {
        // The one cache arm that also passes the window; the info, clear and reset arms work from
        // the app alone.
        return reply(screenshot_cache::screenshot_cache_choose_directory(call.app(), call.window()));
    });
    arms.add("screenshot_cache_reset_directory", [](Call &call) -> Result<Json> {
        return reply(screenshot_cache::screenshot_cache_reset_directory(call.app()));
    });
}

} // namespace ipc
