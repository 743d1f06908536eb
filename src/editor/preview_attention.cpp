/*
 * Takes a picture of a rectangle of a window's webview and turns it into a grid of byte values
 * showing where the eye is drawn. preview_attention leads: it checks the request, queues for the
 * one permit, posts the capture to the app, waits for the PNG, then hands PNG and permit to a
 * blocking task for the analysis. AnswerSlot brings the picture back across threads, and a oneshot
 * channel the map. As the project may change during each wait, the context is checked again after
 * it. The permit queue and the test hooks are shared by the whole process, each under its own
 * mutex.
 */
#include "editor/preview_attention.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "context/build_info.h"
#include "platform/imaging.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "platform/vision.h"
#include "project/project.h"
#include "windows/tools_windows.h"

namespace preview_attention {

void to_json(support::Json &json, const HeatMap &map) {
    json = support::Json::object();
    json["requestId"] = map.requestId;
    json["width"] = map.width;
    json["height"] = map.height;
    json["values"] = map.values;
}

namespace {

std::unexpected<std::string> failure(std::string_view code) {
    return fail(std::string(code));
}

// One permit, handed out in arrival order (a ticket queue), so that requests of all windows run
// strictly one after the other and none is passed over.
class Limit {
public:
    // Its destructor passes the turn on, so a permit must be destroyed exactly once; hence no
    // copies, and a shared_ptr where it has to travel. It refers to its Limit, which must outlive
    // it.
    class Permit {
    public:
        explicit Permit(Limit &limit) : limit_(limit) {}
        Permit(const Permit &) = delete;
        Permit &operator=(const Permit &) = delete;
        ~Permit() { limit_.release(); }

    private:
        Limit &limit_;
    };

    // Blocks until the caller's ticket is served. The first caller draws 0, which equals serving_,
    // and goes straight through; the second draws 1 and sleeps until the first permit's release
    // raises serving_ to 1.
    std::shared_ptr<Permit> acquire() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_++;
        ++waiting_;
        turn_.wait(lock, [&] { return serving_ == ticket; });
        --waiting_;
        return std::make_shared<Permit>(*this);
    }
    // Counts those still queued, not the holder of the permit.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    void release() {
        std::lock_guard lock(mutex_);
        ++serving_;
        // Everyone is woken because each waits for a different ticket: waking just one could pick
        // a thread whose turn has not come, and the right one would sleep on.
        turn_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::size_t waiting_ = 0;
};

// Created on first use and kept for the life of the process: an analysis that outlives its
// command still holds a permit of it.
Limit &limit() {
    static Limit *instance = new Limit();
    return *instance;
}

using Analysis = std::function<Result<HeatMap>(std::string_view, std::string)>;

// Replacements set by the testing functions. An empty function means the normal behaviour.
struct Hooks {
    std::mutex mutex;
    std::function<void()> pause;
    Analysis analysis;
};
Hooks &hooks() {
    static Hooks instance;
    return instance;
}

// The hook is copied under the lock and run outside it, so it may block for long, or call
// set_pause itself, without a deadlock.
void pause() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hooks().mutex);
        hook = hooks().pause;
    }
    if (hook)
        hook();
    else
        std::this_thread::sleep_for(PAUSE);
}

Analysis analysis() {
    std::lock_guard lock(hooks().mutex);
    if (hooks().analysis)
        return hooks().analysis;
    return [](std::string_view png, std::string id) { return native::analyze(png, std::move(id)); };
}

bool finite_all(std::initializer_list<double> values) {
    return std::ranges::all_of(values, [](double v) { return std::isfinite(v); });
}

// The checks of a snapshot that arrived: a picture of at least one pixel, within the pixel cap
// (read from its header, before anything decodes it), within the byte cap.
Result<std::string> checked_snapshot(std::optional<std::string> png) {
    if (!png || png->empty())
        return failure(UNAVAILABLE);
    auto header = platform::imaging::png_header(*png);
    if (!header)
        return failure(UNAVAILABLE);
    if (header->width == 0 || header->height == 0 || header->width > PIXEL_LIMIT ||
        header->width * header->height > PIXEL_LIMIT)
        return failure(LIMIT_EXCEEDED);
    if (png->size() > PNG_LIMIT)
        return failure(LIMIT_EXCEEDED);
    return std::move(*png);
}

} // namespace

class AnswerSlot {
public:
    explicit AnswerSlot(runtime::Sender<Result<std::string>> sender) : sender_(std::move(sender)) {}
    // The first answer wins: it takes the sender out under the lock, and later calls find none and
    // do nothing. Sending happens after the lock is released.
    void answer(Result<std::string> value) {
        std::optional<runtime::Sender<Result<std::string>>> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(sender_);
        }
        if (taken)
            taken->send(std::move(value));
    }

private:
    std::mutex mutex_;
    std::optional<runtime::Sender<Result<std::string>>> sender_;
};

