// The executable as a user starts it: real windows when a display opens, the same application
// without windows when none does.
#include <algorithm>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "display.h"
#include "support/child_process.h"
#include "support/digest.h"
#include "support/fake_s3.h"
#include "support/temp_project.h"

using testing_support::ChildProcess;

namespace {

constexpr const char *NO_DISPLAY = "lanternix: no display found; running without windows";

std::vector<ChildProcess::EnvChange> scratch_home(const TempDir &home) {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_RUNTIME_DIR", home.path().string()},
            // The one-copy lock of an installed copy: under the scratch home, not the user's own.
            {"_LANTERNIX_TEST_LOCK_BASE", home.path().string()},
            {"_LANTERNIX_TEST_RUN_BASE", (home / "runbase").string()},
            {"GDK_BACKEND", "x11"}};
}

// Polls `probe` every 100 ms for at most `limit`; the polling is not what is tested.
template <class F> auto poll(std::chrono::milliseconds limit, F probe) -> decltype(probe()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto value = probe();
        if (value || std::chrono::steady_clock::now() >= deadline)
            return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The first window of process `pid` that the display shows, once it shows one.
std::optional<std::string> visible_window(pid_t pid) {
    return poll(std::chrono::seconds(30), [&]() -> std::optional<std::string> {
        auto ids = gui_test::run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        if (!ids || ids->empty())
            return std::nullopt;
        return ids->substr(0, ids->find('\n'));
    });
}

std::optional<std::string> line_with(const std::string &text, std::string_view key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(key) != std::string::npos)
            return line;
    return std::nullopt;
}

// The leftmost column and top row of dark (text) pixels of the page in a window's picture,
// counted from the page's own top edge (below the menu bar); none when blank. The page is found
// from the bottom up: its background runs unbroken along the right edge up to the menu bar.
std::optional<std::pair<int, int>> first_ink(const std::string &window) {
    TempDir dir;
    auto png = (dir / "shot.png").string();
    if (!gui_test::run_tool({"import", "-window", window, png}))
        return std::nullopt;
    GdkPixbuf *picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!picture)
        return std::nullopt;
    const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
    const guchar *pixels = gdk_pixbuf_get_pixels(picture);
    auto at = [&](int x, int y) { return pixels + y * stride + x * channels; };
    const guchar *background = at(width - 3, height - 1);
    int page_top = height - 1;
    while (page_top > 0 && std::equal(background, background + 3, at(width - 3, page_top - 1)))
        --page_top;
    int left = width, top = height;
    for (int y = page_top; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const guchar *p = at(x, y);
            if (p[0] + p[1] + p[2] < 3 * 96) {
                left = std::min(left, x);
                top = std::min(top, y - page_top);
            }
        }
    g_object_unref(picture);
    if (left == width)
        return std::nullopt;
    return std::make_pair(left, top);
}

TEST(Executable, OpensTheMainWindowOnADisplayAndEndsOnSigterm) {
    LX_REQUIRE_DISPLAY();
    TempDir home;
    auto env = scratch_home(home);
    env.push_back({"DISPLAY", *gui_test::display().name});
    ChildProcess app(testing_support::lanternix_executable(), {"lanternix"}, env);
    ASSERT_TRUE(app.started());

    // The window of this process that the display shows.
    auto window = visible_window(app.pid());
    ASSERT_TRUE(window) << "no viewable window";
    auto info = gui_test::run_tool({"xwininfo", "-id", *window}).value_or("");
    EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
    EXPECT_EQ(line_with(info, "Width:").value_or(""), "  Width: 1280");
    auto height = line_with(info, "Height:").value_or("  Height: 0");
    EXPECT_GE(std::stoi(height.substr(height.find(':') + 1)), 820) << height;
    EXPECT_NE(gui_test::run_tool({"xprop", "-id", *window, "WM_CLASS"})
                  .value_or("")
                  .find("\"lanternix\", \"Lanternix\""),
              std::string::npos);
    // A build tree's window shows the build's icon image, in sizes an X window's icon can hold.
    EXPECT_TRUE(poll(std::chrono::seconds(20), [&] {
        return gui_test::run_tool({"xprop", "-id", *window, "_NET_WM_ICON"})
                   .value_or("")
                   .find("Icon (16 x 16)") != std::string::npos;
    })) << "no icon";

    // The stand-in page paints its text inside its 24 px padding.
    auto ink = poll(std::chrono::seconds(30), [&] { return first_ink(*window); });
    ASSERT_TRUE(ink) << "the page never painted";
    EXPECT_GE(ink->first, 24);
    EXPECT_LE(ink->first, 30);
    EXPECT_GE(ink->second, 24);

    ASSERT_TRUE(poll(std::chrono::seconds(10), [&] { return app.catches(SIGTERM); }));
    app.signal(SIGTERM);
    auto ended = app.wait(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->signalled);
    EXPECT_EQ(ended->code, 0) << ended->err;
}

