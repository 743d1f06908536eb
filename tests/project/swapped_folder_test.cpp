// Every command that names a file of the project, read or written, while another process swaps a
// folder of the project for a link to a folder outside it and back: through the command road, as
// the page calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "chat/images.h"
#include "chat/services.h"
#include "cloud/connection_profiles.h"
#include "cloud/tokens.h"
#include "context/configuration.h"
#include "images/import.h"
#include "ipc/command_handler.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/base64.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/json.h"
#include "support/link_swap.h"
#include "support/png_picture.h"
#include "support/random.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"
#include "windows/labels.h"
#include "windows/tab_windows.h"
#include "project/temporaries.h"

namespace fs = std::filesystem;
using support::Json;
using testing_support::folder_contents;
using namespace std::chrono_literals;

namespace {

std::string picture(std::uint32_t side, std::uint8_t shade) {
    return png_picture::encode(side, side, [shade](int, int) {
        return png_picture::Rgb{shade, shade, shade};
    });
}

// The core's state as at start-up, on the headless shell, with `main` showing the project.
struct Core {
    TempDir data;
    ScopedDataHome data_home{data.path()};
    ScopedEnv home{"HOME", data.path().c_str()};
    ScopedEnv cache{"XDG_CACHE_HOME", (data.path() / "cache").c_str()};
    testing_support::FakeCloud cloud;
    shell::HeadlessApp app;

    Core() {
        // A signed-in account: the assistant's image edits belong to one.
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque-token", "r",
                                 testing_support::FakeCloud::NOW + 3600, "ctx-1", std::nullopt});
        app.manage(std::make_shared<project::Workspace>());
        app.manage(std::make_shared<project::StandaloneFiles>());
        app.manage(std::make_shared<chat_images::ChatImages>());
        app.manage(std::make_shared<chat::ActiveTurns>());
        app.manage(std::make_shared<image_import::ImageImports>());
        app.manage(std::make_shared<tab_windows::TabWindows>());
        ipc::install(app);
        shell::WindowConfig window;
        window.label = "main";
        EXPECT_TRUE(app.create_window(window));
    }
    Result<Json> call(const std::string &command, Json args, const std::string &window = "main") {
        auto reply = app.pump_wait(app.invoke(window, command, std::move(args)));
        if (!reply)
            return fail("no reply: " + reply.error());
        return *reply;
    }
};

} // namespace

