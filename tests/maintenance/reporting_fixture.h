#pragma once
// Error reporting against a scratch configuration folder and, where reports are sent, a loopback
// HTTPS ingest standing in for the error-report service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "context/configuration.h"
#include "maintenance/reporting.h"
#include "maintenance/reporting_testing.h"
#include "support/fake_http_server.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace reporting_fixture {

namespace fs = std::filesystem;
using support::Json;

// The application's own: the crash reporter a test's child starts (the executable again) serves only
// the folders this name gives.
inline const std::string IDENTIFIER(context::IDENTIFIER);
inline constexpr const char *KEY = "0123456789abcdef0123456789abcdef";
inline constexpr const char *PROJECT = "1234567890123456";

inline std::string ingest_path() {
    return std::string("/api/") + PROJECT + "/envelope/";
}

inline std::string address_of(const testing_support::FakeHttpServer &server) {
    return "https://" + std::string(KEY) + "@127.0.0.1:" + std::to_string(server.port()) + "/" + PROJECT;
}

inline std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One item of an envelope as the ingest received it.
struct Item {
    Json header;
    std::string payload;
};

// The items of an envelope body (the envelope header first, with an empty payload).
inline std::vector<Item> items_of(const std::string &body) {
    std::vector<Item> items;
    std::size_t at = body.find('\n');
    items.push_back({support::parse_json(body.substr(0, at)).value_or(Json()), {}});
    while (at != std::string::npos && at + 1 < body.size()) {
        const std::size_t end = body.find('\n', at + 1);
        Item item{support::parse_json(body.substr(at + 1, end - at - 1)).value_or(Json()), {}};
        const std::size_t length = item.header.value("length", std::size_t(0));
        item.payload = body.substr(end + 1, length);
        items.push_back(std::move(item));
        at = end + 1 + length;
    }
    return items;
}

// A scratch configuration folder and the state made in it.
class ReportingHome : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
    ScopedEnv home_variable{"HOME", home.path().c_str()};

    fs::path preference_path() const { return home.path() / "config" / IDENTIFIER / "error-reporting.json"; }
    void store(std::string_view text) const {
        fs::create_directories(preference_path().parent_path());
        std::ofstream(preference_path(), std::ios::binary) << text;
    }
};

// Holds every request of the ingest in its handler until released, so a test can keep the
// delivery thread busy.
class Gate {
public:
    void hold() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Waits (generously: the machine may be loaded) until `count` requests have arrived.
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

} // namespace reporting_fixture
