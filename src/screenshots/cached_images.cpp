// Screenshot images through the cache: the guarded fill of one image (one download per image at
// a time, none after a clear), the copies of a results call, and the command cloud_image.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "screenshots/runs.h"
#include "context/build_info.h"
#include "platform/runtime.h"
#include "support/base64.h"

namespace screenshot_cache {

using support::Json;

namespace {

// The limit holds for one call of copy, not for the process: two calls running together can have
// eight downloads open.
constexpr std::size_t COPIES_AT_ONCE = 4;

// The index is the entry's position in the results array, because prepare skips entries and job
// numbers drift from it: if entry 0 is cached and 1 is not, job 0 carries index 1.
struct Job {
    std::size_t index;
    std::string url;
};

// Copy preparation: entries already cached are completed from the cache; the others that carry
// their own URL become jobs.
std::vector<Job> prepare(const Store &store, const Scope &scope, Json &entries,
                         const std::map<std::string, std::string> &urls) {
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Json &entry = entries[i];
        const Json *own = lanternix_api::member(entry, "url");
        std::optional<std::string> url;
        // The entry's own string URL wins; a missing or non-string one falls back to the map by
        // screenshot key.
        if (own && own->is_string())
            url = own->get<std::string>();
        else if (auto it = urls.find(lanternix_api::screenshot_key(entry)); it != urls.end())
            url = it->second;
        if (!url)
            continue;
        // A failed lookup counts as not cached, so it costs at most a download and does not fail
        // the whole call.
        if (store.contains(scope, *url).value_or(false)) {
            entry["url"] = *url;
            entry["status"] = "complete";
            entry["link_status"] = "available";
            entry["cached"] = true;
        } else if (own && own->is_string()) {
            jobs.push_back({i, *url});
        }
    }
    return jobs;
}

} // namespace

// The image lock is held from the cache read through the download to the write, so a second caller
// for the same image waits and then finds it stored. The epoch must be read before the call; it
// marks the cache state the caller started from.
Result<cloud::Image> image_with(const Store &store, const Scope &scope, std::string_view url,
                                std::uint64_t epoch, const Fetch &fetch) {
    auto key = LX_TRY(asset_key(url));
    ImageLockGuard held(store.state().image_lock(scope.profile + ":" + scope.owner + ":" + key));
    // Checked after the lock is gained, since a clear may have happened during the wait. A clear
    // during the download comes later than this check, so put is given the epoch too.
    if (LX_TRY(store.epoch()) != epoch)
        return fail("screenshot_cache_cleared");
    auto cached = blocking([&] { return store.read(scope, url); });
    if (cached && *cached)
        return std::move(**cached);
    // A stored copy that fails its check is only a miss: it is fetched and written again.
    if (!cached && cached.error() != "screenshot_cache_invalid_image")
        return fail(std::move(cached).error());
    auto image = LX_TRY(fetch(url));
    LX_TRY_VOID(blocking([&] { return store.put(scope, url, image.media_type, image.bytes, epoch); }));
    return image;
}

