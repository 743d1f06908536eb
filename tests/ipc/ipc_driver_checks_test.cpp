// The link probe through the driver: loopback targets in any spelling are answered "unknown"
// without a connection, and the window's project is checked first.
#include <gtest/gtest.h>

#include <map>

#include "driver_process.h"
#include "support/json.h"
#include "support/loopback_listener.h"
#include "support/temp_project.h"

namespace {

TEST(IpcDriverChecks, LoopbackUrlsAreUnknownWithoutAConnection) {
    TempDir home;
    TempProject project, other;
    LoopbackListener listener;
    const std::string port = std::to_string(listener.port());
    int id = 0;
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
    input += line("probe_check_url",
                  {{"root", other.root().string()}, {"operation", "link"}, {"url", "https://example.com/"}});
    const int other_root = id;
    input +=
        line("probe_check_url",
             {{"root", project.root().string()}, {"operation", "page"}, {"url", "https://example.com/"}});
    const int bad_operation = id;

    std::map<int, support::Json> replies;
    for (auto &reply : run_driver_in(home.path(), input))
        if (reply.contains("id") && reply["id"].is_number())
            replies[reply["id"].get<int>()] = reply;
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
