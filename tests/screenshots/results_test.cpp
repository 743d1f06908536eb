/*
 * Polls started runs and fetches their images, checking how the reported run state, the storage
 * downloads and the local cache work together. A test starts a run, scripts or holds the server's
 * replies, calls request() or cloud_image(), and compares the result with download counts and
 * cache events. An image request tied to a run needs an earlier results poll, because the poll is
 * what links a URL to that run. Tests with a held reply keep one order: hold, launch the call on
 * another thread, wait_for_download, act, let_go, then read the future.
 */
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "app/system_events.h"
#include "screenshots/runs_fixture.h"
#include "context/build_info_testing.h"
#include "support/base64.h"

using namespace screenshot_runs_fixture;

namespace {

// Two clients with three modes each give six screenshots. Their order fixes the image numbers used
// below: outlook takes 0 to 2 and yahoo 3 to 5, so image 3 is yahoo in light mode.
constexpr const char *SIX = R"([{"id":"outlook","modes":["light","dark","forced_dark"]},
                               {"id":"yahoo","modes":["light","dark","forced_dark"]}])";

// The query is appended as it stands, so the caller supplies the question mark.
std::string storage_url(int n, std::string_view query = "") {
    return "https://storage.lanternix.app/img/" + std::to_string(n) + ".png" + std::string(query);
}

// The service's run state: every chosen screenshot of SIX complete with its own storage URL.
std::string all_complete(bool with_urls = true) {
    // The loops follow the order of SIX, which lets a test use the image number as an index into
    // the results. Without URLs the entries still say complete, as in a later poll where the
    // service has dropped its links.
    Json shots = Json::array();
    int n = 0;
    for (auto app : {"outlook", "yahoo"})
        for (auto mode : {"light", "dark", "forced_dark"}) {
            Json shot{{"app", app}, {"mode", mode}, {"status", "complete"}};
            if (with_urls)
                shot["url"] = storage_url(n);
            ++n;
            shots.push_back(shot);
        }
    return support::dump(Json{{"data", Json{{"screenshots", shots}}}, {"meta", Json{{"credits", 4}}}});
}

// A storage host that counts downloads in flight, the most at once, and answers image n with its
// own bytes (404 for the numbers in `missing`).
struct Storage {
    // Handlers can overlap, so both counters are atomic. The handlers also keep a pointer to this
    // object, which therefore has to outlive the last image request.
    std::atomic<int> in_flight{0}, most{0};
    void serve(testing_support::FakeHttpServer &server, int count, std::set<int> missing = {}) {
        for (int n = 0; n < count; ++n)
            server.on("GET", "/img/" + std::to_string(n) + ".png", [this, n, missing](const auto &) {
                int now = ++in_flight;
                // Raises most to now if now is larger. A failed exchange reloads seen, so the loop
                // ends once another handler has stored as much: with now 3, seeing 2 leads to
                // another try, while seeing 4 stops.
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);)
                    ;
                // Long enough for several downloads to overlap; nothing is asserted about time.
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                // Counted down before the reply goes out, so a download started on receipt of this
                // one is not taken for an overlap.
                --in_flight;
                if (missing.contains(n))
                    return Reply{404, "", "text/plain"};
                // The fill letter follows the number, which makes image 3 equal to png('d'), the
                // bytes scripted for it later.
                return Reply{200, png(static_cast<char>('a' + n)), "image/png"};
            });
    }
};

std::size_t cache_events(const shell::HeadlessApp &app) {
    return app.events_named("lanternix:screenshot-cache-changed").size();
}

} // namespace