// What a task switcher or panel shows for the installed application's window: the desktop entry
// claims its window class, the title names it, and the icon comes from the installed theme.
TEST(Executable, TheInstalledWindowIsNamedAsTheDesktopEntrySays) {
    LX_REQUIRE_DISPLAY();
    TempDir scratch;
    const auto prefix = scratch / "prefix";
    auto quote = [](const std::string &text) {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    ASSERT_EQ(std::system((quote(LX_CMAKE) + " --install " + quote(LX_BUILD_DIR) + " --prefix " +
                           quote(prefix.string()) + " >/dev/null 2>&1")
                              .c_str()),
              0);
    std::ifstream entry_file(prefix / "share/applications/app.lanternix.desktop");
    const std::string entry(std::istreambuf_iterator<char>(entry_file), {});
    const auto class_line = line_with(entry, "StartupWMClass=");
    ASSERT_TRUE(class_line) << entry;
    const std::string window_class = class_line->substr(class_line->find('=') + 1);

    TempDir home;
    auto env = scratch_home(home);
    env.push_back({"DISPLAY", *gui_test::display().name});
    env.push_back({"XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/local/share:/usr/share"});
    const auto executable = prefix / "lib/lanternix/bin/lanternix";
    ChildProcess app(executable, {executable.string()}, env);
    ASSERT_TRUE(app.started());
    auto window = visible_window(app.pid());
    ASSERT_TRUE(window) << "no viewable window";
    auto property = [&](const char *name, std::string_view wanted) {
        return poll(std::chrono::seconds(20), [&]() -> std::optional<std::string> {
            auto text = gui_test::run_tool({"xprop", "-id", *window, name}).value_or("");
            if (text.find(wanted) == std::string::npos)
                return std::nullopt;
            return text;
        });
    };
    // WM_CLASS(STRING) = "<instance>", "<class>": the desktop matches the entry's class to either.
    EXPECT_TRUE(property("WM_CLASS", "= \"" + window_class + "\", ")) << "the entry claims " << window_class;
    EXPECT_TRUE(property("_NET_WM_NAME", "= \"Lanternix\"")) << "the page's title, which is the product's";
    // The theme's sizes begin at 32 pixels; the image's list, the fallback, at 16.
    const auto icon = property("_NET_WM_ICON", "Icon (").value_or("");
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << "no icon";
    EXPECT_EQ(icon.find("Icon (16 x 16)"), std::string::npos) << "the icon is not the installed theme's";

    ASSERT_TRUE(poll(std::chrono::seconds(10), [&] { return app.catches(SIGTERM); }));
    app.signal(SIGTERM);
    auto ended = app.wait(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0) << ended->err;
}

TEST(Executable, RunsWithoutWindowsWhenNoDisplayOpens) {
    struct Case {
        const char *name;
        std::optional<std::string> display;
    };
    // No DISPLAY at all, and one that names a server that is not there.
    for (const auto &c : {Case{"unset", std::nullopt}, Case{"no server", std::string(":97")}}) {
        SCOPED_TRACE(c.name);
        TempDir home;
        auto env = scratch_home(home);
        env.push_back({"DISPLAY", c.display});
        env.push_back({"WAYLAND_DISPLAY", std::nullopt});
        ChildProcess app(testing_support::lanternix_executable(), {"lanternix"}, env);
        ASSERT_TRUE(app.started());
        EXPECT_TRUE(app.still_running_after(std::chrono::seconds(3)));
        ASSERT_TRUE(poll(std::chrono::seconds(10), [&] { return app.catches(SIGTERM); }));
        app.signal(SIGTERM);
        auto ended = app.wait(std::chrono::seconds(20));
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->code, 0);
        EXPECT_NE(ended->err.find(NO_DISPLAY), std::string::npos) << ended->err;
    }
}

