// The link probe through the driver: loopback targets in any spelling are answered "unknown"
// without a connection, and the window's project is checked first.
#include <gtest/gtest.h>

#include <map>

#include "driver_process.h"
#include "support/json.h"
#include "support/loopback_listener.h"
#include "support/temp_project.h"

namespace {

// Sends the driver one batch of JSON requests and judges the replies afterwards. Each test opens a
// temporary project, queues its probe requests with rising ids, and runs the whole batch through
// one run_driver_in call. Replies are then looked up by id, because the output may also hold lines
// without one. Loopback URLs carry the port of a real LoopbackListener, so a connection made by
// the driver would show there. The listener is asked last, when the driver has exited and can no
// longer connect.
TEST(IpcDriverChecks, LoopbackUrlsAreUnknownWithoutAConnection) {
    TempDir home;
    TempProject project, other;
    LoopbackListener listener;
    const std::string port = std::to_string(listener.port());
    int id = 0;
    // Raising the counter inside the builder gives open_project id 1 and makes `id` the number of
    // the newest request, which the code below reads right after each call.
    auto line = [&](const char *cmd, support::Json args) {
        return support::dump(
                   support::Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", ++id}}) +
               "\n";
    };
    std::string input = line("open_project", {{"root", project.root().string()}});
    std::vector<int> probes;
    for (const char *operation : {"link", "image"})
        for (const std::string host : {"127.0.0.1", "2130706433", "0x7f.1", "localhost"}) {
            input += line("probe_check_url", {{"root", project.root().string()},
                                              {"operation", operation},
                                              {"url", "http://" + host + ":" + port + "/"}});
            probes.push_back(id);
        }
    // The other folder exists but was not opened in this window, so the reply must be the project
    // error, whatever the URL.
    input += line("probe_check_url",
                  {{"root", other.root().string()}, {"operation", "link"}, {"url", "https://example.com/"}});
    const int other_root = id;
    // Root and URL are acceptable here, which leaves the operation "page" as the reason for the
    // error.
    input +=
        line("probe_check_url",
             {{"root", project.root().string()}, {"operation", "page"}, {"url", "https://example.com/"}});
    const int bad_operation = id;

    // Indexing the map with an id that got no reply makes an empty entry, so the checks on "ok"
    // below fail and print it.
    std::map<int, support::Json> replies;
    for (auto &reply : run_driver_in(home.path(), input))
        if (reply.contains("id") && reply["id"].is_number())
            replies[reply["id"].get<int>()] = reply;
    // Stops the test if the project did not open, since every later expectation assumes an open
    // project.
    ASSERT_TRUE(replies[1].contains("ok")) << replies[1];
    for (int probe : probes)
        EXPECT_EQ(replies[probe]["ok"],
                  support::Json::parse(R"({"status":"unknown","code":null,"bytes":null,"redirects":0})"))
            << replies[probe];
    EXPECT_EQ(replies[other_root]["err"], "The active project changed") << replies[other_root];
    EXPECT_TRUE(replies[bad_operation].contains("err")) << replies[bad_operation];
    EXPECT_FALSE(listener.connected());
}

} // namespace

namespace {

// The image probes through the driver: the origin a page may claim, loopback answered with the
// empty probe without a connection, and the window's project.
TEST(IpcDriverChecks, ImageProbesRefuseForeignOriginsAndLoopback) {
    TempDir home;
    TempProject project, other;
    LoopbackListener listener;
    const std::string root = project.root().string();
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/a.png";
    int id = 0;
    std::string input;
    // Appends to `input` as a side effect and returns the id used, so the order of the calls is
    // the order in which the driver reads the requests.
    auto line = [&](const char *window, const char *cmd, support::Json args) {
        input += support::dump(support::Json{
                     {"window", window}, {"cmd", cmd}, {"args", std::move(args)}, {"id", ++id}}) +
                 "\n";
        return id;
    };
    // Root, origin and window are the parts that vary; the URL and the cors flag stay fixed, so a
    // different answer comes from one of those three.
    auto rendering = [&](const std::string &r, const char *origin, const char *window = "main") {
        return line(window, "probe_check_image_rendering",
                    {{"root", r}, {"url", url}, {"origin", origin}, {"cors", true}});
    };
    line("main", "open_project", {{"root", root}});
    const int foreign = rendering(root, "https://o.example.net");
    // Differs from the accepted origin below only by the trailing slash, which is enough to be
    // refused.
    const int slash = rendering(root, "lanternix://localhost/");
    const int app = rendering(root, "lanternix://localhost");
    // "null" is how a browser writes an opaque origin, and it is accepted like the window's own
    // origin.
    const int opaque = rendering(root, "null");
    const int speed = line("main", "probe_check_image_speed", {{"root", root}, {"url", url}});
    // Uses an origin that is accepted above, so that only the root can cause the refusal.
    const int moved = rendering(other.root().string(), "null");
    const int moved_speed =
        line("main", "probe_check_image_speed", {{"root", other.root().string()}, {"url", url}});
    // The root is the one opened by "main", but this window has opened nothing: an open project
    // belongs to a window, not to the whole process.
    const int stranger = rendering(root, "null", "project-window-x");

    std::map<int, support::Json> replies;
    for (auto &reply : run_driver_in(home.path(), input))
        if (reply.contains("id") && reply["id"].is_number())
            replies[reply["id"].get<int>()] = reply;
    ASSERT_TRUE(replies[1].contains("ok")) << replies[1];
    for (int refused : {foreign, slash})
        EXPECT_EQ(replies[refused]["err"], "Image probe origin does not match this window")
            << replies[refused];
    // The two adjacent raw strings join into one JSON text. Each field is null, zero or an empty
    // list, the form of an answer for which nothing was fetched.
    const auto empty = support::Json::parse(
        R"({"code":null,"content":null,"redirects":0,"finalUrl":null,"requestOrigin":null,"resourcePolicy":null,)"
        R"("allowOrigin":null,"allowCredentials":null,"redirectPolicies":[]})");
    for (int probe : {app, opaque, speed})
        EXPECT_EQ(replies[probe]["ok"], empty) << replies[probe];
    for (int changed : {moved, moved_speed})
        EXPECT_EQ(replies[changed]["err"], "The active project changed") << replies[changed];
    EXPECT_EQ(replies[stranger]["err"], "Open a project first") << replies[stranger];
    EXPECT_FALSE(listener.connected());
}

} // namespace

namespace {

// Text recognition and QR detection through the driver: a loopback image is an unassessed source
// without a connection, and the request's own checks come first.
TEST(IpcDriverChecks, RemoteImageAnalysisOfLoopbackIsUnassessed) {
    TempDir home;
    TempProject project, other;
    LoopbackListener listener;
    const std::string root = project.root().string();
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/a.png";
    int id = 0;
    std::string input;
    auto line = [&](const char *cmd, support::Json args) {
        input += support::dump(support::Json{
                     {"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", ++id}}) +
                 "\n";
        return id;
    };
    line("open_project", {{"root", root}});
    // No runId is sent, and the request still gets an "ok" answer, so the member may be left out.
    const int text = line("recognize_remote_image", {{"root", root}, {"url", url}, {"languages", {"en"}}});
    const int codes = line("inspect_remote_qr", {{"root", root}, {"url", url}, {"runId", "run-1"}});
    // "en" passes above while "en_US" with an underscore is refused, and that error comes back in
    // place of an "unassessed" result.
    const int languages =
        line("recognize_remote_image", {{"root", root}, {"url", url}, {"languages", {"en_US"}}});
    // The language list is empty, yet the error names the run identifier. An 81-character
    // identifier is refused where the short "run-1" is accepted.
    const int run = line("recognize_remote_image", {{"root", root},
                                                    {"url", url},
                                                    {"languages", support::Json::array()},
                                                    {"runId", std::string(81, 'r')}});
    const int moved = line("inspect_remote_qr", {{"root", other.root().string()}, {"url", url}});

    std::map<int, support::Json> replies;
    for (auto &reply : run_driver_in(home.path(), input))
        if (reply.contains("id") && reply["id"].is_number())
            replies[reply["id"].get<int>()] = reply;
    // Comparing dumped text fixes the order of the members as well as their values, so reordering
    // the fields of the answer breaks this check.
    EXPECT_EQ(support::dump(replies[text]["ok"]),
              R"({"status":"unassessed","reason":"ocrSource","width":0,"height":0,"regions":[]})")
        << replies[text];
    EXPECT_EQ(
        support::dump(replies[codes]["ok"]),
        R"({"status":"unassessed","reason":"qrSource","fingerprint":null,"width":0,"height":0,"codes":[]})")
        << replies[codes];
    EXPECT_EQ(replies[languages]["err"], "Invalid recognition languages") << replies[languages];
    EXPECT_EQ(replies[run]["err"], "Invalid image run identifier") << replies[run];
    EXPECT_EQ(replies[moved]["err"], "The active project changed") << replies[moved];
    EXPECT_FALSE(listener.connected());
}

} // namespace
