// Analysed image sources: the feature groups, project files and remote images through the fetch's
// seam, and the remote load cache (one download per key, kept 30 s idle, at most 128 keys).
#include <gtest/gtest.h>

#include <future>

#include "context/build_info_testing.h"
#include "images/sources.h"
#include "platform/runtime.h"
#include "project/project.h"
#include "support/fake_http_server.h"
#include "support/open_project.h"
#include "test_net.h"

using testing_support::FakeHttpServer;
using testing_support::Reply;
using namespace std::chrono_literals;

namespace {

// The order of the members matters: the remote settings point to the net and the load cache, and
// the cache is built on the clock. Each is declared before its user, and so also destroyed after
// it.
struct ImageSources : ::testing::Test {
    FakeHttpServer server{FakeHttpServer::Scheme::http};
    TestNet net;
    // Time moves only when a test advances it, so idle times are exact and no test has to wait 30
    // seconds.
    runtime::ManualClock clock;
    image_analysis::RemoteLoads loads{clock};
    image_analysis::Remote remote{&net, 7s, &loads};
    OpenProject open;
    const std::string url = "http://img.fixture-img.net/a.png";

    void SetUp() override {
        net.name("img.fixture-img.net", {{"192.0.2.9"}});
        net.route("192.0.2.9", server.port());
    }
    // The defaults describe one cache key: window "main", the open project's root, run "run-1" and
    // the source. A test changes one of them to get another key, or passes nullopt as the run to
    // go without the cache.
    Result<image_analysis::LoadOutcome> load(const std::string &source,
                                             std::optional<std::string> run = "run-1",
                                             const std::string &window = "main",
                                             std::optional<std::string> root = std::nullopt) {
        return image_analysis::load(open.workspace, window, root.value_or(*open.root()), "remote", source,
                                    run, remote);
    }
    std::size_t downloads(const std::string &path = "/a.png") const { return server.count("GET", path); }
};

// Flattens two layers of failure. The outer one means that the call was refused, and gets the
// prefix "error: "; the inner one is the code of a load that was allowed but gave no image, such
// as "Download".
std::string code_of(const Result<image_analysis::LoadOutcome> &result) {
    if (!result)
        return "error: " + result.error();
    return *result ? "asset" : result->error();
}

TEST_F(ImageSources, ConcurrentLoadsShareOneDownload) {
    Reply slow{200, "image bytes", "image/png"};
    // The delay keeps the first download under way while the second load arrives. The count of one
    // has to hold whichever thread comes first.
    slow.delay = 200ms;
    server.script("GET", "/a.png", {slow});
    auto first = std::async(std::launch::async, [&] { return load(url); });
    auto second = std::async(std::launch::async, [&] { return load(url); });
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ(**a, **b);
    EXPECT_EQ(downloads(), 1u);

    // Another run, another window or another root is another key.
    open.workspace.lock("other")->set(open.files.root());
    TempProject elsewhere;
    EXPECT_EQ(code_of(load(url, "run-2")), "asset");
    EXPECT_EQ(code_of(load(url, "run-1", "other")), "asset");
    // One shared download, then one for "run-2" and one for the window "other": 3.
    EXPECT_EQ(downloads(), 3u);
    // The root passed in is compared with the window's active project, so the window has to move
    // to the new project first, or the load would be refused.
    open.workspace.lock("main")->set(elsewhere.root());
    EXPECT_EQ(code_of(load(url, "run-1", "main", elsewhere.root().string())), "asset");
    EXPECT_EQ(downloads(), 4u);
    // Without a run nothing is kept.
    EXPECT_EQ(code_of(load(url, std::nullopt, "main", elsewhere.root().string())), "asset");
    EXPECT_EQ(code_of(load(url, std::nullopt, "main", elsewhere.root().string())), "asset");
    // Two loads without a run add two downloads to the four before them, although source, window
    // and root are the same.
    EXPECT_EQ(downloads(), 6u);
}

TEST_F(ImageSources, FailuresAreKeptForTheRunUntilIdle) {
    // The replies come in this order, so an asset can appear only after a second real download.
    server.script("GET", "/a.png",
                  {Reply{500, "down", "text/plain"}, Reply{200, "image bytes", "image/png"}});
    EXPECT_EQ(code_of(load(url)), "Download");
    clock.advance(29s);
    EXPECT_EQ(code_of(load(url)), "Download");
    // Each use starts the idle time again. By now 58 s have passed since the download, but never
    // 30 without a use, so the failure is still kept.
    clock.advance(29s);
    EXPECT_EQ(code_of(load(url)), "Download");
    EXPECT_EQ(downloads(), 1u);
    // Exactly 30 s without a use is already enough to drop the entry.
    clock.advance(30s);
    EXPECT_EQ(code_of(load(url)), "asset");
    EXPECT_EQ(downloads(), 2u);
}

TEST_F(ImageSources, TheLeastRecentlyUsedKeyGoesPast128) {
    // Holding the cells keeps them alive after they leave the cache. A new cell therefore cannot
    // get the address of an old one, and comparing pointers is reliable.
    std::vector<std::shared_ptr<image_analysis::RemoteLoads::Cell>> cells;
    for (int i = 0; i < 128; ++i) {
        // Gives each key its own time of last use, so the oldest is never a tie. The whole test
        // spans about 131 ms, far below the idle limit, so nothing leaves for being idle.
        clock.advance(1ms);
        cells.push_back(loads.cell("key-" + std::to_string(i)).value());
    }
    clock.advance(1ms);
    EXPECT_EQ(loads.cell("key-0").value(), cells[0]); // an existing key evicts nothing
    EXPECT_EQ(loads.size(), 128u);
    clock.advance(1ms);
    // The 129th key has to push one out. key-0 was used again a moment ago, which leaves key-1 as
    // the oldest.
    ASSERT_TRUE(loads.cell("key-128"));
    EXPECT_EQ(loads.size(), 128u);
    clock.advance(1ms);
    EXPECT_EQ(loads.cell("key-0").value(), cells[0]);
    EXPECT_EQ(loads.cell("key-2").value(), cells[2]);
    // Asked last because a lookup creates what is missing: asking for key-1 earlier would have
    // pushed out another key and spoiled the checks above.
    EXPECT_NE(loads.cell("key-1").value(), cells[1]) << "key-1 was the least recently used";

    loads.poison_for_test();
    EXPECT_EQ(loads.cell("key-3").error(), "Image analysis unavailable");
}

TEST_F(ImageSources, CachedImagesStayUnder32MiB) {
    // The digit added to each body matters: eight bodies of exactly 4 MiB would come to 32 MiB,
    // while eight of 4,194,305 bytes come to 33,554,440, which is 8 over. Seven fit, so the eighth
    // and the ninth load each push one out.
    const std::string four_mib(4 * 1024 * 1024, 'i');
    for (int i = 0; i < 9; ++i)
        server.script("GET", "/" + std::to_string(i) + ".png",
                      {Reply{200, four_mib + std::to_string(i), "application/octet-stream"}});
    for (int i = 0; i < 9; ++i) {
        clock.advance(1ms);
        EXPECT_EQ(code_of(load("http://img.fixture-img.net/" + std::to_string(i) + ".png")), "asset");
    }
    EXPECT_EQ(loads.size(), 7u); // 8 images of 4 MiB and more pass 32 MiB: the two oldest went
    EXPECT_EQ(code_of(load("http://img.fixture-img.net/0.png")), "asset");
    EXPECT_EQ(downloads("/0.png"), 2u);
}

TEST_F(ImageSources, RemoteLimitsAndRefusals) {
    // A body of exactly the limit is accepted, and one byte more gives "Bytes". The chunked reply
    // states no length, so there the excess must be noticed while reading.
    const std::string limit(image_assets::BYTES_LIMIT, 'b');
    Reply chunked_over{200, limit + "b", "image/png"};
    chunked_over.chunked = true;
    server.script("GET", "/limit.png", {Reply{200, limit, "image/png"}});
    server.script("GET", "/over.png", {Reply{200, limit + "b", "image/png"}});
    server.script("GET", "/chunked.png", {chunked_over});
    server.script("GET", "/missing.png", {Reply{404, "no", "text/plain"}});
    struct Case {
        std::string source;
        std::optional<std::string> run;
        std::string expected;
    };
    // A nullopt run is allowed and means no cache, whereas an empty string is an invalid
    // identifier. An unsuitable source is a load outcome, but a bad run refuses the whole call.
    for (const auto &c : std::initializer_list<Case>{
             {"http://img.fixture-img.net/limit.png", std::nullopt, "asset"},
             {"http://img.fixture-img.net/over.png", std::nullopt, "Bytes"},
             {"http://img.fixture-img.net/chunked.png", "run-9", "Bytes"},
             {"http://img.fixture-img.net/missing.png", std::nullopt, "Download"},
             {"http://nowhere.fixture-img.net/a.png", std::nullopt, "Download"},
             {"http://img.fixture-img.net/a.png?utm_source=mail", std::nullopt, "Source"},
             {"http://127.0.0.1/a.png", "run-1", "Source"},
             {"not a url", std::nullopt, "Source"},
             {url, std::string(81, 'r'), "error: Invalid image run identifier"},
             {url, std::string("run_1"), "error: Invalid image run identifier"},
             {url, std::string(""), "error: Invalid image run identifier"},
         })
        EXPECT_EQ(code_of(load(c.source, c.run)), c.expected) << c.source;
    // The other side of the limit: 80 characters pass where 81 did not.
    EXPECT_EQ(code_of(load("http://img.fixture-img.net/limit.png", std::string(80, 'R'))), "asset");
    EXPECT_EQ(downloads("/over.png"), 1u);
}

TEST_F(ImageSources, ProjectFiles) {
    open.files.write("img/a.png", "image bytes");
    // The default run would be refused for a remote source, so each success or "Source" here also
    // shows that it is not looked at.
    auto local = [&](const std::string &path, const std::string &window = "main",
                     std::optional<std::string> run = std::string(81, 'r')) {
        return code_of(
            image_analysis::load(open.workspace, window, *open.root(), "local", path, run, remote));
    };
    EXPECT_EQ(local("img/a.png"), "asset"); // the run is not used for project files
    EXPECT_EQ(local("../a.png"), "Source");
    EXPECT_EQ(local("img/missing.png"), "Source");
    EXPECT_EQ(local("img/a.png", "stranger"), "error: Open a project first");
    EXPECT_EQ(code_of(image_analysis::load(open.workspace, "main", "/elsewhere", "local", "img/a.png",
                                           std::nullopt, remote)),
              "error: The active project changed");
}

// Local analysis stays allowed while one of its two checks is left and is refused once both are
// off. Remote analysis does not depend on these two.
TEST_F(ImageSources, FeatureGroups) {
    EXPECT_TRUE(image_analysis::allowed("local"));
    EXPECT_TRUE(image_analysis::allowed("remote"));
    EXPECT_FALSE(image_analysis::allowed("ftp"));
    {
        build_info::testing::ScopedDisable ocr_local("email.checks.images.ocr.local");
        EXPECT_TRUE(image_analysis::allowed("local"));
        build_info::testing::ScopedDisable qr_vision("email.checks.images.qr.vision");
        EXPECT_FALSE(image_analysis::allowed("local"));
        EXPECT_TRUE(image_analysis::allowed("remote"));
        EXPECT_EQ(image_analysis::authorize(open.workspace, "main", *open.root(), "local").error(),
                  "Image analysis is disabled in this build");
    }
    build_info::testing::ScopedDisable checks("email.checks.enabled");
    EXPECT_FALSE(image_analysis::allowed("remote"));
    EXPECT_EQ(code_of(load(url)), "error: Image analysis is disabled in this build");
    // The refusal comes before the fetch, so the server has seen nothing.
    EXPECT_EQ(downloads(), 0u);
}

} // namespace
