/*
 * Builds everything a draft test needs in process: constructing a World redirects the data home,
 * seeds the cloud account, commits one file and hooks the receipt saves and the clock. Tests
 * script replies on the provider server, connect an account, then send JSON actions through run,
 * which parses them and calls the code under test. Saves made along the way land in stages, and
 * the receipt can be read back from disk. FakeMailchimp adds handlers that remember uploaded
 * content, so a later read returns what was written. The hooks are global, so only one World
 * should live at a time.
 */
#pragma once
// The world of the draft-provider tests: a data home, a seeded cloud account, one loopback fake for
// every provider host, a headless app, a committed project in the window "main", and a log of the
// receipt saves. Shared by the draft test files.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "cloud/connection_profiles.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "drafts/accounts.h"
#include "drafts/api.h"
#include "drafts/command.h"
#include "drafts/records.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/random.h"
#include "support/temp_repo.h"

namespace draft_world {

namespace fs = std::filesystem;
using support::Json;
using testing_support::FakeCloud;
using testing_support::RecordedRequest;
using testing_support::Reply;

// Every create uses this id, so a second push in one World meets the first receipt unless the test
// removes it.
inline const std::string PUSH = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct World {
    TempDir home;
    ScopedDataHome data{home.path()};
    FakeCloud cloud;
    FakeProviders providers;
    shell::HeadlessApp app;
    project::Workspace workspace;
    TempRepo repo;
    std::string head;
    std::mutex mutex;
    std::vector<std::string> stages; // every receipt save, as "stage" or "stage:remote"

    // The seeded token expires 3600 seconds after the same fixed time the clock hook returns, so
    // results do not depend on the real date.
    explicit World(std::chrono::milliseconds timeout = std::chrono::seconds(20)) : providers(timeout) {
        cloud::testing::reset_connection();
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque", "r", FakeCloud::NOW + 3600, "ctx-1",
                                 std::nullopt});
        head = repo.commit("first", {{"emails/a.html", "<p>a</p>\n"}});
        workspace.lock("main")->set(repo.root());
        provider_drafts::testing::on_save([this](const provider_drafts::Receipt &r) -> Status {
            std::lock_guard lock(mutex);
            stages.push_back(std::string(provider_drafts::stage_name(r.stage)) +
                             (r.remote ? ":" + *r.remote : ""));
            return {};
        });
        provider_drafts::testing::set_clock([] { return FakeCloud::NOW; });
    }
    // The save hook holds this, so it is cleared here, before the members it writes to are
    // destroyed.
    ~World() {
        provider_drafts::testing::on_save(nullptr);
        provider_drafts::testing::set_clock(nullptr);
    }
    fs::path drafts() const { return *connection_profiles::directory("main") / "provider-drafts"; }
    fs::path receipt_path() const {
        return provider_drafts::receipt_dir(drafts(), repo.root().string()) / PUSH;
    }
    // An unreadable receipt gives an empty string, so a search for a stage in it fails the test
    // instead of crashing.
    std::string receipt_text() const {
        auto text = project::bounded_read(receipt_path(), 1 << 20);
        return text ? *text : "";
    }
    // The prefix keeps parse errors apart: a test expecting plain "invalid_region" fails if the
    // action was already refused while being read.
    Result<Json> run(Json action) {
        auto read = provider_drafts::read_action(action);
        if (!read)
            return fail("reading: " + read.error());
        return provider_drafts::provider_draft(app, "main", workspace, repo.root().string(), *read);
    }
    std::string connect(const std::string &provider, const std::string &region = "") {
        auto answer = run({{"kind", "connect"},
                           {"provider", provider},
                           {"name", "Team"},
                           {"region", region},
                           {"key", "secret-key-1"}});
        EXPECT_TRUE(answer) << answer.error();
        return answer ? (*answer)["id"].get<std::string>() : "";
    }
    // Only builds the action, so a test can spoil single fields before running it.
    Json create(const std::string &account, const std::string &destination,
                const std::string &html = "<p>a</p>") {
        return {
            {"kind", "create"},
            {"connection", account},
            {"destination", destination},
            {"id", PUSH},
            {"source", {{"path", "emails/a.html"}, {"commit", head}}},
            {"metadata", {{"name", "Spring"}, {"subject", "Hi"}, {"sender", "Ada"}, {"reply_to", "r@x.io"}}},
            {"content", {{"html", html}}}};
    }
};

// A Mailchimp audience with campaigns kept in memory.
struct FakeMailchimp {
    std::mutex mutex;
    std::map<std::string, std::string> html; // campaign id -> content
    // The receipt file as it stood when the create request arrived, which shows what was on disk
    // before the remote write.
    std::string receipt_at_post;

    void install(World &world) {
        auto &server = world.providers.server;
        server.script("GET", "/3.0/lists", {Reply{.body = R"({"lists":[],"total_items":0})"}});
        server.on("POST", "/3.0/campaigns", [this, &world](const RecordedRequest &) {
            std::lock_guard lock(mutex);
            receipt_at_post = world.receipt_text();
            // Indexing inserts an empty entry, so the campaign exists without content until the
            // PUT.
            html["c1"];
            return Reply{.body = R"({"id":"c1"})"};
        });
        server.on("GET", "/3.0/campaigns/c1", [this](const RecordedRequest &) {
            std::lock_guard lock(mutex);
            return Reply{.body = R"({"id":"c1","type":"regular","status":"save","content_type":"html",)"
                                 R"("recipients":{"list_id":"list1"},"settings":{"title":"Spring"}})"};
        });
        server.on("GET", "/3.0/campaigns/c1/content", [this](const RecordedRequest &) {
            std::lock_guard lock(mutex);
            return Reply{.body = Json{{"html", html["c1"]}}.dump()};
        });
        server.on("PUT", "/3.0/campaigns/c1/content", [this](const RecordedRequest &request) {
            std::lock_guard lock(mutex);
            html["c1"] = support::parse_json(request.body)->at("html").get<std::string>();
            return Reply{.body = "{}"};
        });
    }
};

} // namespace draft_world
