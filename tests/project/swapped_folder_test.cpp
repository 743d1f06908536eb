// Every command that names a file of the project, read or written, while another process swaps a
// folder of the project for a link to a folder outside it and back: through the command road, as
// the page calls them.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include "chat/images.h"
#include "chat/services.h"
#include "cloud/connection_profiles.h"
#include "cloud/tokens.h"
#include "context/configuration.h"
#include "images/import.h"
#include "ipc/command_handler.h"
#include "platform/shell_headless.h"
#include "project/preview_images.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "project/temporaries.h"
#include "support/another_user.h"
#include "support/base64.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/fd_io.h"
#include "support/folder_exchange.h"
#include "support/json.h"
#include "support/link_swap.h"
#include "support/png_picture.h"
#include "support/random.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"
#include "windows/labels.h"
#include "windows/tab_windows.h"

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

// An image draft of `main` holding the picture, as an import leaves it: its id.
std::string image_draft(Core &core, const std::string &png) {
    const std::string draft = support::uuid_v4();
    EXPECT_TRUE(project::atomic_write(
        core.data.path() / context::IDENTIFIER / "image-drafts" / "main" / (draft + ".json"),
        support::dump(Json{{"id", draft},
                           {"name", "d.png"},
                           {"data", "data:image/png;base64," + support::base64_encode(png)}}),
        true));
    return draft;
}

// A window of its own for the tab: its label.
std::string detach(Core &core, const tab_windows::DetachedTab &tab) {
    auto label = window_labels::new_label(window_labels::DETACHED_TAB);
    EXPECT_TRUE(tab_windows::open_window(core.app, label, tab, true));
    return label;
}

// A read is over in a moment, so it is tried more often to meet the swapper halfway.
constexpr int READS = 30000, WRITES = 150;

// One command of a race table, as the page calls it.
struct Row {
    const char *command;
    std::function<Json(int)> args;
    std::function<void(int)> before = [](int) {};
    int tries = READS;
    std::string window = "main";
};

const tab_windows::DetachedTab UNTITLED{
    .kind = tab_windows::DetachedTab::Kind::untitled, .path = "untitled://1", .content = ""};

// What the calls of one table share: the core, what only a file from the other folder could bring
// into a reply, the detached tabs, and what the rows leave between calls.
struct Calls {
    Core &core;
    std::vector<std::string> foreign;
    std::string text_tab, picture_tab, new_tab;
    std::string picture;             // the data URL a calm load of the picture tab answers
    std::string page;                // the text tab's file as the last save left it
    std::vector<std::string> edited; // the chat images a row made, forgotten after each call

    // Tabs detached from the window of the project at `root`: a text tab of `sub/page.html` holding
    // `text`, a picture tab of `sub/pic.png` showing `png`, and a new file.
    void detach_tabs(const fs::path &root, const std::string &text, const std::string &png) {
        using tab_windows::DetachedTab;
        page = text;
        text_tab = detach(core, {.kind = DetachedTab::Kind::text,
                                 .path = (root / "sub/page.html").string(),
                                 .document = {page, project::digest(page)},
                                 .saved = page,
                                 .root = root.string()});
        picture_tab = detach(core, {.kind = DetachedTab::Kind::raster,
                                    .path = (root / "sub/pic.png").string(),
                                    .root = root.string()});
        picture = "data:image/png;base64," + support::base64_encode(png);
        new_tab = detach(core, UNTITLED);
    }
    // Each save turns the untitled tab into the saved file's: it is untitled again for the next.
    void untitled_again() {
        auto tabs = core.app.state<tab_windows::TabWindows>().tabs.lock();
        (**tabs)[new_tab] = UNTITLED;
    }
    // The assistant's edit of a pasted picture, waiting to be saved under a chosen name.
    void propose_pasted(const std::string &png, const connection_profiles::Scope &scope) {
        auto pasted =
            chat_images::insert(core.app, "main", std::nullopt, "pasted.png", chat_images::share(png), false);
        ASSERT_TRUE(pasted) << pasted.error();
        auto proposal = chat_images::prepare_result(core.app, "main", pasted->id, "Make it blue", png, scope);
        ASSERT_TRUE(proposal) << proposal.error();
        edited = {pasted->id, proposal->id};
    }

    // One call with nothing swapped, which must answer however slow the machine, then the row's tries
    // within a bounded time, and on until enough of them met the swapper at work, run by `swapping`
    // while the swapper it makes is at work (handing over its count of rounds): the replies that
    // carried anything foreign.
    using Rounds = std::function<long()>;
    std::vector<std::string>
    race(const Row &row, const std::function<void(const std::function<void(const Rounds &)> &)> &swapping) {
        std::vector<std::string> leaked;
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
        auto calm = attempt(-1);
        if (!calm) {
            ADD_FAILURE() << "with nothing swapped: " << calm.error();
            return leaked;
        }
        if (row.window == picture_tab) {
            EXPECT_EQ((*calm)["raster"], picture);
        }
        testing_support::LinkSwap::Raced raced;
        swapping([&](const Rounds &rounds) {
            raced =
                testing_support::LinkSwap::race(row.tries, 4000ms, rounds, [&](int i) { (void)attempt(i); });
        });
        EXPECT_TRUE(raced.enough()) << "the swapper was at work during " << raced.raced << " of "
                                    << raced.tries << " tries" << (raced.gone ? ", then gave up" : "");
        return leaked;
    }
};

} // namespace

