// The attention map: the limits, normalisation, the analysis of real pictures, and the request's
// road on the headless shell (events, snapshot scaling, the permit, the repeated project checks).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "context/build_info_testing.h"
#include "editor/preview_attention.h"
#include "platform/runtime.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "support/png_picture.h"
#include "support/temp_project.h"

namespace pa = preview_attention;
using support::Json;

// The smallest finite value becomes 0 and the largest 255. Values that are not finite take no part
// in the range and become 0, even +inf: with nan, 2, inf, 4, -inf the range is 2 to 4, so 4 alone
// gets 255.
TEST(PreviewAttention, NormalizesTheFiniteRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> in;
        std::vector<std::uint8_t> out;
    };
    // 0.5 lies halfway in its range: 0.5 * 255 = 127.5, which rounds up to 128.
    const std::vector<Case> cases = {
        {{0.0f, 0.5f, 1.0f}, {0, 128, 255}},
        {{0.3f, 0.3f, 0.3f}, {0, 0, 0}},
        {{0.1f, 0.1000005f}, {0, 0}}, // a range of at most 0.000001 is flat
        {{nan, 2.0f, inf, 4.0f, -inf}, {0, 0, 0, 255, 0}},
        {{nan, inf}, {0, 0}},
        {{}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pa::normalize(c.in), c.out) << ::testing::PrintToString(c.in);
}

// Both sides of the rectangle need at least 8 units and the viewport may reach 16384 a side. The
// half unit of slack at the right edge does not extend to the left one, where -0.1 is already
// refused.
TEST(PreviewAttention, RectangleAndViewportLimits) {
    // NaN compares false with every number, so a check written as "x < 0 is bad" would let it
    // through.
    const double nan = std::nan("");
    struct Case {
        pa::Rect rect;
        double width, height;
        bool valid;
    };
    const std::vector<Case> cases = {
        {{0, 0, 8, 8}, 100, 100, true},
        {{0, 0, 7.9, 50}, 100, 100, false},
        {{0, 0, 50, 7.9}, 100, 100, false},
        {{50.5, 0, 50, 50}, 100, 100, true},  // right edge 0.5 past the viewport
        {{50.6, 0, 50, 50}, 100, 100, false}, // 0.6 past
        {{0, 50.6, 50, 50}, 100, 100, false},
        {{-0.1, 0, 50, 50}, 100, 100, false},
        {{0, 0, 50, 50}, 16384, 16384, true},
        {{0, 0, 50, 50}, 16384.5, 100, false},
        {{nan, 0, 50, 50}, 100, 100, false},
        {{0, 0, 50, 50}, std::numeric_limits<double>::infinity(), 100, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pa::valid(c.rect, c.width, c.height), c.valid)
            << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height << " in " << c.width
            << "x" << c.height;
}

// The width follows from scaling the longer side down to 768: 1000 x 2000 gives 1000 * 768 / 2000
// = 384. For 8 x 16000 the same sum gives 0.384, which the lower bound lifts to 8.
TEST(PreviewAttention, SnapshotWidthKeepsTheLongerSideWithinBounds) {
    EXPECT_EQ(pa::snapshot_width({0, 0, 200, 100}), 200);   // never wider than the rectangle
    EXPECT_EQ(pa::snapshot_width({0, 0, 2000, 1000}), 768); // longer side 768
    EXPECT_EQ(pa::snapshot_width({0, 0, 1000, 2000}), 384);
    EXPECT_EQ(pa::snapshot_width({0, 0, 8, 16000}), 8); // at least 8
}

TEST(PreviewAttention, AnalysisFindsTheSquareAndNothingOnAFlatPicture) {
    auto map = pa::native::analyze(png_picture::white_with_square(256, 256, 96, 96, 64), "r1");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->requestId, "r1");
    // Values lie row by row in one vector; the index arithmetic below depends on this.
    ASSERT_EQ(map->values.size(), std::size_t{map->width} * map->height);
    EXPECT_GE(map->width, 1u);
    EXPECT_LE(map->width, pa::GRID_LIMIT);
    // A picture with contrast is stretched over the full scale, so both 0 and 255 must occur.
    // Among equal maxima minmax_element returns the last one, so that is the cell located below.
    const auto [low, high] = std::minmax_element(map->values.begin(), map->values.end());
    EXPECT_EQ(*low, 0);
    EXPECT_EQ(*high, 255);
    const auto at = static_cast<std::size_t>(high - map->values.begin());
    // Turns the cell's index into the picture position of its centre: remainder for the column,
    // quotient for the row, plus half a cell. In a grid 64 wide, column 32 gives 32.5 / 64 * 256 =
    // 130, inside the square's 96 to 160.
    const double x = (at % map->width + 0.5) / map->width * 256,
                 y = (at / map->width + 0.5) / map->height * 256;
    EXPECT_TRUE(x >= 96 && x < 160 && y >= 96 && y < 160) << x << "," << y;

    // Without contrast there is nothing to stretch, so the map is all 0, whatever the colour. The
    // grid's size is left open.
    for (auto colour : {png_picture::Rgb{255, 255, 255}, png_picture::Rgb{30, 120, 200}}) {
        auto flat = pa::native::analyze(png_picture::uniform(300, 120, colour), "r2");
        ASSERT_TRUE(flat) << flat.error();
        EXPECT_EQ(flat->values, std::vector<std::uint8_t>(flat->values.size(), 0));
    }
}