TEST_F(ScreenshotRunsTest, ResultsCopyFinishedScreenshotsOnce) {
    start(support::parse_json(SIX).value());
    Storage storage;
    // Image 3 answers 404, so one copy out of six fails on the first poll.
    storage.serve(cloud.server, 6, {3});
    cloud.server.script("GET", std::string("/screenshots/") + RUN, {Reply{200, all_complete()}});
    auto results = request("results", Json{{"test_id", RUN}}).value();
    // Only the upper bound of four is checked, so a slow machine with less overlap still passes.
    EXPECT_LE(storage.most.load(), 4);
    EXPECT_EQ(results["status"], "completed");
    // A failed copy sets this flag but leaves the run's own status at completed.
    EXPECT_EQ(results["cache_error"], true);
    EXPECT_EQ(results["credits"], 4);
    int cached = 0;
    for (const auto &entry : results["screenshots"])
        cached += entry.value("cached", false) ? 1 : 0;
    EXPECT_EQ(cached, 5);
    // A screenshot that was not copied lacks the member altogether; it is not reported as false.
    EXPECT_FALSE(results["screenshots"][3].contains("cached"));
    EXPECT_EQ(cache_events(app), 1u);
    // One event covers the whole poll and carries the number of files stored, here 5 of 6.
    EXPECT_EQ(app.events_named("lanternix:screenshot-cache-changed")[0].payload["files"], 5);

    // Again: nothing downloaded but the one that failed; the service later omits the URLs.
    std::size_t downloads = cloud.server.requests().size();
    cloud.server.script("GET", "/img/3.png", {Reply{200, png('d'), "image/png"}});
    results = request("results", Json{{"test_id", RUN}}).value();
    EXPECT_EQ(cloud.server.requests().size(), downloads + 2) << "the run state and image 3";
    EXPECT_EQ(results["cache_error"], false);
    EXPECT_EQ(cache_events(app), 2u);
    cloud.server.script("GET", std::string("/screenshots/") + RUN, {Reply{200, all_complete(false)}});
    downloads = cloud.server.requests().size();
    results = request("results", Json{{"test_id", RUN}}).value();
    // Only the run state is fetched: all six images are already stored.
    EXPECT_EQ(cloud.server.requests().size(), downloads + 1);
    EXPECT_EQ(results["status"], "completed");
    // This reply had no URLs, so the links can only come from what earlier polls remembered for
    // the run.
    for (const auto &entry : results["screenshots"]) {
        EXPECT_EQ(entry["status"], "complete");
        EXPECT_EQ(entry["link_status"], "available");
        EXPECT_EQ(entry["cached"], true);
        EXPECT_TRUE(entry["url"].get<std::string>().starts_with("https://storage.lanternix.app/img/"));
    }
    EXPECT_EQ(cache_events(app), 2u) << "nothing new stored";
}

