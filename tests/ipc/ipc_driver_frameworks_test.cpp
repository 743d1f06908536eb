// A React Email build through the driver with the real node and the fake packages of the fixture
// project: the reply as the interface gets it.
#include <gtest/gtest.h>

#include "driver_session.h"
#include "support/framework_project.h"

using support::Json;

TEST(IpcDriverFrameworks, ReactEmailBuildAnswersEachFixture) {
    FrameworkProject p;
    p.react_email();
    p.write(".fake-esbuild.json", R"({"sources":["emails/welcome.tsx","../outside.html"]})");
    std::string root = p.root().string();
    DriverSession d;
    ok(d.call("open_project", {{"root", root}}));
    Json request = {{"framework", "react_email"},
                    {"path", "emails/welcome.tsx"},
                    {"revision", p.revision("emails/welcome.tsx")},
                    {"fixtures", Json::array({{{"name", "Ann"}}, {{"name", "Bob"}}})}};
    EXPECT_EQ(ok(d.call("build_framework", {{"root", root}, {"request", request}})),
              Json({{"html", Json::array({"<p>Hello Ann</p>", "<p>Hello Bob</p>"})},
                    {"sources", {{"emails/welcome.tsx", p.read("emails/welcome.tsx")}}}}));
    request["framework"] = "mjml";
    EXPECT_EQ(err(d.call("build_framework", {{"root", root}, {"request", request}})),
              "invalid args `request` for command `build_framework`: unknown variant `mjml`, expected one of "
              "`react_email`, `maizzle`, `astro`");
}
