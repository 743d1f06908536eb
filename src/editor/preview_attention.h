#pragma once
// The attention map of the preview: a snapshot of a rectangle of the rendered e-mail, taken on the
// main thread from the webview that shows it, analysed for saliency on the blocking pool and
// answered as a grid of byte values that the interface lays over the preview.
//
// Requests of all windows run one at a time, in arrival order, from the start event to the end of
// the analysis. The window's project is checked again after every wait, so a window that switched
// project or lost the file meanwhile gets that error instead of a map of something else.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}
namespace project {
class Workspace;
}

namespace preview_attention {

inline constexpr std::string_view CAPTURE_START = "lanternix:attention-capture-start";
inline constexpr std::string_view CAPTURED = "lanternix:attention-captured";

inline constexpr std::string_view DISABLED = "attention_disabled";
inline constexpr std::string_view BOUNDS = "attention_bounds";
inline constexpr std::string_view UNAVAILABLE = "attention_unavailable";
inline constexpr std::string_view LIMIT_EXCEEDED = "attention_limit";
inline constexpr std::string_view FORMAT = "attention_format";

inline constexpr std::size_t REQUEST_ID_LIMIT = 128;    // bytes
inline constexpr double MIN_SIDE = 8;                   // rectangle width and height
inline constexpr double VIEWPORT_LIMIT = 16384;         // viewport width and height
inline constexpr double EDGE_TOLERANCE = 0.5;           // past the viewport's right and bottom edges
inline constexpr double SNAPSHOT_SIDE = 768;            // points of the snapshot's longer side
inline constexpr std::uint64_t PIXEL_LIMIT = 4'194'304; // pixels of the snapshot
inline constexpr std::size_t PNG_LIMIT = 8'388'608;     // bytes of the snapshot
inline constexpr std::uint32_t GRID_LIMIT = 256;        // cells per side of the saliency grid
inline constexpr auto SNAPSHOT_WAIT = std::chrono::seconds(8);
inline constexpr auto ANALYSIS_WAIT = std::chrono::seconds(30);
inline constexpr auto PAUSE = std::chrono::milliseconds(60);

// The area to analyse, in the units of the viewport.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The extent, in the interface's units, that the whole webview shows.
struct Viewport {
    double width = 0;
    double height = 0;
};

struct HeatMap {
    std::string requestId;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> values; // width * height, rows in order, each left to right
};
void to_json(support::Json &json, const HeatMap &map);

// The feature gates: `attention_disabled` when one is off.
Status require();
// The window's project is `root` and `path` stays inside it, checked under the project lock.
Status context(project::Workspace &workspace, std::string_view window, std::string_view root,
               std::string_view path);
// The rectangle and viewport within their limits, every number finite.
bool valid(const Rect &rect, double viewport_width, double viewport_height);
// Floats to bytes: the finite range stretched over 0..255 (halves away from zero); a range of
// 0.000001 or less, and every non-finite value, gives 0.
std::vector<std::uint8_t> normalize(std::span<const float> values);

// The longer side at most SNAPSHOT_SIDE points, never wider than the rectangle, at least 8.
double snapshot_width(const Rect &rect);

// Where a snapshot's answer goes: the first answer is delivered, later ones are dropped, and one
// that arrives after the request stopped waiting is dropped as well.
class AnswerSlot;

namespace native {
// Main thread: starts the snapshot of `rect` in the webview of window `label`, whose whole
// extent the interface calls `viewport_width` x `viewport_height`.
void capture(shell::App &app, const std::string &label, const Rect &rect, std::shared_ptr<AnswerSlot> slot,
             double viewport_width, double viewport_height);
// The heat map of a PNG snapshot.
Result<HeatMap> analyze(std::string_view png, std::string request_id);
} // namespace native

// The command: checks, the permit, the start event, the snapshot, the analysis.
Result<HeatMap> preview_attention(shell::App &app, project::Workspace &workspace, const std::string &window,
                                  const std::string &root, const std::string &path, std::string request_id,
                                  const Rect &rect, const Viewport &viewport, bool detached);

namespace testing {
// Replaces the pause after the start event (none: the real one), so a test can act inside it.
void set_pause(std::function<void()> pause);
// Replaces the analysis (none: the real one).
void set_analysis(std::function<Result<HeatMap>(std::string_view png, std::string request_id)> analysis);
// Requests waiting for the permit now.
std::size_t waiting();
} // namespace testing

} // namespace preview_attention
