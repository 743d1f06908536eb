// startup_presentation through the ipc-driver, one line at a time, each line written after the
// reply to the one before (a stage carries the token the previous reply gave).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "driver_session.h"
#include "support/json.h"
#include "support/temp_project.h"

using support::Json;

namespace {

class Driver {
public:
    explicit Driver(const std::filesystem::path &home) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            ::execl(LX_IPC_DRIVER, LX_IPC_DRIVER, nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Driver() {
        std::fclose(to_);
        std::string rest;
        for (int c; (c = std::fgetc(from_)) != EOF;)
            rest += static_cast<char>(c);
        std::fclose(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Sends one invocation from `main` and answers the reply line (events before it are skipped).
    Json call(const Json &args) {
        const std::string line = support::dump(
            Json{{"window", "main"}, {"cmd", "startup_presentation"}, {"args", args}, {"id", ++id_}});
        std::fputs((line + "\n").c_str(), to_);
        std::fflush(to_);
        while (true) {
            std::string text;
            for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';)
                text += static_cast<char>(c);
            if (text.empty())
                return Json();
            auto value = support::parse_json(text);
            if (value && value->contains("id"))
                return *value;
        }
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr;
    FILE *from_ = nullptr;
    int id_ = 0;
};

} // namespace

TEST(StartupDriver, StagesFromTheMainWindow) {
    TempDir home;
    Driver driver(home.path());
    auto first = driver.call({{"stage", "bootstrap"}});
    ASSERT_TRUE(first.contains("ok")) << support::dump(first);
    const auto &reply = first["ok"];
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.begin().key(), "token");
    EXPECT_TRUE(reply["token"].is_string());
    EXPECT_TRUE(reply["elapsed"].is_number_unsigned());
    const std::string token = reply["token"];

    EXPECT_EQ(driver.call({{"stage", "loading"}, {"token", "another"}})["err"], "startup_changed");
    EXPECT_EQ(driver.call({{"stage", "loading"}, {"token", token}, {"color", "#12345"}})["err"],
              "invalid_startup_color");
    EXPECT_EQ(driver.call({{"stage", "nope"}, {"token", token}})["err"].get<std::string>().rfind(
                  "invalid args `stage` for command `startup_presentation`", 0),
              0u);
    EXPECT_EQ(driver.call({{"stage", "ready"}, {"token", token}})["ok"]["token"], token);
    EXPECT_EQ(driver.call({{"stage", "loading"}, {"token", token}})["err"], "startup_finished");
}

// The watchdog on a clock the script moves: the Retry/Quit question comes 10 s after the window
// was created, and only for a page that never said "bootstrap".
TEST(StartupDriver, WatchdogAsksOnlyWithoutBootstrap) {
    DriverSession driver;
    ok(driver.send({{"clock", "manual"}}));
    const std::string silent = ok(driver.call("new_editor_window", Json::object()));
    const std::string talking = ok(driver.call("new_editor_window", Json::object()));
    auto bootstrap = driver.send(
        {{"window", talking}, {"cmd", "startup_presentation"}, {"args", {{"stage", "bootstrap"}}}});
    ok(bootstrap);

    EXPECT_EQ(ok(driver.send({{"advance", 9'999}})), 0);
    EXPECT_EQ(ok(driver.send({{"dialogs", 0}})), Json::array());
    ok(driver.send({{"dialog", "message"}, {"confirmed", true}})); // Retry: the page is loaded again
    EXPECT_EQ(ok(driver.send({{"advance", 1}})), 2);               // both watchdogs wake
    auto shown = ok(driver.send({{"dialogs", 10'000}}));
    ASSERT_EQ(shown.size(), 1u) << shown;
    EXPECT_EQ(shown[0]["ok"], "Retry");
    EXPECT_EQ(shown[0]["cancel"], "Quit");
    // The talking window never asks, and nothing else was queued behind the one question.
    EXPECT_EQ(ok(driver.send({{"dialogs", 200}})), Json::array());
    EXPECT_NE(silent, talking);
}