TEST_F(ScreenshotRunsTest, ResultsStatusAndTheStalledVerdict) {
    // Three screenshots are chosen: gmail light, gmail dark and outlook dark. The replies below
    // often list fewer, which leaves the rest unfinished.
    start(
        support::parse_json(R"([{"id":"gmail","modes":["light","dark"]},{"id":"outlook","modes":["dark"]}])")
            .value());
    auto reply = [](std::string shots) { return Reply{200, R"({"data":{"screenshots":)" + shots + "}}"}; };
    // Returns the status word or, on failure, the error code, so both kinds of outcome can be
    // compared in the same way.
    auto status = [&](std::string shots) {
        cloud.server.script("GET", std::string("/screenshots/") + RUN, {reply(std::move(shots))});
        auto results = request("results", Json{{"test_id", RUN}});
        return results ? results->value("status", std::string()) : results.error();
    };
    // At 899 seconds an unfinished run is still processing; two more make 901 and the same run
    // counts as stalled.
    clock.advance(std::chrono::seconds(899));
    EXPECT_EQ(status(R"([{"app":"gmail","mode":"light","status":"processing"}])"), "processing");
    clock.advance(std::chrono::seconds(2));
    // An entry without a status counts as unfinished. A status word that is not known, such as
    // queued below, makes the whole reply invalid instead.
    EXPECT_EQ(status(R"([{"app":"gmail","mode":"light"}])"), "stalled");
    // One URL has a user name and the other uses plain http. Neither is usable, yet both
    // screenshots count as complete.
    const std::string done =
        R"({"app":"gmail","mode":"light","status":"complete","url":"https://u@storage.lanternix.app/x.png"},
                                {"app":"gmail","mode":"dark","status":"complete","url":"http://storage.lanternix.app/x.png"},)";
    // All three screenshots have now reached an end, so the age of 901 seconds no longer matters
    // and one failure among them gives partial_failure.
    EXPECT_EQ(status("[" + done + R"({"app":"outlook","mode":"dark","status":"failed"}])"),
              "partial_failure");
    EXPECT_EQ(status(R"([{"app":"gmail","mode":"light","status":"queued"}])"), "lanternix_invalid_response");
    // A reply without a screenshots list is refused, not read as an empty list.
    cloud.server.script("GET", std::string("/screenshots/") + RUN, {Reply{200, R"({"data":{}})"}});
    EXPECT_EQ(request("results", Json{{"test_id", RUN}}).error(), "lanternix_invalid_response");

    // Unusable URLs are reported as none; the cache flag off leaves both cache members out.
    build_info::testing::ScopedDisable off("integrations.cloud.screenshotCache.enabled");
    cloud.server.script("GET", std::string("/screenshots/") + RUN,
                        {reply("[" + done + R"({"app":"outlook","mode":"dark","status":"complete"}])")});
    auto results = request("results", Json{{"test_id", RUN}}).value();
    EXPECT_EQ(results["status"], "completed");
    EXPECT_FALSE(results.contains("cache_error"));
    for (const auto &entry : results["screenshots"]) {
        // The url member stays in the entry and holds null, unlike the cache members, which are
        // left out.
        EXPECT_EQ(entry["url"], Json());
        EXPECT_EQ(entry["link_status"], "not_available");
        EXPECT_FALSE(entry.contains("cached"));
    }
    // Another window, another root or context: not this window's run.
    EXPECT_EQ(request("results", Json{{"test_id", RUN}}, "oauth:ctx-1", "other").error(),
              "lanternix_workspace_changed");
    // For results, a context other than the run's own simply finds no run. The clients operation
    // answers a foreign context with lanternix_connection_changed.
    EXPECT_EQ(request("results", Json{{"test_id", RUN}}, "oauth:ctx-2").error(), "lanternix_run_unavailable");
    lanternix_api::close_window("main");
    EXPECT_EQ(request("results", Json{{"test_id", RUN}}).error(), "lanternix_run_unavailable");
}

TEST_F(ScreenshotRunsTest, EveryCopyFailingSendsNoEvent) {
    start(support::parse_json(SIX).value());
    Storage storage;
    // All six images answer 404, so the poll succeeds with the error flag set and no event,
    // because nothing in the cache changed.
    storage.serve(cloud.server, 6, {0, 1, 2, 3, 4, 5});
    cloud.server.script("GET", std::string("/screenshots/") + RUN, {Reply{200, all_complete()}});
    auto results = request("results", Json{{"test_id", RUN}}).value();
    EXPECT_EQ(results["cache_error"], true);
    EXPECT_EQ(cache_events(app), 0u);
}

// ---- Cached images

class CachedImages : public ScreenshotRunsTest {
protected:
    // Leaves each test with a run whose one screenshot has a remembered URL and nothing stored, so
    // the first image() call has to download. url is declared last but has its initializer, so it
    // is ready before this body runs.
    CachedImages() {
        start(support::parse_json(R"([{"id":"gmail","modes":["light"]}])").value());
        cloud.server.script(
            "GET", std::string("/screenshots/") + RUN,
            {Reply{200,
                   R"({"data":{"screenshots":[{"app":"gmail","mode":"light","status":"complete","url":")" +
                       url + R"("}]}})"}});
        // With the image missing, the poll remembers the URL but copies nothing.
        cloud.server.script("GET", "/img/1.png", {Reply{404, "", "text/plain"}});
        EXPECT_TRUE(request("results", Json{{"test_id", RUN}}));
    }
    // Asks with the window, root, context and run that match the fixture. CommandRouting calls
    // cloud_image() directly to vary them.
    Result<std::string> image(std::string_view wanted) {
        return lanternix_api::cloud_image(
            app, "main", workspace, wanted,
            lanternix_api::ImageRequest{project.root().string(), "oauth:ctx-1", RUN});
    }
    std::string data_url(const std::string &bytes) {
        return "data:image/png;base64," + support::base64_encode(bytes);
    }

    // Takes the place of the 404 scripted in the constructor.
    void hold_image() { hold("/img/1.png", Reply{200, png('1'), "image/png"}); }

    const std::string url = storage_url(1, "?versionId=v1&sig=a");
};

