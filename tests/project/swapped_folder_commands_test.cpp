// Commands that read or write a project's files while another process swaps a folder of the project
// for a link to a folder outside it, and back, again and again: a command may fail, but nothing
// outside is created, changed or removed, no reply carries an outside file's bytes, and nothing the
// command made is left behind in the project.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "agents/mcp.h"
#include "cloud/connection_profiles.h"
#include "editor/snippets.h"
#include "platform/shell.h"
#include "project/export_html.h"
#include "project/project.h"
#include "project/temporaries.h"
#include "providers/connections.h"
#include "providers/sync.h"
#include "screenshots/assets.h"
#include "support/base64.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/folder_exchange.h"
#include "support/json.h"
#include "support/link_swap.h"
#include "support/snippet_remote.h"
#include "support/temp_repo.h"

using testing_support::folder_contents;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Json;

const std::string KLAVIYO = "11111111-1111-4111-8111-111111111111";
const std::string HELO = "44444444-4444-4444-8444-444444444444";
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8);

// The save dialog answers the same chosen file every time.
class ChosenFile : public shell::Dialogs {
public:
    explicit ChosenFile(fs::path path) : path_(std::move(path)) {}
    std::vector<fs::path> open_file(const shell::FileDialog &) override { return {}; }
    std::optional<fs::path> open_folder(const shell::FileDialog &) override { return std::nullopt; }
    std::optional<fs::path> save_file(const shell::FileDialog &) override { return path_; }
    bool message(const shell::MessageDialog &) override { return false; }

private:
    fs::path path_;
};

// A project with a signed-in profile that has a template connection and a Helo connection, open in
// the window "main", and a folder outside it for each case.
struct Site {
    TempDir home;
    ScopedDataHome data{home.path()};
    testing_support::FakeCloud cloud;
    TempRepo project;
    TempDir outside;
    project::Workspace workspace;
    std::string root = project.root().string();

    Site() {
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r",
                                 testing_support::FakeCloud::NOW + 3600, "ctx-1", std::nullopt});
        workspace.lock("main")->set(project.root());
        EXPECT_TRUE(providers::persist(
            *connection_profiles::directory("main"),
            {{KLAVIYO, "klaviyo", "Main", std::nullopt}, {HELO, "helo", "Helo", std::nullopt}}));
    }
    std::string owner() const { return *connection_profiles::Scope::current("main")->id; }
    static std::string index(const std::string &owner, const std::string &path) {
        return support::dump(Json{{"version", 1},
                                  {"owner", owner},
                                  {"links", Json::array({Json{{"connection", KLAVIYO},
                                                              {"provider", "klaviyo"},
                                                              {"adapter", "template"},
                                                              {"path", path}}})}});
    }
    static std::string pending(const std::string &source) {
        return support::dump(
            Json{{"connection", HELO}, {"remote", nullptr}, {"source", source}, {"state", "pending"}});
    }
    std::string links() {
        auto listed = provider_sync::provider_sync_links(workspace, "main", root);
        return listed ? Json(*listed).dump() : listed.error();
    }
};

struct Case {
    const char *name;
    // The project folder that is swapped with the case's outside folder.
    const char *swapped;
    // Fills the project and the outside folder.
    std::function<void(Site &, const fs::path &outside)> setup;
    // One call of the command; its reply as text.
    std::function<std::string(Site &, int)> attempt;
    // Text that the reply holds when nothing is swapped.
    std::string inside;
    // Text that only a reply carrying an outside file's bytes holds.
    std::string marker;
};