// Whatever each command answers while the folder `sub` of the project keeps trading places with a
// link to a folder outside: no reply carries a file from outside or names a path there, nothing
// outside is created, changed or removed, and the project holds no temporary file afterwards.
TEST(SwappedFolder, NoCommandReadsOrWritesOutsideTheProject) {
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
    Calls calls{core, foreign};

    const std::string draft = image_draft(core, ours);
    const auto scope = connection_profiles::Scope::current("main").value();
    auto save_to = [&](std::string name) {
        return [&, name](int i) {
            core.app.headless_dialogs().queue_save_file(files / ("sub/" + std::to_string(i) + name));
        };
    };
    auto propose = [&](int i) {
        calls.propose_pasted(ours, scope);
        save_to(".png")(i);
    };
    calls.detach_tabs(files.root(), "<p>same</p>", ours);
    auto untitled_again = [&](int i) {
        calls.untitled_again();
        save_to("u.html")(i);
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
             return Json{{"id", calls.edited.size() == 2 ? calls.edited[1] : ""}, {"confirmed", true}};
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
                         {"revision", project::digest(calls.page)}};
         },
         [](int) {}, WRITES, calls.text_tab},
        {"load_detached_tab", [](int) { return Json::object(); }, [](int) {}, READS, calls.picture_tab},
        {"save_detached_source",
         [](int) {
             return Json{{"content", "<p>new</p>"}, {"revision", ""}};
         },
         untitled_again, WRITES, calls.new_tab},
    };
    ASSERT_TRUE(core.app.state<project::StandaloneFiles>().authorize("main", files / "sub/notes.txt"));

    for (const auto &row : rows) {
        SCOPED_TRACE(row.command + (row.window == "main" ? "" : " of " + row.window));
        const auto before = folder_contents(outside.path());
        const auto leaked = calls.race(row, [&](const auto &tries) {
            testing_support::LinkSwap swap(files / "sub", outside.path());
            tries([&] { return swap.rounds(); });
        });
        EXPECT_TRUE(leaked.empty()) << leaked.size() << " replies, the first " << leaked.front();
        EXPECT_EQ(folder_contents(outside.path()), before);
        for (const auto &[name, bytes] : folder_contents(files.root()))
            EXPECT_EQ(fs::path(name).filename().string().find(project::TEMPORARY_PREFIX), std::string::npos)
                << name;
    }
}