Status require() {
    for (const char *key : {"email.enabled", "email.preview.enabled", "email.preview.attention.enabled",
                            "email.preview.attention.vision"})
        if (!build_info::enabled(key))
            return failure(DISABLED);
    return {};
}

// The workspace lock is held just for this check and let go on return, so success speaks for that
// moment alone. That is why preview_attention repeats the call after each wait.
Status context(project::Workspace &workspace, std::string_view window, std::string_view root,
               std::string_view path) {
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(*guard, project::fs::path(std::string(root))));
    LX_TRY(project::resolve(selected, path));
    return {};
}

// The left and top edges may not be negative at all, while the right and bottom ones may overshoot
// the viewport by up to EDGE_TOLERANCE. NaN and infinite numbers are refused first.
bool valid(const Rect &rect, double viewport_width, double viewport_height) {
    if (!finite_all({rect.x, rect.y, rect.width, rect.height, viewport_width, viewport_height}))
        return false;
    return rect.x >= 0 && rect.y >= 0 && rect.width >= MIN_SIDE && rect.height >= MIN_SIDE &&
           viewport_width <= VIEWPORT_LIMIT && viewport_height <= VIEWPORT_LIMIT &&
           rect.x + rect.width <= viewport_width + EDGE_TOLERANCE &&
           rect.y + rect.height <= viewport_height + EDGE_TOLERANCE;
}

// Stretches the finite values so that the lowest becomes 0 and the highest 255; the others stay 0
// and do not affect the range. For {2, NaN, 4, 3} the range is 2, and the result is {0, 0, 255,
// 128}, the last from 127.5.
std::vector<std::uint8_t> normalize(std::span<const float> values) {
    std::vector<std::uint8_t> out(values.size(), 0);
    float low = 0, high = 0;
    bool any = false;
    for (float v : values) {
        if (!std::isfinite(v))
            continue;
        // The first finite value sets both bounds; otherwise the initial 0 would count as a value
        // and widen the range.
        low = any ? std::min(low, v) : v;
        high = any ? std::max(high, v) : v;
        any = true;
    }
    const float range = high - low;
    // Empty, wholly non-finite or practically flat input gives all zeros, which also keeps the
    // division below away from a zero range.
    if (!any || !(range > 0.000001f))
        return out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]))
            continue;
        const float scaled = std::clamp((values[i] - low) / range * 255.0f, 0.0f, 255.0f);
        out[i] = static_cast<std::uint8_t>(std::round(scaled)); // std::round: halves away from zero
    }
    return out;
}

// Scales the longer side to SNAPSHOT_SIDE, but never enlarges the width. A tall rect of 1000 by
// 2000 gets half of SNAPSHOT_SIDE, as long as that lies between MIN_SIDE and 1000.
double snapshot_width(const Rect &rect) {
    return std::max(std::min(rect.width * SNAPSHOT_SIDE / std::max(rect.width, rect.height), rect.width),
                    MIN_SIDE);
}

namespace native {

// Every path through here answers the slot, so the waiting command does not have to sit out its
// time limit when a step fails at once.
void capture(shell::App &app, const std::string &label, const Rect &rect, std::shared_ptr<AnswerSlot> slot,
             double viewport_width, double viewport_height) {
    auto bounds = app.webview_size(label);
    if (!bounds) {
        slot->answer(failure(UNAVAILABLE));
        return;
    }
    // Converts from the page's viewport units to the webview's own: with a webview 1200 wide and a
    // viewport of 800 the scale is 1.5, and an x of 100 becomes 150. A zero viewport side gives
    // infinity or NaN and is refused below.
    const double scale_x = bounds->width / viewport_width;
    const double scale_y = bounds->height / viewport_height;
    if (!finite_all({scale_x, scale_y}) || !(scale_x > 0) || !(scale_y > 0)) {
        slot->answer(failure(BOUNDS));
        return;
    }
    shell::SnapshotRequest request;
    request.x = rect.x * scale_x;
    request.y = rect.y * scale_y;
    request.width = rect.width * scale_x;
    request.height = rect.height * scale_y;
    // Taken from the unscaled rect, so the picture's size does not depend on the webview's scale.
    request.output_width = snapshot_width(rect);
    auto started = app.snapshot(label, request, [slot](std::optional<std::string> png) {
        slot->answer(checked_snapshot(std::move(png)));
    });
    if (!started)
        slot->answer(failure(UNAVAILABLE));
}

Result<HeatMap> analyze(std::string_view png, std::string request_id) {
    if (png.empty() || png.size() > PNG_LIMIT)
        return failure(LIMIT_EXCEEDED);
    // The header's claim is checked before any pixel is decoded: a few megabytes of PNG can
    // describe a picture far beyond the pixel cap.
    auto header = platform::imaging::png_header(png);
    if (!header)
        return failure(UNAVAILABLE);
    if (header->width == 0 || header->height == 0 || header->width > PIXEL_LIMIT ||
        header->width * header->height > PIXEL_LIMIT)
        return failure(LIMIT_EXCEEDED);
    auto saliency = platform::vision::saliency(png, platform::imaging::Codec::Png);
    if (!saliency)
        return failure(UNAVAILABLE);
    if (saliency->width < 1 || saliency->height < 1 || saliency->width > GRID_LIMIT ||
        saliency->height > GRID_LIMIT)
        return failure(LIMIT_EXCEEDED);
    // The map needs one value per cell, so a 3 by 2 grid must bring exactly 6. The product is
    // computed as size_t.
    if (saliency->values.size() != std::size_t{saliency->width} * saliency->height)
        return failure(FORMAT);
    HeatMap map;
    map.requestId = std::move(request_id);
    map.width = saliency->width;
    map.height = saliency->height;
    map.values = normalize(saliency->values);
    return map;
}

} // namespace native

