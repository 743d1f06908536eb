#pragma once
// The ipc-driver as a child process fed one line at a time through a pipe, so a test can look at
// the state between commands. HOME and the XDG folders point under the session's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/temp_project.h"

// A driver whose standard input is a pipe the test writes one line at a time.
class DriverSession {
public:
    // `home`: the folder of an earlier session, so a new process finds what that one stored.
    explicit DriverSession(std::optional<std::filesystem::path> home = std::nullopt) {
        std::filesystem::path fifo = dir_ / "in";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::filesystem::path base = home.value_or(dir_.path());
        std::string command = "HOME=" + base.string() + " XDG_DATA_HOME=" + (base / "data").string() +
                              " XDG_CONFIG_HOME=" + (base / "config").string() +
                              " XDG_CACHE_HOME=" + (base / "cache").string() + " " +
                              std::string(LX_IPC_DRIVER) + " < " + fifo.string();
        out_ = ::popen(command.c_str(), "r");
        in_ = std::fopen(fifo.c_str(), "w");
    }
    ~DriverSession() {
        std::fclose(in_);
        while (read_line()) {
        }
        ::pclose(out_);
    }
    const TempDir &home() const { return dir_; }

    // Sends one line and answers its reply; the events written before it are kept in `events`.
    support::Json send(support::Json request) {
        request["id"] = ++id_;
        std::fputs((support::dump(request) + "\n").c_str(), in_);
        std::fflush(in_);
        while (auto line = read_line()) {
            if (line->contains("event"))
                events.push_back(*line);
            else if (line->value("id", 0) == id_)
                return *line;
        }
        ADD_FAILURE() << "no reply to " << request;
        return support::Json();
    }
    support::Json call(const std::string &command, support::Json args) {
        return send(support::Json{{"window", "main"}, {"cmd", command}, {"args", std::move(args)}});
    }

    std::vector<support::Json> events;

private:
    std::optional<support::Json> read_line() {
        std::string line;
        for (int c; (c = std::fgetc(out_)) != EOF;) {
            if (c == '\n')
                return support::parse_json(line).value_or(support::Json());
            line += static_cast<char>(c);
        }
        return std::nullopt;
    }
    TempDir dir_;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    int id_ = 0;
};

inline support::Json ok(const support::Json &reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply;
    return reply.value("ok", support::Json());
}
inline std::string err(const support::Json &reply) {
    EXPECT_TRUE(reply.contains("err")) << reply;
    return reply.value("err", std::string());
}
