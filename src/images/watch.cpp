// The project image watch: an editor window names the project images its message uses, and hears
// "lanternix:ocr-images-changed" with the watch's id whenever one of them changes on disk, so that
// their text and codes are read again. One watch per window; a new start replaces it.
#include <map>

#include "images/sources.h"
#include "images/watch.h"
#include "platform/file_watch.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/guarded.h"
#include "support/random.h"

namespace image_analysis {

namespace {
namespace fs = std::filesystem;
namespace lx_images_watch {

constexpr const char *UNAVAILABLE = "Image observation unavailable";

struct Watch {
    std::string id;
    std::unique_ptr<platform::file_watch::Subscription> subscription;
};

// Window label -> its watch. Dropping an entry drops its subscription, which stops delivery.
support::Guarded<std::map<std::string, Watch, std::less<>>> &watches() {
    static support::Guarded<std::map<std::string, Watch, std::less<>>> map;
    return map;
}

// Whether `path` is `folder` or lies below it, component by component.
bool within(const fs::path &path, const fs::path &folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f)
            return false;
    return true;
}

} // namespace lx_images_watch
} // namespace

Result<std::string> watch_project_images(shell::App &app, project::Workspace &workspace,
                                         const std::string &window, const std::optional<std::string> &root,
                                         const std::vector<std::string> &paths,
                                         const std::optional<std::string> &watch) {
    using lx_images_watch::UNAVAILABLE, lx_images_watch::Watch, lx_images_watch::watches,
        lx_images_watch::within;
    if (!allowed("local"))
        return fail("Image text recognition is disabled in this build");
    if (!root) {
        auto map = watches().lock();
        if (!map)
            return fail(UNAVAILABLE);
        auto found = (*map)->find(window);
        if (found != (*map)->end() && watch && *watch == found->second.id)
            (*map)->erase(found);
        return std::string();
    }

    LX_TRY(authorize(workspace, window, *root, "local"));
    if (paths.size() > WATCH_PATHS_LIMIT)
        return fail("Too many image sources");
    std::vector<fs::path> watched;
    {
        auto entry = LX_TRY(workspace.lock(window));
        auto selected = LX_TRY(project::selected(*entry));
        for (const auto &path : paths)
            watched.push_back(LX_TRY(project::resolve(selected, path)));
    }
    const std::string id = support::uuid_v4();
    auto handler = [&app, &workspace, window, root = *root, id, watched](const fs::path &changed) {
        if (!authorize(workspace, window, root, "local"))
            return;
        for (const auto &path : watched)
            if (within(path, changed)) {
                (void)app.emit_all("lanternix:ocr-images-changed", support::Json(id));
                return;
            }
    };
    auto subscription = platform::file_watch::watch(watched, std::move(handler));
    if (!subscription)
        return fail(UNAVAILABLE);
    std::unique_ptr<platform::file_watch::Subscription> previous;
    {
        auto map = watches().lock();
        if (!map)
            return fail(UNAVAILABLE);
        auto &slot = (**map)[window];
        previous = std::move(slot.subscription);
        slot = Watch{id, std::move(*subscription)};
    }
    // The old watch stops outside the map's lock: stopping waits for a delivery in progress.
    previous.reset();
    return id;
}

void closed(std::string_view window) {
    using lx_images_watch::watches;
    std::unique_ptr<platform::file_watch::Subscription> dropped;
    auto map = watches().lock();
    if (!map)
        return;
    auto found = (*map)->find(window);
    if (found == (*map)->end())
        return;
    dropped = std::move(found->second.subscription);
    (*map)->erase(found);
}

} // namespace image_analysis
