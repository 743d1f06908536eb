// Framework builds with the real node on fixture projects whose node_modules hold small fake
// packages written for these tests (no package is ever installed): a fake esbuild that runs the
// script's onLoad plugins and answers outputFiles and a metafile, react, @react-email/render,
// @maizzle/framework, and astro with a fake Vite server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "editor/frameworks.h"
#include "support/framework_project.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace fs = std::filesystem;
using frameworks::Framework;
using frameworks::Request;
using support::Json;

namespace {

// Turns the whole answer into JSON so tests can compare it in one step or pick out "html", a list
// with one entry per fixture, and "sources", a map from project path to text.
Json reply(const frameworks::Build &build) {
    return Json(build);
}

// The first value is the deadline. Sixty seconds leaves room for a real node process to start on a
// slow machine, so tests using this do not end at the deadline by accident.
frameworks::Timing quick() {
    return {std::chrono::milliseconds(60'000), std::chrono::milliseconds(5)};
}

} // namespace

// NODE_OPTIONS names a module that does not exist, and node refuses to start when such a --require
// reaches it. The builds below can only succeed if that variable is kept from the child process.
TEST(FrameworkBuild, ReactEmailRendersEachFixtureInOrder) {
    FrameworkProject p;
    p.react_email();
    p.write("emails/parts.tsx", "shared");
    // The fake bundler reports three inputs, one of them above the project root. The expected
    // "sources" further down has only the two inside, so a path that leaves the project must be
    // dropped from the answer.
    p.write(".fake-esbuild.json",
            R"({"sources":["emails/welcome.tsx","emails/parts.tsx","../outside.txt"]})");
    ScopedEnv options("NODE_OPTIONS", "--require=/nonexistent/module.js");

    auto built =
        frameworks::run(p.root(),
                        p.request(Framework::react_email, "emails/welcome.tsx",
                                  {Json{{"name", "Ann"}}, Json{{"name", "Bob"}, {"greeting", "Hi"}}}),
                        quick());
    ASSERT_TRUE(built) << built.error();
    // The template's text is put through Json(...).dump() so that its quotes and line breaks are
    // escaped before it is spliced into the expected JSON.
    EXPECT_EQ(reply(*built), Json::parse(R"({"html":["<p>Hello Ann</p>","<p>Hi Bob</p>"],
        "sources":{"emails/parts.tsx":"shared","emails/welcome.tsx":)" +
                                         Json(std::string(WELCOME)).dump() + "}}"));

    // The second fixture makes the template throw. Its slot becomes null, so results still line up
    // with fixtures by index, and the build counts as a success because the first fixture
    // rendered.
    auto second_throws = frameworks::run(
        p.root(),
        p.request(Framework::react_email, "emails/welcome.tsx", {Json{{"name", "A"}}, Json{{"fail", "no"}}}),
        quick());
    ASSERT_TRUE(second_throws) << second_throws.error();
    EXPECT_EQ(reply(*second_throws)["html"], Json::parse(R"(["<p>Hello A</p>",null])"));

    // A message cut at 1800 units would split the emoji: the answer stops before it.
    std::string message = std::string(1799, 'x') + "\xF0\x9F\x98\x80" + std::string(99, 'y');
    // The emoji is two UTF-16 units, at indexes 1799 and 1800, so keeping 1800 units would leave
    // half of it. With no other fixture to render, the thrown message becomes the error of the
    // whole build.
    auto cut = frameworks::run(
        p.root(), p.request(Framework::react_email, "emails/welcome.tsx", {Json{{"fail", message}}}),
        quick());
    EXPECT_EQ(cut.error(), std::string(1799, 'x'));
}

TEST(FrameworkBuild, ChecksRequestsBeforeAndAfterTheBuild) {
    FrameworkProject p;
    p.react_email();
    p.write("tsconfig.json", "{}");
    auto base = p.request(Framework::react_email, "emails/welcome.tsx", {Json::object()});
    // Each case changes its own copy of the valid base request, so one case cannot affect the next
    // and every refusal comes from the single change shown.
    auto with = [&](auto change) {
        Request r = base;
        change(r);
        return r;
    };
    struct Case {
        Request request;
        std::string error;
    };
    std::vector<Case> cases = {
        {with([](Request &r) {
             r.framework = Framework::maizzle;
             r.path = "emails/welcome.md";
         }),
         "This project does not declare the selected email framework"},
        {with([](Request &r) {
             // Both Maizzle extensions, .md and .html, are refused here because the project is set
             // up for React Email only. The next case keeps the declared framework but uses a .ts
             // path, and gets the same answer.
             r.framework = Framework::maizzle;
             r.path = "emails/welcome.html";
         }),
         "This project does not declare the selected email framework"},
        {with([](Request &r) { r.path = "emails/welcome.ts"; }),
         "This project does not declare the selected email framework"},
        {with([&](Request &r) {
             // The draft has the same text as the saved file and a current revision, yet it is
             // refused: the rule goes by which file is drafted, not by whether its content
             // differs.
             r.drafts["tsconfig.json"] = {"{}", p.revision("tsconfig.json")};
         }),
         "This file must be saved before rebuilding the preview"},
        {with([](Request &r) {
             // The odd capitals matter: a draft under node_modules is refused whatever the case of
             // the folder name, as on a file system that ignores case.
             r.drafts["Node_Modules/react/index.js"] = {"x", "r"};
         }),
         "This file must be saved before rebuilding the preview"},
        {with([](Request &r) { r.fixtures.assign(4, Json::object()); }),
         "Provide preview data as JSON objects under 500 KB"},
        {with([](Request &r) { r.fixtures = {Json::array()}; }),
         "Provide preview data as JSON objects under 500 KB"},
        {with([](Request &r) { r.revision = "stale"; }),
         "The template changed on disk. Reload it and build again."},
        {with([](Request &r) {
             // Here the request's own revision is still current and only the draft's is stale,
             // which gives a different message from the case before.
             r.drafts["emails/welcome.tsx"] = {"x", "stale"};
         }),
         "A draft changed on disk. Reload it and build again."},
        {with([](Request &r) {
             // This test writes no a.astro, yet the answer is about live preview, so an automatic
             // Astro request is turned away before the template is looked at.
             r.framework = Framework::astro;
             r.path = "a.astro";
             r.automatic = true;
         }),
         "Live preview is unavailable for this framework"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(frameworks::run(p.root(), c.request, quick()).error(), c.error) << c.request.path;

    // The template changed while node ran.
    p.write(".fake-esbuild.json", R"({"touch":"emails/welcome.tsx"})");
    // The revision in base was taken before the build and matches when node starts. The fake
    // bundler then changes the template, so only a second comparison after node ends can give this
    // error.
    EXPECT_EQ(frameworks::run(p.root(), base, quick()).error(),
              "The template changed on disk. Reload it and build again.");
    // A template draft the renderer never loaded.
    p.write(".fake-esbuild.json", R"({"skipPlugins":true})");
    // A new request is needed because the previous build changed the template and left the
    // revision in base out of date.
    auto draft = p.request(Framework::react_email, "emails/welcome.tsx", {Json::object()});
    draft.drafts["emails/welcome.tsx"] = {std::string(WELCOME), draft.revision};
    EXPECT_EQ(frameworks::run(p.root(), draft, quick()).error(), "The renderer could not load this draft");
    // Loaded: the draft's text is built and answered.
    p.write(".fake-esbuild.json", "{}");
    // Only the text is replaced. The draft keeps the revision of the saved file it started from,
    // which must still match the disk.
    draft.drafts["emails/welcome.tsx"].content = "exports.default = () => '<p>draft</p>';";
    auto live = frameworks::run(p.root(), draft, quick());
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(reply(*live)["html"][0], "<p>draft</p>");
    EXPECT_EQ(reply(*live)["sources"]["emails/welcome.tsx"], draft.drafts["emails/welcome.tsx"].content);
    // The "{}" options name no extra inputs, yet tsconfig.json is among the sources. The first
    // test has no such file and expects no such entry.
    EXPECT_EQ(reply(*live)["sources"]["tsconfig.json"], "{}");
}

TEST(FrameworkBuild, MaizzleServesDrafts) {
    FrameworkProject p;
    p.package("@maizzle/framework");
    p.fake("@maizzle/framework", "index.js", FAKE_MAIZZLE);
    p.write("emails/promo.md", "saved");
    auto request = p.request(Framework::maizzle, "emails/promo.md", {Json{{"name", "Ann"}}});
    auto saved = frameworks::run(p.root(), request, quick());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(reply(*saved)["html"][0], "<html>saved Acme Ann</html>");

    // The file on disk still says "saved", so the new text in both the HTML and the sources can
    // only come from the draft.
    request.drafts["emails/promo.md"] = {"unsaved draft", request.revision};
    auto drafted = frameworks::run(p.root(), request, quick());
    ASSERT_TRUE(drafted) << drafted.error();
    EXPECT_EQ(reply(*drafted), Json::parse(R"({"html":["<html>unsaved draft Acme Ann</html>"],
        "sources":{"emails/promo.md":"unsaved draft","package.json":)" +
                                           Json(p.read("package.json")).dump() + "}}"));
}

// Packages that publish only an ES-module entry are resolved as import() resolves them.
TEST(FrameworkBuild, FindsPackagesPublishedOnlyAsEsModules) {
    FrameworkProject p;
    p.package("@maizzle/framework");
    p.write(
        "node_modules/@maizzle/framework/package.json",
        R"({"name":"@maizzle/framework","type":"module","exports":{".":{"import":"./dist/index.js"},"./*":null}})");
    // "type": "module" makes this .js file an ES module, while the .cjs ending keeps the fake
    // itself CommonJS. The default import is its module.exports, from which the two functions are
    // exported again by name.
    p.write("node_modules/@maizzle/framework/dist/index.js",
            "import cjs from './impl.cjs';\nexport const { render, resolveConfig } = cjs;\n");
    p.write("node_modules/@maizzle/framework/dist/impl.cjs", FAKE_MAIZZLE);
    p.write("emails/promo.md", "saved");
    auto built = frameworks::run(
        p.root(), p.request(Framework::maizzle, "emails/promo.md", {Json{{"name", "Ann"}}}), quick());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(reply(*built)["html"][0], "<html>saved Acme Ann</html>");

    // React Email's renderer behind a pattern export with import and require entries.
    FrameworkProject r;
    r.react_email();
    // The "." entry is an array of conditions and comes after a pattern that leads nowhere, so a
    // lookup must handle both forms. Only the ES module adds "esm " to its output, which shows
    // that "import" was chosen over "require".
    r.write(
        "node_modules/@react-email/render/package.json",
        R"({"name":"@react-email/render","exports":{"./*":"./nothing/*.js",".":[{"import":"./esm/index.mjs","require":"./index.js"}]}})");
    r.write("node_modules/@react-email/render/esm/index.mjs",
            "export const render = async (element) => 'esm ' + element.type(element.props);\n");
    auto rendered = frameworks::run(
        r.root(), r.request(Framework::react_email, "emails/welcome.tsx", {Json{{"name", "Ann"}}}), quick());
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(reply(*rendered)["html"][0], "esm <p>Hello Ann</p>");
}

TEST(FrameworkBuild, AstroInlinesStylesAndRewritesPublicFiles) {
    FrameworkProject p;
    p.package("astro");
    p.write(
        "node_modules/astro/package.json",
        R"({"name":"astro","type":"module","exports":{"./package.json":"./package.json","./config":"./config.js","./container":"./container.js"}})");
    p.write("node_modules/astro/config.js", FAKE_ASTRO_CONFIG);
    p.write("node_modules/astro/container.js", FAKE_ASTRO_CONTAINER);
    p.fake("vite", "index.js", FAKE_VITE, true);
    p.write("styles/main.css", "p{color:red}");
    p.write("public/logo.png", "png");
    // The closing tag is written "</HEAD >" on purpose, so the place for the styles must be found
    // despite capitals and a space. The second image address starts with two slashes and names
    // another host, not a public file.
    p.write("emails/news.astro",
            "export default (props) => `<html><head><title>t</title></HEAD ><body>"
            "<img data-astro-source-file=\"/x\" data-astro-source-loc=\"1:1\" src=\"/logo.png?v=1\">"
            "<img src=\"//cdn.example/a.png\"><p>${props.name}</p></body></html>`;\n");
    auto built = frameworks::run(
        p.root(), p.request(Framework::astro, "emails/news.astro", {Json{{"name", "Ann"}}}), quick());
    ASSERT_TRUE(built) << built.error();
    // The style goes just before the closing head tag and the data-astro-source attributes are
    // gone. "/logo.png?v=1" becomes "../public/logo.png?v=1", relative to the template's folder
    // with its query kept, and the "//" address is unchanged.
    EXPECT_EQ(reply(*built)["html"][0], "<html><head><title>t</title><style>p{color:red}</style></HEAD "
                                        "><body><img src=\"../public/logo.png?v=1\">"
                                        "<img src=\"//cdn.example/a.png\"><p>Ann</p></body></html>");
    EXPECT_EQ(reply(*built)["sources"],
              Json::parse(R"({"emails/news.astro":)" + Json(p.read("emails/news.astro")).dump() +
                          R"(,"styles/main.css":"p{color:red}"})"));
}

// Whether the process is alive (a zombie awaiting its reaper does not count), looked at until it
// is gone or five seconds pass.
bool still_alive(pid_t pid) {
    // The state is the third field of the stat line, provided the command name in the second has
    // no spaces. Once the process is gone the file cannot be opened, the reads fail and the answer
    // is false.
    auto alive = [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string number, name, state;
        return stat >> number >> name >> state && state != "Z";
    };
    for (int i = 0; i < 500 && alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return alive();
}

// Node's whole group goes with the build however it ends: at the deadline, when the build is
// cancelled (its window closed), and when node answered but the project's code left a child
// running behind it.
TEST(FrameworkBuild, NothingNodeStartedOutlivesTheBuild) {
    struct Case {
        const char *behaviour;
        const char *pid_file;
        bool cancelled;
        std::string answer;
    };
    // In the first two cases the bundler never answers, and the build ends by deadline or by
    // cancellation. In the third, node answers normally, so the build succeeds and only the child
    // left behind has to be ended.
    const Case cases[] = {
        {R"({"hang":true})", "sleep.pid", false, "The email build exceeded 45 seconds"},
        {R"({"hang":true})", "sleep.pid", true, "window closed"},
        {R"({"leave":true})", "left.pid", false, "<p>Hello Ann</p>"},
    };
    for (const auto &c : cases) {
        FrameworkProject p;
        p.react_email();
        p.write(".fake-esbuild.json", c.behaviour);
        TempDir temporary;
        // Points temporary files at a fresh, empty folder, so that anything the build leaves there
        // shows up in the check after it.
        ScopedEnv tmpdir("TMPDIR", temporary.path().c_str());
        // (Node creates the file before it writes the child's pid into it.)
        auto holds_pid = [&] {
            // The error_code form reports a missing file as an error instead of throwing, since
            // this is asked repeatedly before the file exists.
            std::error_code error;
            const auto size = fs::file_size(p.root() / c.pid_file, error);
            return !error && size > 0;
        };
        // A cancelled build gets sixty seconds so that the deadline cannot be what ends it. The
        // others get five, although the message speaks of 45: its text does not follow the value
        // passed in.
        frameworks::Timing timing{std::chrono::milliseconds(c.cancelled ? 60'000 : 5000),
                                  std::chrono::milliseconds(5)};
        // Cancels only once the child's pid is on disk. Cancelling earlier could end the build
        // before any child existed, and the check for survivors would prove nothing.
        if (c.cancelled)
            timing.check = [&]() -> Status {
                if (holds_pid())
                    return fail("window closed");
                return {};
            };
        auto built = frameworks::run(
            p.root(), p.request(Framework::react_email, "emails/welcome.tsx", {Json{{"name", "Ann"}}}),
            timing);
        EXPECT_EQ(built ? reply(*built)["html"][0].get<std::string>() : built.error(), c.answer)
            << c.behaviour;
        EXPECT_EQ(temporary.names(), std::vector<std::string>{});
        // The file is written as soon as the child starts; wait for it with the build over.
        for (int i = 0; i < 500 && !holds_pid(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // std::stoi throws on empty text, which is why the loop above waits for the pid to be
        // written, not just for the file to appear.
        EXPECT_FALSE(still_alive(std::stoi(p.read(c.pid_file)))) << c.behaviour;
    }
}

TEST(FrameworkBuild, NeedsNodeOnThePath) {
    FrameworkProject p;
    p.react_email();
    TempDir empty;
    empty.mkdir("node"); // a folder named node is passed over
    // Neither entry may supply node: the first is a relative path, and the second holds only a
    // directory with that name.
    std::string path = "relative/bin:" + empty.path().string();
    ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(frameworks::run(p.root(),
                              p.request(Framework::react_email, "emails/welcome.tsx", {Json::object()}),
                              quick())
                  .error(),
              "Install Node.js to build React Email, Maizzle and Astro templates");
}

TEST(FrameworkBuild, ABuildThatDoesNotCompleteAnswersTheCommandsOwnMessage) {
    FrameworkProject p;
    p.react_email();
    project::Workspace workspace;
    // build_framework takes a workspace and a window label as well as the root, so "main" must
    // have this project open before the call.
    workspace.lock("main")->set(p.root());
    auto request = p.request(Framework::react_email, "emails/welcome.tsx", {Json::object()});
    struct Case {
        const char *why;
        frameworks::testing::Runner runner;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a library's exception",
         [](const fs::path &, const Request &) -> Result<frameworks::Build> {
             // The library's text must not reach the user, so the expected answer is the general
             // message. The next case throws an int, which a handler for std::exception alone
             // would miss, while a returned failure keeps its own words.
             throw std::runtime_error("basic_string::_M_create");
         },
         "Could not finish the email build"},
        {"anything else thrown",
         [](const fs::path &, const Request &) -> Result<frameworks::Build> { throw 42; },
         "Could not finish the email build"},
        {"a build's own failure",
         [](const fs::path &, const Request &) -> Result<frameworks::Build> {
             return fail("The framework returned no HTML");
         },
         "The framework returned no HTML"},
    };
    for (const auto &c : cases) {
        frameworks::testing::ScopedRunner runner(c.runner);
        auto built = frameworks::build_framework(workspace, "main", p.root().string(), request);
        ASSERT_FALSE(built) << c.why;
        EXPECT_EQ(built.error(), c.expected) << c.why;
    }
}