// A project for the probe's library steps: a fresh repository (loose objects only) whose one
// file was changed after the commit, two project snippets (one named by white space alone) and
// two SVG pictures (one with a document type declaration). The head commit's id.
std::string library_project(const TempDir &project) {
    project.write("a.html", "<p>one</p>\n");
    project.write(".lanternix/snippets/greeting.html.snippet",
                  "+++\nname = \"Gr\u00fc\u00dfe\"\n+++\n<p>Hi</p>\n");
    project.write(".lanternix/snippets/blank.html.snippet", "+++\nname = \"\u3000\"\n+++\n<p>Blank</p>\n");
    project.write("picture.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>\n");
    project.write("doctype.svg", "<!DOCTYPE svg>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
    const std::string git =
        "git -C '" + project.path().string() + "' -c user.name=t -c user.email=t@example.com ";
    if (std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm one").c_str()) != 0)
        return "";
    project.write("a.html", "<p>two</p>\n");
    ChildProcess head("/usr/bin/git", {"git", "-C", project.path().string(), "rev-parse", "HEAD"});
    auto ended = head.wait(std::chrono::seconds(30));
    return ended && ended->code == 0 ? ended->out.substr(0, ended->out.find('\n')) : "";
}

// The application as `make install` lays it out, with its desktop shell module, on a display. A
// probe loaded through GTK_MODULES drives it through the main window's page bridge and stops the
// application when it is done:
// - one command through each library the executable opens at its first call, and the stub
//   tables around it: no stub of the library bound before, every bound one leading into the
//   library's file after, and the command's answer right. On a private session bus with a
//   keyring holding a signed-in account, as connecting S3 storage needs;
// - a worker thread creates a window and destroys it again, and a task on the blocking pool opens
//   a file dialog. Both wait for the main thread inside the shell module, which is where the
//   program and its modules must share one C++ runtime;
// - a task lists the fonts.
TEST(Executable, InstalledApplicationOpensWindowsAndDialogsFromOtherThreads) {
    LX_REQUIRE_DISPLAY();
    TempDir home, project;
    const auto prefix = home / "prefix";
    ChildProcess install(LX_CMAKE, {LX_CMAKE, "--install", LX_BUILD_DIR, "--prefix", prefix.string()});
    auto installed = install.wait(std::chrono::seconds(60));
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->code, 0) << installed->out << installed->err;

    const auto head = library_project(project);
    ASSERT_EQ(head.size(), 40u) << "the repository was not made";
    testing_support::FakeS3 s3;
    s3.setup({{"AKPROBE", "probe-secret", std::nullopt}}, "us-east-1", {"site"});
    // The signed-in account's profile folder, as the sign-in leaves it.
    std::filesystem::create_directories(home / "data/app.lanternix.desktop/profiles" /
                                        support::sha256_hex("[\"lanternix-grant\",\"ctx-1\"]"));

    auto env = scratch_home(home);
    env.push_back({"DISPLAY", *gui_test::display().name});
    env.push_back({"GTK_MODULES", LX_GUI_PROBE});
    env.push_back({"LX_PROBE_PROJECT", project.path().string()});
    env.push_back({"LX_PROBE_S3", s3.origin()});
    // The keyring daemon reads the new login keyring's password on standard input and ends with
    // the bus, which ends with the application.
    const char *session =
        "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&"
        " printf '%s' '{\"access_token\":\"opaque-1\",\"refresh_token\":\"refresh-1\","
        "\"expires_at\":4102444800,\"context\":\"ctx-1\"}' |"
        " secret-tool store --label=seeded service app.lanternix.desktop.cloud account oauth:shared &&"
        " exec \"$0\"";
    const auto executable = prefix / "lib" / "lanternix" / "bin" / "lanternix";
    ChildProcess app("/usr/bin/dbus-run-session",
                     {"dbus-run-session", "--", "bash", "-c", session, executable.string()}, env);
    ASSERT_TRUE(app.started());
    auto ended = app.wait(std::chrono::seconds(180));
    ASSERT_TRUE(ended) << "the application did not end";
    EXPECT_FALSE(ended->signalled) << "ended by signal " << ended->code << "\n" << ended->out << ended->err;
    EXPECT_EQ(ended->code, 0) << ended->err;
    const std::string &out = ended->out;

    struct Library {
        const char *label;
        const char *file;                // as mapped
        bool first_to_map;               // GTK and WebKit map the others for themselves
        std::vector<std::string> answer; // what the reply holds
    };
    const Library libraries[] = {
        {"zlib", "/libz.so.1", false, {"ok {", "\"head\":\"" + head + "\"", "\"path\":\"a.html\""}},
        {"icu",
         "/libicuuc.so.",
         false,
         {"ok {\"snippets\":[{\"name\":\"Gr\u00fc\u00dfe\",\"text\":\"<p>Hi</p>\\n\"}],\"skipped\":1}"}},
        {"expat", "/libexpat.so.1", false, {"ok {\"data\":\"data:image/svg+xml;base64,"}},
        {"libidn2", "/libidn2.so.0", false, {"err Unrecognized gallery URL"}},
        {"pugixml", "/libpugixml.so.1", true, {"ok {", "\"name\":\"Loopback\""}},
    };
    for (const auto &library : libraries) {
        SCOPED_TRACE(library.label);
        const std::string label = std::string("probe: ") + library.label + ": ";
        const auto reply =
            line_with(out, label + "ok ").value_or(line_with(out, label + "err ").value_or(""));
        for (const auto &part : library.answer)
            EXPECT_NE(reply.find(part), std::string::npos) << part << " in\n" << reply;
        const auto stubs = line_with(out, label + "before: ");
        ASSERT_TRUE(stubs) << out << ended->err;
        EXPECT_NE(stubs->find("before: none bound, "), std::string::npos) << *stubs;
        if (library.first_to_map) {
            EXPECT_NE(stubs->find(", the file not mapped;"), std::string::npos) << *stubs;
        }
        // One file, the library's.
        const auto after = stubs->substr(stubs->find("; after: ") + 9);
        EXPECT_TRUE(after.starts_with("bound into /")) << *stubs;
        EXPECT_EQ(after.find(' ', 11), std::string::npos) << *stubs;
        EXPECT_NE(after.find(library.file), std::string::npos) << *stubs;
    }
    // The libraries the start calls through by itself.
    for (const auto &[name, file] :
         {std::pair{"brotlidec", "/libbrotlidec.so.1"}, {"crypto", "/libcrypto.so.3"}}) {
        const auto bound = line_with(out, std::string("probe: start: ") + name + ": ");
        ASSERT_TRUE(bound) << name << "\n" << out;
        EXPECT_NE(bound->find(": bound into /"), std::string::npos) << *bound;
        EXPECT_NE(bound->find(file), std::string::npos) << *bound;
        EXPECT_EQ(bound->find(' ', bound->find(" into /") + 6), std::string::npos) << *bound;
    }
    // Where the first answer alone would not show the library's judgement.
    for (const char *line : {"probe: expat refusal: err screenshot_image_unavailable\n",
                             "probe: libidn2 refusal: err Invalid gallery URL\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;

    // The detached window's page is a stand-in that never reports ready: the worker gives up on it
    // and destroys the window.
    for (const char *line :
         {"probe: main window ready\n", "probe: open_project: ok ", "probe: window created\n",
          "probe: window destroyed\n", "probe: detach: err The detached window could not open the tab\n",
          "probe: dialog shown\n", "probe: dialog: ok null\n", "probe: done\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out << ended->err;
    EXPECT_NE(out.find("probe: fonts: ok "), std::string::npos) << out;
}

} // namespace