TEST(PreviewAttention, AnalysisChecksTheHeaderBeforeDecoding) {
    auto none = [](int, int) { return png_picture::Rgb{}; };
    struct Case {
        std::string png;
        std::string_view error;
    };
    // The pixel cap lies at 2048 * 2048 = 4194304: 2049 x 2048 and 4194305 x 1 are both past it,
    // and a zero side counts as a limit error too. Length is judged before content, since the
    // overlong run of x is no PNG either, yet reports the limit.
    const std::vector<Case> cases = {
        {"", pa::LIMIT_EXCEEDED},
        {std::string(pa::PNG_LIMIT + 1, 'x'), pa::LIMIT_EXCEEDED},
        // Headers alone: a claim past the pixel cap is refused before any decoder runs; one within it
        // reaches the decoder, which finds no pixels.
        {png_picture::encode(2049, 2048, none, false), pa::LIMIT_EXCEEDED},
        {png_picture::encode(4194305, 1, none, false), pa::LIMIT_EXCEEDED},
        {png_picture::encode(0, 10, none, false), pa::LIMIT_EXCEEDED},
        {png_picture::encode(2048, 2048, none, false), pa::UNAVAILABLE},
        {"GIF89a not a png at all, long enough", pa::UNAVAILABLE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pa::native::analyze(c.png, "id").error(), c.error) << c.png.substr(0, 30);
}

namespace {

// Runs the command on a pool thread while the test thread pumps the headless app. Tests script a
// snapshot or install a hook first, then call run, or start and finish separately when two
// requests must overlap.
class AttentionRequest : public ::testing::Test {
protected:
    AttentionRequest() {
        // Requests carry a project root, and one that differs from the root set here is refused.
        workspace.lock("main")->set(files.root());
        files.write("index.html", "<p>hi</p>");
        shell::WindowConfig config;
        config.label = "main";
        config.width = 800;
        config.height = 600;
        EXPECT_TRUE(app.create_window(config));
        // An empty hook, so tests that don't care about the pause pass straight through it.
        pa::testing::set_pause([] {});
    }
    // The hooks live outside the fixture and may capture it or a test's locals, so they must be
    // cleared before the next test runs.
    ~AttentionRequest() override {
        pa::testing::set_pause(nullptr);
        pa::testing::set_analysis(nullptr);
        build_info::testing::restore_all();
    }

    // The defaults form a request that passes the checks, so a test changes just the field it is
    // about. An unset root means the active project, files.
    struct Call {
        std::string id = "req-1";
        pa::Rect rect{10, 20, 200, 100};
        pa::Viewport viewport{400, 300};
        bool detached = false;
        std::optional<std::string> root;
        std::string path = "index.html";
    };

    // Starts the command on the blocking pool, as the handler does.
    runtime::Receiver<Result<pa::HeatMap>> start(Call call) {
        auto [sender, receiver] = runtime::oneshot<Result<pa::HeatMap>>();
        // Shared ownership keeps the lambda below copyable while it holds the sender.
        auto shared = std::make_shared<runtime::Sender<Result<pa::HeatMap>>>(std::move(sender));
        const std::string root = call.root.value_or(files.root().string());
        // The task uses the fixture through this, so a started request has to be finished before
        // the test ends.
        runtime::spawn_blocking([this, call, root, shared] {
            shared->send(pa::preview_attention(app, workspace, "main", root, call.path, call.id, call.rect,
                                               call.viewport, call.detached));
        });
        // A structured binding is not moved implicitly on return, so the move must be spelled out.
        return std::move(receiver);
    }
    // A failed wait comes back with the prefix "test: ", so it can't be mistaken for an error of
    // the command itself.
    Result<pa::HeatMap> finish(runtime::Receiver<Result<pa::HeatMap>> &reply) {
        auto answer = app.pump_wait(reply, std::chrono::seconds(30));
        if (!answer)
            return fail("test: " + answer.error());
        return std::move(*answer);
    }
    Result<pa::HeatMap> run(Call call) {
        auto reply = start(std::move(call));
        return finish(reply);
    }
    // Event names with their payloads, in order.
    std::vector<std::string> events() const {
        // A targeted event gets a " to " suffix. The expected lists have none, so they also check
        // that the events go out without a target.
        std::vector<std::string> out;
        for (const auto &e : app.events())
            out.push_back(e.event + " " + e.payload.get<std::string>() +
                          (e.target ? " to " + *e.target : ""));
        return out;
    }
    bool emitted(std::string_view event, std::string_view id) const {
        for (const auto &e : app.events())
            if (e.event == event && e.payload == id)
                return true;
        return false;
    }

    TempProject files;
    TempProject other;
    project::Workspace workspace;
    shell::HeadlessApp app;
};

} // namespace

TEST_F(AttentionRequest, SnapshotOfTheScaledRectangleBecomesAHeatMap) {
    app.script_snapshot("main", png_picture::white_with_square(200, 100, 20, 20, 40));
    auto map = run({});
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->requestId, "req-1");
    EXPECT_EQ(*std::max_element(map->values.begin(), map->values.end()), 255);
    EXPECT_EQ(events(), (std::vector<std::string>{std::string(pa::CAPTURE_START) + " req-1",
                                                  std::string(pa::CAPTURED) + " req-1"}));
    // The webview is 800 x 600 points and the interface calls it 400 x 300: twice the rectangle.
    auto asked = app.snapshot_requests("main");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].x, 20);
    EXPECT_EQ(asked[0].y, 40);
    EXPECT_EQ(asked[0].width, 400);
    EXPECT_EQ(asked[0].height, 200);
    // Taken from the interface's rectangle, 200 wide and under the 768 bound, not from the 400
    // points captured.
    EXPECT_EQ(asked[0].output_width, 200);
    // The first 45 characters stop just inside the next key, which pins the key order and a 64 x
    // 32 grid without the values. The grid keeps the picture's 2:1 shape.
    EXPECT_EQ(Json(*map).dump().substr(0, 45), R"({"requestId":"req-1","width":64,"height":32,")");
}