// One failed image does not fail the call. With three jobs of which one fails, two entries are
// marked cached and both stored and failed are set.
Result<Copies> copy(const Store &store, const Scope &scope, std::uint64_t epoch, Json entries,
                    const std::map<std::string, std::string> &urls, const Fetch &fetch) {
    auto jobs =
        LX_TRY(blocking([&]() -> Result<std::vector<Job>> { return prepare(store, scope, entries, urls); }));
    Copies out;
    if (!jobs.empty()) {
        // Up to four downloads at once, taken from the list in order as each one ends.
        struct Shared {
            std::mutex mutex;
            std::condition_variable done;
            std::size_t next = 0;
            std::size_t running = 0;
            std::vector<std::optional<std::string>> outcome; // error text, or none on success
            // Tells a job that never ran from one that succeeded, as both have an empty outcome.
            // The flags are packed bits, so even writes to different jobs need the mutex.
            std::vector<bool> finished;
        };
        // Shared ownership, because the last worker may still be releasing the mutex when the
        // waiting thread wakes and returns.
        auto shared = std::make_shared<Shared>();
        shared->outcome.resize(jobs.size());
        shared->finished.resize(jobs.size(), false);
        const std::size_t workers = std::min(COPIES_AT_ONCE, jobs.size());
        // Set before any worker starts, so the wait below cannot see zero early.
        shared->running = workers;
        for (std::size_t w = 0; w < workers; ++w) {
            runtime::spawn_blocking([shared, jobs, store, scope, epoch, fetch] {
                for (;;) {
                    std::size_t at;
                    {
                        std::lock_guard lock(shared->mutex);
                        // Leaving the loop also releases this lock, which the worker takes again
                        // below to sign off.
                        if (shared->next >= jobs.size())
                            break;
                        at = shared->next++;
                    }
                    std::optional<std::string> error;
                    // An exception that escaped here would skip the countdown of running and leave
                    // copy waiting forever.
                    try {
                        auto image = image_with(store, scope, jobs[at].url, epoch, fetch);
                        if (!image)
                            error = std::move(image).error();
                    } catch (...) {
                        error = "screenshot_cache_storage";
                    }
                    std::lock_guard lock(shared->mutex);
                    shared->outcome[at] = std::move(error);
                    shared->finished[at] = true;
                }
                std::lock_guard lock(shared->mutex);
                --shared->running;
                shared->done.notify_all();
            });
        }
        std::unique_lock lock(shared->mutex);
        shared->done.wait(lock, [&] { return shared->running == 0; });
        // Only the calling thread touches the entries, after all workers have signed off.
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (shared->finished[i] && !shared->outcome[i]) {
                entries[jobs[i].index]["cached"] = true;
                out.stored = true;
            } else {
                out.failed = true;
            }
        }
    }
    out.entries = std::move(entries);
    return out;
}

} // namespace screenshot_cache

namespace lanternix_api {

Result<cloud::Image> cached_image(shell::App &app, std::string_view label, project::Workspace &workspace,
                                  const ImageRequest &request, std::string_view url) {
    if (!build_info::enabled("integrations.cloud.screenshotCache.enabled"))
        return fail("screenshot_cache_disabled");
    LX_TRY_VOID(require_operation("results"));
    LX_TRY_VOID(verify_workspace(label, workspace, request.root));
    // The run table is locked only inside this lambda, so it is free again before the download.
    auto binding = [&]() -> Result<Binding> {
        auto table = runs().lock();
        if (!table)
            return fail("lanternix_unavailable");
        return (*table)->get(label, request.root, request.context, request.test_id);
    }();
    if (!binding)
        return fail(std::move(binding).error());
    if (!binding->scope)
        return fail("lanternix_run_unavailable");
    LX_TRY_VOID(binding->scope->ensure_owner(label));
    auto key = LX_TRY(screenshot_cache::asset_key(url));
    // Only a URL the service reported for this run is fetched, exactly as it was reported.
    std::optional<std::string> remembered;
    // Matched by asset key rather than by text; known URLs that yield no key are passed over.
    for (const auto &[_, known] : binding->urls)
        if (auto known_key = screenshot_cache::asset_key(known); known_key && *known_key == key) {
            remembered = known;
            break;
        }
    if (!remembered)
        return fail("lanternix_run_unavailable");
    auto store = LX_TRY(screenshot_cache::Store::app(app));
    auto epoch = LX_TRY(store.epoch());
    auto image = LX_TRY(screenshot_cache::image_with(store, *binding->scope, *remembered, epoch,
                                                     [](std::string_view u) { return cloud::image(u); }));
    // The workspace or the owner may have changed during the download. The image is then withheld
    // from the caller, though it may already be in the cache.
    LX_TRY_VOID(verify_workspace(label, workspace, request.root));
    LX_TRY_VOID(binding->scope->ensure_owner(label));
    return image;
}

Result<std::string> cloud_image(shell::App &app, std::string_view label, project::Workspace &workspace,
                                std::string_view url, const std::optional<ImageRequest> &cache) {
    const bool enabled = build_info::enabled("integrations.cloud.screenshotCache.enabled");
    if (cache && !enabled)
        return fail("screenshot_cache_disabled");
    // A placeholder that both branches which go on overwrite.
    Result<cloud::Image> image = fail("");
    if (!enabled || !image_url(url))
        image = cloud::image(url);
    else if (!cache)
        return fail("lanternix_run_unavailable");
    else
        image = cached_image(app, label, workspace, *cache, url);
    if (!image)
        return fail(std::move(image).error());
    // For type image/png and the three bytes "Man" this gives data:image/png;base64,TWFu.
    return "data:" + image->media_type + ";base64," + support::base64_encode(image->bytes);
}

} // namespace lanternix_api