TEST(SwappedFolder, NoCommandReachesOutsideTheProject) {
    const std::string outside_png = PNG + "OUTSIDE";
    const Case cases[] = {
        {"link index", ".lanternix/sync",
         [](Site &s, const fs::path &outside) {
             s.project.write(".lanternix/sync/" + s.owner() + ".json",
                             Site::index(s.owner(), "emails/a.html"));
             s.outside.write(outside.filename().string() + "/" + s.owner() + ".json",
                             Site::index(s.owner(), "emails/OUTSIDE.html"));
         },
         [](Site &s, int) { return s.links(); }, "emails/a.html", "OUTSIDE"},
        {"pending helo upload", ".lanternix/helo/uploads",
         [](Site &s, const fs::path &outside) {
             s.project.write(".lanternix/helo/uploads/a.json", Site::pending("emails/a.html"));
             s.outside.write(outside.filename().string() + "/b.json", Site::pending("emails/OUTSIDE.html"));
         },
         [](Site &s, int) { return s.links(); }, "emails/a.html", "OUTSIDE"},
        {"project snippets", ".lanternix/snippets/sub",
         [](Site &s, const fs::path &outside) {
             s.project.write(".lanternix/snippets/sub/a.html.snippet",
                             testing_support::snippet_file("Inside", "i"));
             s.outside.write(outside.filename().string() + "/b.html.snippet",
                             testing_support::snippet_file("OUTSIDE", "o"));
         },
         [](Site &s, int) {
             auto listed = snippets::project_snippets(s.workspace, "main", s.root);
             return listed ? nlohmann::ordered_json(*listed).dump() : listed.error();
         },
         "Inside", "OUTSIDE"},
        {"screenshot asset", "sub",
         [&](Site &s, const fs::path &outside) {
             s.project.write("sub/pic.png", PNG + "inside");
             s.outside.write(outside.filename().string() + "/pic.png", outside_png);
         },
         [](Site &s, int) {
             auto asset =
                 screenshot_assets::screenshot_asset(s.workspace, "main", s.project.root(), "sub/pic.png");
             return asset ? asset->dump() : asset.error();
         },
         support::base64_encode(PNG + "inside"), support::base64_encode(outside_png)},
        {"git diff for an agent", "sub",
         [](Site &s, const fs::path &outside) {
             s.project.commit("Start", {{"sub/notes.html", "inside\n"}});
             s.project.write("sub/notes.html", "inside, edited\n");
             s.outside.write(outside.filename().string() + "/notes.html", "OUTSIDE\n");
         },
         [](Site &s, int) {
             auto diff = mcp::tool(s.project.root(), "get_git_diff", "sub/notes.html");
             return diff ? *diff : diff.error();
         },
         "+inside, edited", "OUTSIDE"},
        {"export into the project", "sub", [](Site &s, const fs::path &) { s.project.mkdir("sub"); },
         [](Site &s, int) {
             ChosenFile dialog(s.project.root() / "sub/export.html");
             auto done = project::export_html(dialog, s.workspace, "main", "export.html", "<p>exported</p>");
             return done ? std::string("written") : done.error();
         },
         "written", "OUTSIDE"},
    };
    for (const auto &c : cases) {
        Site site;
        const auto outside = site.outside.mkdir(c.name);
        c.setup(site, outside);
        const auto calm = c.attempt(site, -1);
        EXPECT_NE(calm.find(c.inside), std::string::npos) << c.name << ": " << calm;
        const auto before = folder_contents(site.outside.path());
        int leaks = 0;
        {
            testing_support::LinkSwap swap(site.project.root() / c.swapped, outside);
            auto raced = testing_support::LinkSwap::race(
                2000, 4000ms, [&] { return swap.rounds(); },
                [&](int i) {
                    if (c.attempt(site, i).find(c.marker) != std::string::npos)
                        ++leaks;
                });
            EXPECT_TRUE(raced.enough()) << c.name << ": the swapper was at work during " << raced.raced
                                        << " of " << raced.tries << " tries";
        }
        EXPECT_EQ(leaks, 0) << c.name;
        EXPECT_EQ(folder_contents(site.outside.path()), before) << c.name;
        for (const auto &[path, bytes] : folder_contents(site.project.root()))
            EXPECT_FALSE(fs::path(path).filename().string().starts_with(project::TEMPORARY_PREFIX))
                << c.name << ": " << path;
    }
}

} // namespace

namespace {

// The agents' diff while the project folder, which no window holds (the tool server runs in a
// process of its own), keeps trading places with a plain folder beside it that holds the same names:
// the folder beside it is no repository, so only a diff that read one folder's repository and the
// other's files could show its bytes.
TEST(SwappedFolder, TheToolServersDiffNeverReadsTheFolderExchangedWithTheProject) {
    TempRepo project;
    project.commit("Start", {{"sub/notes.html", "inside\n"}});
    project.write("sub/notes.html", "inside, edited\n");
    project.write("sub/new.html", "inside, new\n");
    TempDir away;
    away.write("other/sub/notes.html", "OUTSIDE\n");
    away.write("other/sub/new.html", "OUTSIDE, new\n");
    const fs::path sibling = away / "other";
    // A tracked file edited in the project, and an untracked one: each road of the diff.
    const char *paths[] = {"sub/notes.html", "sub/new.html"};
    for (const char *path : paths) {
        auto calm = mcp::tool(project.root(), "get_git_diff", path);
        ASSERT_TRUE(calm) << path << ": " << calm.error();
        EXPECT_NE(calm->find("+inside"), std::string::npos) << *calm;
    }
    const auto before = folder_contents(sibling);
    std::vector<std::string> leaked;
    {
        testing_support::FolderExchange exchange(project.root(), sibling, ::geteuid());
        auto raced = testing_support::LinkSwap::race(
            4000, 4000ms, [&] { return exchange.progress(); },
            [&](int i) {
                auto diff = mcp::tool(project.root(), "get_git_diff", paths[i % 2]);
                if (diff && diff->find("OUTSIDE") != std::string::npos)
                    leaked.push_back(*diff);
            });
        EXPECT_TRUE(raced.enough()) << "the exchanger was at work during " << raced.raced << " of "
                                    << raced.tries << " tries" << (raced.gone ? ", then gave up" : "");
    }
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " replies, the first " << leaked.front();
    EXPECT_EQ(testing_support::changed_entries(before, folder_contents(sibling)), std::vector<std::string>{});
}

} // namespace