TEST_F(CachedImages, OneDownloadForTwoCallersAndAfterwardsNone) {
    hold_image();
    // The constructor's poll has already asked for this image once, so the counts below are
    // relative.
    const std::size_t before = cloud.server.count("GET", "/img/1.png");
    auto first = std::async(std::launch::async, [&] { return image(url); });
    // The first call is now parked inside the server. The second may join that download or, if its
    // thread starts late, find the stored copy; in both cases one request is enough.
    wait_for_download();
    auto second = std::async(std::launch::async, [&] { return image(url); });
    let_go();
    EXPECT_EQ(first.get().value(), data_url(png('1')));
    EXPECT_EQ(second.get().value(), data_url(png('1')));
    EXPECT_EQ(cloud.server.count("GET", "/img/1.png"), before + 1);

    // A URL differing only in its query is the remembered one; a stored copy that fails its check
    // is fetched again.
    EXPECT_EQ(image(storage_url(1, "?sig=b&versionId=v1")).value(), data_url(png('1')));
    EXPECT_EQ(cloud.server.count("GET", "/img/1.png"), before + 1);
    auto scope = screenshot_cache::Scope::capture("main", "oauth:ctx-1").value();
    // Rebuilds the path of the cached file from the scope's two folders and the key of the URL, so
    // the test can damage the stored copy behind the cache's back.
    auto stored = home / "data" / "app.lanternix.desktop" / "screenshot-cache" / scope.profile / scope.owner /
                  (screenshot_cache::asset_key(url).value() + ".png");
    // The replacement has the same length and a valid PNG signature, so only a check of the
    // contents can notice it. The temporary stream closes at the end of the statement, before the
    // next call reads the file.
    std::ofstream(stored, std::ios::binary | std::ios::trunc) << png('x');
    EXPECT_EQ(image(url).value(), data_url(png('1')));
    EXPECT_EQ(cloud.server.count("GET", "/img/1.png"), before + 2);
    // The query reaches the storage host unchanged and in its original order.
    EXPECT_EQ(cloud.server.requests().back().query, "versionId=v1&sig=a");

    // Cached, but never reported for this run.
    const std::string foreign = storage_url(9);
    ASSERT_TRUE(store().put(scope, foreign, "image/png", png('9'), store().epoch().value()));
    EXPECT_EQ(image(foreign).error(), "lanternix_run_unavailable");
}

TEST_F(CachedImages, ClearDuringADownloadStoresNothing) {
    hold_image();
    auto pending = std::async(std::launch::async, [&] { return image(url); });
    wait_for_download();
    // The download began before this clear and ends after it, so its bytes belong to a cache state
    // that is gone. The caller gets an error and the late file must not reappear.
    auto cleared = store().clear();
    let_go();
    EXPECT_TRUE(cleared);
    EXPECT_EQ(pending.get().error(), "screenshot_cache_cleared");
    auto scope = screenshot_cache::Scope::capture("main", "oauth:ctx-1").value();
    EXPECT_FALSE(store().contains(scope, url).value());
    const std::size_t downloads = cloud.server.count("GET", "/img/1.png");
    // The refusal does not last: a new request downloads again. The handler's gate is still open
    // from let_go, so it answers at once.
    EXPECT_EQ(image(url).value(), data_url(png('1')));
    EXPECT_EQ(cloud.server.count("GET", "/img/1.png"), downloads + 1);
}