// Whatever each command answers while the folder `sub` of the project keeps trading places with a
// link to a folder outside: no reply carries a file from outside or names a path there, nothing
// outside is created, changed or removed, and the project holds no temporary file afterwards.
TEST(SwappedFolder, NoCommandReadsOrWritesOutsideTheProject) {
    constexpr int READS = 30000, WRITES = 150;
    Core core;
    TempProject files;
    TempDir outside;
    const std::string root = files.root().string();
    const std::string ours = picture(2, 255), theirs = picture(3, 0);
    for (const auto &[name, mine, other] :
         std::initializer_list<std::tuple<const char *, std::string, std::string>>{
             {"notes.txt", "project notes", "private notes"},
             {"notes.cfg", "project=1\n", "private=1\n"},
             {"pic.png", ours, theirs},
             // The same text on both sides: a revision read outside passes, so only the place
             // the save is written to tells.
             {"page.html", "<p>same</p>", "<p>same</p>"}}) {
        files.write(std::string("sub/") + name, mine);
        outside.write(name, other);
    }
    ASSERT_TRUE(core.call("open_project", {{"root", root}}));
    // What only a file from outside could bring into a reply.
    const std::vector<std::string> foreign = {outside.path().string(),
                                              "private notes",
                                              "private=1",
                                              support::base64_encode(theirs),
                                              project::digest(theirs),
                                              "\"bytes\":" + std::to_string(theirs.size())};

    const std::string draft = support::uuid_v4();
    ASSERT_TRUE(project::atomic_write(
        core.data.path() / context::IDENTIFIER / "image-drafts" / "main" / (draft + ".json"),
        support::dump(Json{{"id", draft},
                           {"name", "d.png"},
                           {"data", "data:image/png;base64," + support::base64_encode(ours)}}),
        true));
    const auto scope = connection_profiles::Scope::current("main").value();
    auto save_to = [&](std::string name) {
        return [&, name](int i) {
            core.app.headless_dialogs().queue_save_file(files / ("sub/" + std::to_string(i) + name));
        };
    };
    // The assistant's edit of a pasted image, waiting to be saved under a chosen name.
    std::vector<std::string> edited;
    auto propose = [&](int i) {
        auto pasted = chat_images::insert(core.app, "main", std::nullopt, "pasted.png",
                                          chat_images::share(ours), false);
        ASSERT_TRUE(pasted) << pasted.error();
        auto proposal =
            chat_images::prepare_result(core.app, "main", pasted->id, "Make it blue", ours, scope);
        ASSERT_TRUE(proposal) << proposal.error();
        edited = {pasted->id, proposal->id};
        save_to(".png")(i);
    };

    // Tabs detached from the project's window: a text tab and a picture of `sub`, and a new file.
    using tab_windows::DetachedTab;
    auto detached = [&](const DetachedTab &tab) {
        auto label = window_labels::new_label(window_labels::DETACHED_TAB);
        EXPECT_TRUE(tab_windows::open_window(core.app, label, tab, true));
        return label;
    };
    std::string page = "<p>same</p>";
    const std::string text_tab = detached({.kind = DetachedTab::Kind::text,
                                           .path = (files / "sub/page.html").string(),
                                           .document = {page, project::digest(page)},
                                           .saved = page,
                                           .root = root});
    const std::string picture_tab =
        detached({.kind = DetachedTab::Kind::raster, .path = (files / "sub/pic.png").string(), .root = root});
    const DetachedTab untitled{.kind = DetachedTab::Kind::untitled, .path = "untitled://1", .content = ""};
    const std::string new_tab = detached(untitled);
    // Each save turns the untitled tab into the saved file's: it is untitled again for the next.
    auto untitled_again = [&](int i) {
        auto tabs = core.app.state<tab_windows::TabWindows>().tabs.lock();
        (**tabs)[new_tab] = untitled;
        save_to("u.html")(i);
    };

    // A read is over in a moment, so it is tried more often to meet the swapper halfway.
    struct Row {
        const char *command;
        std::function<Json(int)> args;
        std::function<void(int)> before = [](int) {};
        int tries = READS;
        std::string window = "main";
    };
    const Json none = Json::array();
    // The arguments of every call, with the project's root.
    auto in_project = [&](Json args) {
        args["root"] = root;
        return [args](int) { return args; };
    };
    const std::vector<Row> rows = {
        {"read_plain_text", in_project({{"path", "sub/notes.cfg"}})},
        {"chat_context_file", in_project({{"path", "sub/notes.txt"}})},
        {"chat_image_project", in_project({{"path", "sub/pic.png"}})},
        {"project_image", in_project({{"path", "sub/pic.png"}})},
        {"preview_asset", in_project({{"path", "sub/pic.png"}})},
        {"check_image_metadata", in_project({{"path", "sub/pic.png"}})},
        {"recognize_project_image",
         in_project({{"path", "sub/pic.png"}, {"languages", none}, {"runId", nullptr}})},
        {"inspect_project_qr", in_project({{"path", "sub/pic.png"}, {"runId", nullptr}})},
        {"save_new_source",
         in_project({{"filename", "n.html"}, {"content", "<p>new</p>"}, {"protected", none}}),
         save_to(".html"), WRITES},
        {"save_image_draft",
         in_project({{"id", draft}, {"filename", "d.png"}, {"protected", none}, {"locale", "en"}}),
         save_to(".png"), WRITES},
        {"chat_image_apply",
         [&](int) {
             return Json{{"id", edited.size() == 2 ? edited[1] : ""}, {"confirmed", true}};
         },
         propose, WRITES},
        {"export_html",
         [](int) {
             return Json{{"filename", "e.html"}, {"content", "<p>export</p>"}};
         },
         save_to(".html"), WRITES},
        // A file of the project granted to the window as its own, saved again with no dialog.
        {"save_standalone_source",
         [&](int) {
             return Json{{"path", (files / "sub/notes.txt").string()},
                         {"content", "project notes"},
                         {"revision", project::digest("project notes")}};
         },
         [](int) {}, WRITES},
        {"save_detached_source",
         [&](int i) {
             return Json{{"content", "<p>typed " + std::to_string(i) + "</p>"},
                         {"revision", project::digest(page)}};
         },
         [](int) {}, WRITES, text_tab},
        {"load_detached_tab", [](int) { return Json::object(); }, [](int) {}, READS, picture_tab},
        {"save_detached_source", [](int) { return Json{{"content", "<p>new</p>"}, {"revision", ""}}; },
         untitled_again, WRITES, new_tab},
    };
    ASSERT_TRUE(core.app.state<project::StandaloneFiles>().authorize("main", files / "sub/notes.txt"));

    for (const auto &row : rows) {
        SCOPED_TRACE(row.command + (row.window == "main" ? "" : " of " + row.window));
        const auto before = folder_contents(outside.path());
        std::vector<std::string> leaked;
        // One call: the reply, with what it must not carry noted.
        auto attempt = [&](int i) {
            row.before(i);
            auto reply = core.call(row.command, row.args(i), row.window);
            const std::string text = reply ? support::dump(*reply) : reply.error();
            for (const auto &mark : foreign)
                if (text.find(mark) != std::string::npos)
                    leaked.push_back(std::to_string(i) + ": " + text.substr(0, 200));
            if (!edited.empty()) {
                EXPECT_TRUE(chat_images::chat_image_forget(core.app, "main", edited));
                edited.clear();
            }
            // The text tab's file now holds what it saved: the next save expects that revision.
            if (reply && row.window == text_tab)
                page = (*reply)["document"]["content"].get<std::string>();
            return reply;
        };
        // The command works: one call with nothing swapped, however slow the machine.
        auto calm = attempt(-1);
        ASSERT_TRUE(calm) << calm.error();
        if (row.window == picture_tab) {
            EXPECT_EQ((*calm)["raster"], "data:image/png;base64," + support::base64_encode(ours));
        }
        {
            testing_support::LinkSwap swap(files / "sub", outside.path());
            testing_support::LinkSwap::run(row.tries, 4000ms, [&](int i) { (void)attempt(i); });
        }
        EXPECT_TRUE(leaked.empty()) << leaked.size() << " replies, the first " << leaked.front();
        EXPECT_EQ(folder_contents(outside.path()), before);
        for (const auto &[name, bytes] : folder_contents(files.root()))
            EXPECT_EQ(fs::path(name).filename().string().find(project::TEMPORARY_PREFIX), std::string::npos) << name;
    }
}