// Blocks its caller in the queue, in the pause and in both timed waits.
Result<HeatMap> preview_attention(shell::App &app, project::Workspace &workspace, const std::string &window,
                                  const std::string &root, const std::string &path, std::string request_id,
                                  const Rect &rect, const Viewport &viewport, bool detached) {
    LX_TRY_VOID(require());
    LX_TRY_VOID(context(workspace, window, root, path));
    if (!valid(rect, viewport.width, viewport.height) || request_id.empty() ||
        request_id.size() > REQUEST_ID_LIMIT)
        return failure(BOUNDS);

    // Held until the analysis ends; every early answer below drops it.
    auto permit = limit().acquire();
    LX_TRY_VOID(context(workspace, window, root, path));
    (void)app.emit_all(CAPTURE_START, request_id);
    // Gives listeners of CAPTURE_START time to react before the picture is taken.
    pause();
    LX_TRY_VOID(context(workspace, window, root, path));
    const auto target = LX_TRY(tools_windows::attention_target(app, window, detached));

    auto [snapshot_sender, receiver] = runtime::oneshot<Result<std::string>>();
    // Shared because the task and the snapshot callback both hold it. It is moved into the task
    // below: a copy kept here would hold the channel open, and a dropped task would go unnoticed
    // until SNAPSHOT_WAIT ran out.
    auto slot = std::make_shared<AnswerSlot>(std::move(snapshot_sender));
    // A loop that has stopped drops the task, and with it the slot: the wait ends as "closed".
    app.post([&app, target, rect, slot = std::move(slot), viewport]() mutable {
        native::capture(app, target, rect, std::move(slot), viewport.width, viewport.height);
    });
    auto answer = receiver.wait_for(SNAPSHOT_WAIT);
    if (!answer)
        return failure(UNAVAILABLE);
    // Two layers of failure: no answer at all was handled above, while this passes on the error
    // that the capture itself reported.
    auto png = LX_TRY(std::move(*answer));

    LX_TRY_VOID(context(workspace, window, root, path));
    (void)app.emit_all(CAPTURED, request_id);

    // The analysis owns the permit from here: it is released when the analysis ends, even when
    // this command has stopped waiting for it.
    auto [result_sender, result] = runtime::oneshot<Result<HeatMap>>();
    auto sender = std::make_shared<runtime::Sender<Result<HeatMap>>>(std::move(result_sender));
    // The task owns the PNG bytes, since analyse merely gets a view of them and may still be
    // running after this command has returned. The analysis function is chosen here, so a later
    // set_analysis does not touch a running task.
    runtime::spawn_blocking([permit = std::move(permit), png = std::move(png), id = request_id,
                             analyse = analysis(), sender]() mutable {
        auto map = analyse(png, std::move(id));
        // Released before the result is sent, so a caller that has its answer can ask again
        // without queueing behind its own finished request.
        permit.reset();
        sender->send(std::move(map));
    });
    // Giving up here does not stop the analysis; the next request in the queue waits until it
    // really ends.
    auto map = result.wait_for(ANALYSIS_WAIT);
    if (!map)
        return failure(UNAVAILABLE);
    auto heat = LX_TRY(std::move(*map));
    // A map finished after the project or file stopped matching is dropped, not returned.
    LX_TRY_VOID(context(workspace, window, root, path));
    return heat;
}

namespace testing {

// Passing an empty function brings back the plain sleep of PAUSE.
void set_pause(std::function<void()> pause) {
    std::lock_guard lock(hooks().mutex);
    hooks().pause = std::move(pause);
}

void set_analysis(std::function<Result<HeatMap>(std::string_view png, std::string request_id)> analysis) {
    std::lock_guard lock(hooks().mutex);
    hooks().analysis = std::move(analysis);
}

std::size_t waiting() {
    return limit().waiting();
}

} // namespace testing

} // namespace preview_attention