TEST_F(AttentionRequest, RefusalsBeforeThePermitSendNoEvent) {
    struct Case {
        Call call;
        std::string error;
    };
    Call narrow, past, long_id, empty_id, foreign_root, outside;
    narrow.rect.width = 7.9;
    // 200.6 + 200 = 400.6, just past the 400.5 that a viewport of 400 allows.
    past.rect = {200.6, 0, 200, 100};
    long_id.id = std::string(129, 'r');
    empty_id.id = "";
    foreign_root.root = other.root().string();
    outside.path = "../index.html";
    const std::vector<Case> cases = {
        {narrow, "attention_bounds"},
        {past, "attention_bounds"},
        {long_id, "attention_bounds"},
        {empty_id, "attention_bounds"},
        {foreign_root, "The active project changed"},
        {outside, "Path must stay inside the project"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.call).error(), c.error) << c.call.id.size() << " " << c.call.path;
    {
        build_info::testing::ScopedDisable off("email.preview.attention.vision");
        EXPECT_EQ(run({}).error(), "attention_disabled");
    }
    // Checked once after all the cases, so a single event or snapshot from one of them fails the
    // test.
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(app.snapshot_requests("main").empty());
}

TEST_F(AttentionRequest, WithoutASnapshotOrAToolsWindowTheMapIsUnavailable) {
    Call edge, detached;
    edge.id = "edge";
    edge.rect = {200.5, 0, 200, 100}; // 0.5 past the right edge passes the checks
    detached.id = "detached";
    detached.detached = true;
    EXPECT_EQ(run(edge).error(), "attention_unavailable");
    EXPECT_EQ(run(detached).error(), "attention_unavailable");
    EXPECT_EQ(events(), (std::vector<std::string>{std::string(pa::CAPTURE_START) + " edge",
                                                  std::string(pa::CAPTURE_START) + " detached"}));
    // Both requests announce their start, but a detached one ends before it asks for a snapshot.
    // The one request here is from edge, for which no picture was scripted.
    EXPECT_EQ(app.snapshot_requests("main").size(), 1u);
}