TEST_F(CachedImages, CommandRouting) {
    // With the cache on, a call that names no run is refused even though the URL is one the run
    // reported.
    EXPECT_EQ(lanternix_api::cloud_image(app, "main", workspace, url, std::nullopt).error(),
              "lanternix_run_unavailable");
    auto other_run = lanternix_api::ImageRequest{project.root().string(), "oauth:ctx-1",
                                                 "1b5e3f5e-8c1a-4f4e-9d7b-2a6c3e1f9a10"};
    EXPECT_EQ(lanternix_api::cloud_image(app, "main", workspace, url, other_run).error(),
              "lanternix_run_unavailable");
    auto elsewhere = lanternix_api::ImageRequest{"/elsewhere", "oauth:ctx-1", RUN};
    EXPECT_EQ(lanternix_api::cloud_image(app, "main", workspace, url, elsewhere).error(),
              "lanternix_workspace_changed");
    // None of these calls names a run, yet the error is about the URL, so the URL is checked
    // before the run.
    for (auto [wanted, error] :
         {std::pair{"https://other.example/x.png", "Unrecognized screenshot URL"},
          std::pair{"http://storage.lanternix.app/x.png", "Unrecognized screenshot URL"},
          std::pair{"not a url", "Invalid screenshot URL"}})
        EXPECT_EQ(lanternix_api::cloud_image(app, "main", workspace, wanted, std::nullopt).error(), error)
            << wanted;
    // With the cache off, a request tied to a run is refused, while one without a run downloads
    // straight from storage. That is the reverse of the first check in this test.
    build_info::testing::ScopedDisable off("integrations.cloud.screenshotCache.enabled");
    EXPECT_EQ(image(url).error(), "screenshot_cache_disabled");
    cloud.server.script("GET", "/img/1.png", {Reply{200, png('1'), "image/png"}});
    EXPECT_EQ(lanternix_api::cloud_image(app, "main", workspace, url, std::nullopt).value(),
              data_url(png('1')));
}

TEST_F(ScreenshotRunsTest, AParkedResultsCallHoldsNoSharedLock) {
    start(support::parse_json(R"([{"id":"gmail","modes":["light"]}])").value());
    // Here the run state itself is held, not an image; wait_for_download works for whichever path
    // was given to hold.
    hold(std::string("/screenshots/") + RUN, Reply{200, R"({"data":{"screenshots":[]}})"});
    auto parked = std::async(std::launch::async, [&] { return request("results", Json{{"test_id", RUN}}); });
    wait_for_download();
    // Both calls run while the poll waits on the network. If the poll kept a lock they need, the
    // test would hang here instead of failing.
    auto status = lanternix_api::cloud_api_status("main", workspace, project.root().string());
    auto info = store().info();
    // Released before the checks, because the future from std::async waits for its thread on
    // destruction, and a held reply would block it.
    let_go();
    EXPECT_TRUE(status);
    EXPECT_TRUE(info);
    EXPECT_TRUE(parked.get());
}

TEST_F(ScreenshotRunsTest, DestroyedWindowForgetsItsRuns) {
    start(support::parse_json(R"([{"id":"gmail","modes":["light"]}])").value());
    cloud.server.script("GET", std::string("/screenshots/") + RUN,
                        {Reply{200, R"({"data":{"screenshots":[]}})"}});
    ASSERT_TRUE(request("results", Json{{"test_id", RUN}}));
    shell::WindowEvent destroyed;
    destroyed.label = "main";
    destroyed.kind = shell::WindowEvent::Kind::Destroyed;
    // Goes through the application's event handler, not close_window directly, so the link between
    // the two is tested as well.
    system_events::handle_window_event(app, destroyed);
    EXPECT_EQ(request("results", Json{{"test_id", RUN}}).error(), "lanternix_run_unavailable");
    // The second poll was refused without asking the service.
    EXPECT_EQ(cloud.server.count("GET", std::string("/screenshots/") + RUN), 1u);
}
