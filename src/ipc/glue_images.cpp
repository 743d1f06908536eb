// Arms of the image commands: the page takes its window's queued imports, reads a draft again and
// forgets one, asks the size of a project image for the e-mail checks, and probes remote links and
// images for them.
#include <tuple>

#include "images/checks.h"
#include "images/import.h"
#include "images/ocr.h"
#include "images/qr.h"
#include "images/watch.h"
#include "ipc/commands.h"
#include "project/project.h"

namespace ipc {

// Fills the command table with one handler per image command; no operation runs until a command is
// called. A handler fetches the workspace first when its operation needs one, then reads its
// arguments, and the first `LX_TRY` that fails ends it with that error, so an operation is not
// started on half-read input. What the operation gives back goes through `reply` to become the
// JSON answer. The handlers keep nothing between calls: what they work on comes from `call`, and
// two loops add pairs of commands that share one body.
void register_images_arms(Arms &arms) {
    arms.add("take_image_imports", [](Call &call) -> Result<Json> {
        return reply(image_import::take_image_imports(call.app(), call.window()));
    });
    arms.add("read_image_draft", [](Call &call) -> Result<Json> {
        auto id = LX_TRY(call.args().get<std::string>("id"));
        return reply(image_import::read_image_draft(call.app(), call.window(), id));
    });
    arms.add("forget_image_draft", [](Call &call) -> Result<Json> {
        auto id = LX_TRY(call.args().get<std::string>("id"));
        return reply(image_import::forget_image_draft(call.app(), call.window(), id));
    });
    arms.add("paste_clipboard_image", [](Call &call) -> Result<Json> {
        return reply(image_import::paste_clipboard_image(call.app(), call.window()));
    });
    arms.add("save_image_draft", [](Call &call) -> Result<Json> {
        auto id = LX_TRY(call.args().get<std::string>("id"));
        auto filename = LX_TRY(call.args().get<std::string>("filename"));
        // An empty `root` is no error here: the optional goes to `save_image_draft` as it is,
        // while the other four arguments must be present.
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto protected_paths = LX_TRY(call.args().get<std::vector<std::string>>("protected"));
        auto locale = LX_TRY(call.args().get<std::string>("locale"));
        return reply(image_import::save_image_draft(call.app(), call.window(), id, filename, root,
                                                    protected_paths, locale));
    });
    arms.add("check_image_metadata", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        return reply(checks::check_image_metadata(workspace, call.window(), root, path));
    });
    arms.add("probe_check_image_rendering", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto url = LX_TRY(call.args().get<std::string>("url"));
        auto origin = LX_TRY(call.args().get<std::string>("origin"));
        auto cors = LX_TRY(call.args().get<bool>("cors"));
        // The window's own address is asked of the application, not read from the arguments, so
        // the page cannot supply a different one. `origin`, by contrast, is whatever the page
        // sent.
        return reply(checks::probe_check_image_rendering(
            call.window(), workspace, call.app().url(call.window()), root, url, origin, cors));
    });
    arms.add("probe_check_image_speed", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto url = LX_TRY(call.args().get<std::string>("url"));
        return reply(checks::probe_check_image_speed(call.window(), workspace, root, url));
    });
    // One body serves both commands: the first reads "path" and passes "local", the second reads
    // "url" and passes "remote". The lambda copies `key` and `kind`, which point to string
    // literals, so they stay valid after the loop; captured by reference they would dangle by the
    // time a command is called.
    for (auto [name, key, kind] : {std::tuple{"recognize_project_image", "path", "local"},
                                   std::tuple{"recognize_remote_image", "url", "remote"}})
        arms.add(name, [key, kind](Call &call) -> Result<Json> {
            auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
            auto root = LX_TRY(call.args().get<std::string>("root"));
            // The argument name depends on the command: `recognize_remote_image` called with
            // "path" but no "url" fails here.
            auto source = LX_TRY(call.args().get<std::string>(key));
            auto languages = LX_TRY(call.args().get<std::vector<std::string>>("languages"));
            auto run_id = LX_TRY(call.args().get<std::optional<std::string>>("runId"));
            return reply(
                image_ocr::recognize(workspace, call.window(), root, kind, source, languages, run_id));
        });
    // Same pairing as for text recognition, without the language list. The name, the argument key
    // and the kind of a tuple belong together: with "url" beside "local", a remote address would
    // be handed on as a project path.
    for (auto [name, key, kind] : {std::tuple{"inspect_project_qr", "path", "local"},
                                   std::tuple{"inspect_remote_qr", "url", "remote"}})
        arms.add(name, [key, kind](Call &call) -> Result<Json> {
            auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
            auto root = LX_TRY(call.args().get<std::string>("root"));
            auto source = LX_TRY(call.args().get<std::string>(key));
            auto run_id = LX_TRY(call.args().get<std::optional<std::string>>("runId"));
            return reply(image_qr::inspect(workspace, call.window(), root, kind, source, run_id));
        });
    arms.add("watch_project_images", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::optional<std::string>>("root"));
        auto paths = LX_TRY(call.args().get<std::vector<std::string>>("paths"));
        // `root` and `watch` may both be empty and are passed on so; `paths` has to be a list.
        auto watch = LX_TRY(call.args().get<std::optional<std::string>>("watch"));
        return reply(
            image_analysis::watch_project_images(call.app(), workspace, call.window(), root, paths, watch));
    });
    arms.add("probe_check_url", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // `choice` turns the text into a number by way of `OPERATION_NAMES`, and the cast below
        // takes that number as the enumerator. The names must therefore stand in the order of
        // `checks::Operation`, or a valid name would start another probe.
        auto operation = LX_TRY(call.args().choice("operation", checks::OPERATION_NAMES));
        auto url = LX_TRY(call.args().get<std::string>("url"));
        return reply(checks::probe_check_url(call.window(), workspace, root,
                                             static_cast<checks::Operation>(operation), url));
    });
}

} // namespace ipc