TEST_F(AttentionRequest, SnapshotsPastTheCapsAreRefused) {
    auto none = [](int, int) { return png_picture::Rgb{}; };
    // 4096 * 1025 = 4198400 pixels, past the cap of 4194304, though the header alone is only a few
    // dozen bytes.
    for (auto png : {png_picture::encode(4096, 1025, none, false), std::string("not a picture")}) {
        app.script_snapshot("main", png);
        // The length tells the two inputs apart: "not a picture" has 13 characters, while a PNG's
        // signature and header chunk take 33 bytes.
        EXPECT_EQ(run({}).error(), png.size() > 20 ? "attention_limit" : "attention_unavailable");
    }
    EXPECT_FALSE(emitted(pa::CAPTURED, "req-1"));
}

TEST_F(AttentionRequest, AProjectSwitchedDuringThePauseIsCaught) {
    app.script_snapshot("main", png_picture::white_with_square(64, 64, 8, 8, 8));
    // Switches the project after the first check has passed, so only a check repeated after the
    // pause can notice. A picture is scripted above, so the missing snapshot request below is due
    // to that check.
    pa::testing::set_pause([this] { workspace.lock("main")->set(other.root()); });
    EXPECT_EQ(run({}).error(), "The active project changed");
    EXPECT_TRUE(emitted(pa::CAPTURE_START, "req-1"));
    EXPECT_TRUE(app.snapshot_requests("main").empty());
}

TEST_F(AttentionRequest, ASecondRequestStartsOnlyAfterTheFirstAnalysis) {
    // Starts as true so that the test also fails if the hook never runs for the first request.
    // Atomic because a pool thread writes it and the test thread reads it.
    std::atomic<bool> second_started_early{true};
    pa::testing::set_analysis([&](std::string_view, std::string id) -> Result<pa::HeatMap> {
        if (id == "first") {
            // Hold the analysis until the second request waits for the permit.
            for (int i = 0; i < 10000 && pa::testing::waiting() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The order of events can't prove the point alone, because the captured event precedes
            // the analysis. Here, still inside the first analysis, the second request must be
            // waiting and must not have announced its start.
            second_started_early = pa::testing::waiting() == 0 || emitted(pa::CAPTURE_START, "second");
        }
        return pa::HeatMap{id, 1, 1, {0}};
    });
    app.script_snapshot("main", png_picture::uniform(16, 16, {}));
    Call first, second;
    first.id = "first";
    second.id = "second";
    auto one = start(first);
    // Waits until the first request has its picture, so the one scripted next is left for the
    // second.
    ASSERT_TRUE(app.pump_until([&] { return emitted(pa::CAPTURED, "first"); }));
    app.script_snapshot("main", png_picture::uniform(16, 16, {}));
    auto two = start(second);
    // The first reply can take about ten seconds if the second request never queues, which stays
    // within the 30 seconds finish allows.
    EXPECT_TRUE(finish(one));
    EXPECT_TRUE(finish(two));
    EXPECT_FALSE(second_started_early);
    EXPECT_EQ(events(), (std::vector<std::string>{std::string(pa::CAPTURE_START) + " first",
                                                  std::string(pa::CAPTURED) + " first",
                                                  std::string(pa::CAPTURE_START) + " second",
                                                  std::string(pa::CAPTURED) + " second"}));
}