// While the project folder, which no window holds, keeps trading places with a real folder beside it
// (no link anywhere), whatever each command answers: nothing in the other folder is created, changed
// or removed, no reply carries its bytes or names it, and neither holds a temporary file afterwards.
// A request that meets the other folder at its one opening of the path works there alone, as any
// program given that path would, so the other folder is laid out to refuse such a request: another
// text at the tab's file and at the granted file, no picture, no folder for new files, and a file
// where the project has the folder an export (which makes missing folders) goes to. Only a request
// that checked in one folder and read or wrote in the other could reach it. The exchanger is this
// user, with a folder of its own beside the project, or a teammate (another user where the test can
// be one) who shares the folder holding the project and the user's private folder.
TEST(SwappedFolder, NoCommandOfAProjectNoWindowHoldsReachesTheFolderExchangedWithIt) {
    const std::string ours = picture(2, 255), theirs = picture(2, 0);
    struct Exchanger {
        const char *name;
        uid_t user;
        fs::perms sibling;
    };
    std::vector<Exchanger> exchangers = {{"this user", ::geteuid(), fs::perms(0755)}};
    if (testing_support::no_other_user().empty())
        exchangers.push_back({"a teammate", testing_support::another_user(), fs::perms(0700)});
    else
        testing_support::skip_rows("a teammate's rows");
    for (const auto &exchanger : exchangers) {
        SCOPED_TRACE(exchanger.name);
        Core core;
        TempDir base;
        // The teammate reaches the shared folder, and may write in it, as the user does.
        fs::permissions(base.path(), fs::perms(0711));
        const fs::path shared = base.mkdir("shared"), proj = base.mkdir("shared/proj"),
                       sibling = base.mkdir("shared/other");
        fs::permissions(shared, fs::perms::all);
        fs::permissions(proj, fs::perms::all);
        base.write("shared/proj/sub/page.html", "<p>project</p>");
        base.write("shared/proj/sub/notes.txt", "project notes");
        base.write("shared/proj/sub/pic.png", ours);
        base.mkdir("shared/proj/drafts");
        base.mkdir("shared/proj/exports");
        base.write("shared/other/sub/page.html", "<p>private page</p>");
        base.write("shared/other/sub/notes.txt", "private notes");
        base.write("shared/other/exports", "private exports");
        fs::permissions(sibling, exchanger.sibling);
        Calls calls{core,
                    {sibling.string(), "private page", "private notes", "private exports",
                     project::digest("<p>private page</p>"), project::digest("private notes")}};

        // Tabs detached from a project window that has closed since: the project's root is theirs alone.
        calls.detach_tabs(proj, "<p>project</p>", ours);
        auto save_to = [&](std::string name, std::string folder = "drafts/") {
            return [&, name, folder](int i) {
                core.app.headless_dialogs().queue_save_file(proj / (folder + std::to_string(i) + name));
            };
        };
        auto untitled_again = [&](int i) {
            calls.untitled_again();
            save_to("u.html")(i);
        };
        const std::string draft = image_draft(core, ours);
        const auto scope = connection_profiles::Scope::current("main").value();
        auto propose = [&](int i) {
            calls.propose_pasted(ours, scope);
            save_to(".png")(i);
        };
        // The picture dropped into the chat from the project and edited there, replaced where it lies:
        // it is taken as the project's own `sub` holds it now, whatever the path names meanwhile.
        const support::Descriptor real_sub(
            ::open((proj / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto propose_in_place = [&](int) {
            const support::Descriptor file(::openat(real_sub.get(), "pic.png", O_RDONLY | O_CLOEXEC));
            auto current = support::read_bounded(file.get(), 0, project::IMAGE_LIMIT);
            ASSERT_TRUE(current) << current.error();
            auto dropped = chat_images::insert(core.app, "main", proj / "sub/pic.png", "pic.png",
                                               chat_images::share(*current), false);
            ASSERT_TRUE(dropped) << dropped.error();
            calls.edited = {dropped->id};
            // The proposal is checked against the file its path names, which may be the other
            // folder's by then: such a round has nothing to apply.
            if (auto proposal =
                    chat_images::prepare_result(core.app, "main", dropped->id, "Make it dark", theirs, scope))
                calls.edited.push_back(proposal->id);
        };
        auto apply_edit = [&](int) {
            return Json{{"id", calls.edited.size() == 2 ? calls.edited[1] : ""}, {"confirmed", true}};
        };
        ASSERT_TRUE(core.app.state<project::StandaloneFiles>().authorize("main", proj / "sub/notes.txt"));

        const Json none = Json::array();
        auto fixed = [](Json args) { return [args](int) { return args; }; };
        // `main` has no project open: its saves place the chosen path by its text alone.
        const std::vector<Row> rows = {
            {"save_detached_source",
             [&](int i) {
                 return Json{{"content", "<p>typed " + std::to_string(i) + "</p>"},
                             {"revision", project::digest(calls.page)}};
             },
             [](int) {}, WRITES, calls.text_tab},
            {"load_detached_tab", fixed(Json::object()), [](int) {}, READS, calls.picture_tab},
            {"save_detached_source", fixed({{"content", "<p>new</p>"}, {"revision", ""}}), untitled_again,
             WRITES, calls.new_tab},
            {"save_standalone_source",
             fixed({{"path", (proj / "sub/notes.txt").string()},
                    {"content", "project notes"},
                    {"revision", project::digest("project notes")}}),
             [](int) {}, WRITES},
            {"save_new_source",
             fixed({{"filename", "n.html"}, {"content", "<p>new</p>"}, {"protected", none}}),
             save_to(".html"), WRITES},
            {"save_image_draft",
             fixed({{"id", draft}, {"filename", "d.png"}, {"protected", none}, {"locale", "en"}}),
             save_to(".png"), WRITES},
            {"export_html", fixed({{"filename", "e.html"}, {"content", "<p>export</p>"}}),
             save_to("e.html", "exports/"), WRITES},
            {"chat_image_apply", apply_edit, propose, WRITES},
            {"chat_image_apply", apply_edit, propose_in_place, WRITES},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(row.command + (row.window == "main" ? "" : " of " + row.window));
            const auto before = folder_contents(sibling);
            const auto leaked = calls.race(row, [&](const auto &tries) {
                testing_support::FolderExchange exchange(proj, sibling, exchanger.user);
                tries([&] { return exchange.progress(); });
            });
            EXPECT_TRUE(leaked.empty()) << leaked.size() << " replies, the first " << leaked.front();
            EXPECT_EQ(testing_support::changed_entries(before, folder_contents(sibling)),
                      std::vector<std::string>{});
            for (const auto &folder : {proj, sibling})
                for (const auto &[name, bytes] : folder_contents(folder))
                    EXPECT_FALSE(fs::path(name).filename().string().starts_with(project::TEMPORARY_PREFIX))
                        << name;
        }
    }
}
