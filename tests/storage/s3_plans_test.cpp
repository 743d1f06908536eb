// Transfer plans on a manual clock: lifetime, one per window, four in all, ownership, deletes.
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "project/project.h"
#include "s3_storage_fixture.h"
#include "support/fake_http_server.h"
#include "support/link_swap.h"

namespace {

using s3_storage::Copy;
using s3_storage::Kind;
using s3_storage::Link;
using s3_test::Storage;
using s3_test::text;
using support::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class S3Plans : public s3_test::FakeS3Suite {
protected:
    // A connected profile with one small file in the project, on a bucket of the test's own.
    struct Setup : Storage {
        std::string id;
        std::string bucket;
        Setup(testing_support::FakeS3 &fake, std::string bucket) : bucket(bucket) {
            fake.setup({{s3_test::ACCESS, s3_test::SECRET, std::nullopt}}, "us-east-1", {bucket});
            project.files.write("a.html", "a");
            id = connect(fake.origin());
        }
        Result<Json> push(std::string_view label = "main") {
            return act(transfer("push", "a.html", "file", id, "a.html", bucket), label);
        }
        std::string plan(std::string_view label = "main") {
            auto review = push(label);
            EXPECT_TRUE(review) << review.error();
            return review ? (*review)["id"].get<std::string>() : "";
        }
        Result<Json> prepare(const std::string &operation, const std::string &path, const std::string &kind,
                             const std::string &key) {
            return act(transfer(operation, path, kind, id, key, bucket));
        }
        // An object removed behind the plans' back, as by a run killed after its DELETE.
        void remove_object(const std::string &key) {
            auto session = s3_storage::session("main", project.workspace, scope, root(), id).value();
            auto reply = session.client.request("DELETE", session.config, session.credentials, bucket, key,
                                                {}, {}, std::string());
            ASSERT_TRUE(reply && s3_client::success(reply->status)) << key;
        }
        Json bucket_keys() {
            Json keys = Json::array();
            auto page =
                act(Json{{"kind", "objects"}, {"connection", id}, {"bucket", bucket}, {"prefix", ""}});
            EXPECT_TRUE(page) << page.error();
            for (const auto &o : page ? (*page)["objects"] : Json::array())
                keys.push_back(o["key"]);
            return keys;
        }
    };

    // Holds the next S3 request for a second and answers it with `reply`; runs `meanwhile` as
    // soon as the service has received a request of `method`.
    void hold_next(const std::string &method, Json reply, const std::function<void()> &meanwhile) {
        reply["delay"] = 1;
        reply["times"] = 1;
        fake->fault(reply);
        watcher = std::thread([this, method, meanwhile] {
            for (int i = 0; i < 2000; ++i) {
                for (const auto &request : fake->log())
                    if (request["method"] == method)
                        return meanwhile();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override {
        if (watcher.joinable())
            watcher.join();
    }
    std::thread watcher;
};

TEST_F(S3Plans, APlanLivesSixHundredSeconds) {
    Setup s(*fake, "life");
    auto id = s.plan();
    s.clock.advance(600s);
    EXPECT_EQ(text(s.execute(id)), R"({"completed":1,"paths":["a.html"]})");

    id = s.plan();
    s.clock.advance(600s + 1ms);
    EXPECT_EQ(text(s.execute(id)), "s3_plan_expired");
    EXPECT_EQ(s.plans.size(), 1u); // refused, not purged
    s.plan("w2");                  // any prepare purges it
    EXPECT_EQ(s.plans.size(), 1u);
}

TEST_F(S3Plans, OnePlanPerWindowFourInAll) {
    Setup s(*fake, "windows");
    auto first = s.plan();
    auto second = s.plan();
    EXPECT_EQ(s.plans.size(), 1u);
    EXPECT_EQ(text(s.execute(first)), "s3_plan_expired");

    for (auto label : {"w2", "w3", "w4"})
        s.plan(label);
    EXPECT_EQ(text(s.push("w5")), "s3_limit");
    s.clock.advance(600s);
    EXPECT_TRUE(s.push("w5"));

    // Another window's plan is no plan for the caller, and stays for its owner.
    auto owned = s.plan("w2");
    EXPECT_EQ(text(s.execute(owned, "w3")), "s3_plan_expired");
    EXPECT_EQ(text(s.act(Json{{"kind", "cancel"}, {"plan", owned}}, "w3")), "null");
    EXPECT_EQ(text(s.act(Json{{"kind", "cancel"}, {"plan", "no-such-plan"}})), "null");
    EXPECT_EQ(text(s.execute(owned, "w2")), R"({"completed":1,"paths":["a.html"]})");

    s.plans.forget("w5");
    EXPECT_EQ(text(s.act(Json{{"kind", "cancel"}, {"plan", second}})), "null");
    EXPECT_EQ(s.plans.size(), 0u);
}

TEST_F(S3Plans, DeletesRemoveObjectsAndTheLink) {
    Setup s(*fake, "deletes");
    EXPECT_EQ(text(s.execute(s.plan())), R"({"completed":1,"paths":["a.html"]})");
    auto review = s.act(s.transfer("delete", "a.html", "file", s.id, "a.html", "deletes")).value();
    ASSERT_EQ(review["files"].size(), 1u);
    EXPECT_EQ(review["files"][0]["local"], nullptr);
    EXPECT_EQ(text(s.execute(review["id"])), R"({"completed":1,"paths":["a.html"]})");
    EXPECT_EQ(text(s.act(Json{{"kind", "links"}, {"root", s.root()}})), "[]");
    EXPECT_EQ(
        text(s.act(Json{{"kind", "inspect"}, {"root", s.root()}, {"path", "a.html"}, {"item", "file"}})),
        R"({"exists":false})");
    EXPECT_EQ(text(s.act(s.transfer("delete", "a.html", "file", s.id, "a.html", "deletes"))), "s3_unlinked");

    // A folder link without copies: no request, and the link goes.
    const auto root = s.project.files.root();
    ASSERT_TRUE(s3_storage::persist_index(
        s.folder, root,
        {1, *s.scope.id, s.root(), {Link{"site", Kind::folder, s.id, "deletes", "web/", {}}}}));
    EXPECT_EQ(text(s.act(s.transfer("delete", "site", "folder", s.id, "web", "other-bucket"))),
              "s3_invalid_request");
    review = s.act(s.transfer("delete", "site", "folder", s.id, "web", "deletes")).value();
    EXPECT_EQ(review["files"], Json::array());
    fake->clear_log();
    EXPECT_EQ(text(s.execute(review["id"])), R"({"completed":0,"paths":[]})");
    EXPECT_EQ(fake->log().size(), 0u);
    EXPECT_EQ(text(s.act(Json{{"kind", "links"}, {"root", s.root()}})), "[]");
}

TEST_F(S3Plans, ANewLinkPastTheIndexLimitIsRefusedBeforeAnyRequest) {
    Setup s(*fake, "limit");
    std::vector<Link> full;
    for (int i = 0; i < 2000; ++i)
        full.push_back(Link{"f" + std::to_string(i),
                            Kind::file,
                            s.id,
                            "limit",
                            "k",
                            {Copy{"f" + std::to_string(i), "k", "\"e\"", 1, false}}});
    ASSERT_TRUE(
        s3_storage::persist_index(s.folder, s.project.files.root(), {1, *s.scope.id, s.root(), full}));
    fake->clear_log();
    EXPECT_EQ(text(s.push()), "s3_limit");
    EXPECT_EQ(fake->log().size(), 0u);
    EXPECT_EQ(s3_storage::read_index(s.folder, s.scope, s.project.files.root()).value().links.size(), 2000u);
}

TEST_F(S3Plans, ExecutionStopsAtTheFirstItemThatChanged) {
    Setup s(*fake, "changes");
    s.project.files.write("site/a.html", "a");
    s.project.files.write("site/b.html", "b");
    auto push = [&] { return s.act(s.transfer("push", "site", "folder", s.id, "web", "changes")).value(); };

    // Created remotely after a review that saw no object: the PUT's if-none-match refuses it.
    auto review = push();
    fake->put_object("changes", "web/b.html", "theirs");
    EXPECT_EQ(text(s.execute(review["id"])), "s3_partial:1:s3_remote_changed");
    EXPECT_EQ(s.act(Json{{"kind", "links"}, {"root", s.root()}}).value()[0]["objects"].size(), 1u);

    // Changed remotely after the review: the first item fails with its own code.
    review = push();
    fake->put_object("changes", "web/a.html", "newer");
    EXPECT_EQ(text(s.execute(review["id"])), "s3_remote_changed");

    // A listing that hands out one continuation token twice.
    const std::string page =
        R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
        R"(<Name>changes</Name><Prefix>web/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>)"
        R"(<IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken>)"
        R"(<Contents><Key>web/a.html</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>)"
        R"(<ETag>&quot;e&quot;</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>)";
    fake->fault(Json{{"status", 200}, {"body", page}, {"times", 2}});
    EXPECT_EQ(text(s.act(s.transfer("fetch", "site", "folder", s.id, "web", "changes"))),
              "s3_invalid_response");
}

// A service that keeps answering "more", each page truncated under a new token: the folder listing
// of a fetch ends at its bound with a clear error after a bounded number of requests. The pages
// move the plans' clock themselves, so the time bound costs no waiting.
TEST(S3FolderListing, AServiceThatKeepsPagingIsFollowedOnlyToABound) {
    using s3_storage::LIST_EMPTY_LIMIT;
    using s3_storage::LIST_PAGE_LIMIT;
    using s3_storage::LIST_TIME_LIMIT;
    struct Case {
        const char *shape;
        std::function<bool(std::size_t)> holds_object; // page n (from 1) lists one object
        std::size_t last;                              // the page without a token; 0: none
        std::chrono::seconds took;                     // each page, on the plans' clock
        std::string outcome;                           // an error, or the number of files reviewed
        std::size_t pages;                             // listing requests sent
    };
    auto runs = [](std::size_t n) { return n % LIST_EMPTY_LIMIT == 0; };
    const std::chrono::seconds slow = LIST_TIME_LIMIT / 10 + 1s;
    const std::vector<Case> cases = {
        {"empty pages for ever", [](std::size_t) { return false; }, 0, 0s, "s3_invalid_response",
         LIST_EMPTY_LIMIT},
        {"one object after each run of empty pages", runs, 0, 0s, "s3_limit", LIST_PAGE_LIMIT},
        {"slow pages of one object", [](std::size_t) { return true; }, 0, slow, "s3_limit", 10},
        {"empty runs short of the bound, then the end", runs, 3 * LIST_EMPTY_LIMIT, 0s, "3",
         3 * LIST_EMPTY_LIMIT},
    };
    for (const auto &c : cases) {
        Storage s;
        std::atomic<std::size_t> listed = 0;
        testing_support::FakeHttpServer service(testing_support::FakeHttpServer::Scheme::http);
        service.on("GET", "/site/", [&](const testing_support::RecordedRequest &request) {
            testing_support::Reply reply;
            reply.content_type = "application/xml";
            std::string page = R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult>)";
            // The probe of "connect" lists the bucket's root with a delimiter: one empty page.
            if (request.query.find("delimiter=") != std::string::npos) {
                reply.body = page + "<IsTruncated>false</IsTruncated></ListBucketResult>";
                return reply;
            }
            const std::size_t n = ++listed;
            // Past every bound of the walk: a walk without them stops here rather than running on.
            if (n > 2 * LIST_PAGE_LIMIT)
                return testing_support::Reply{.status = 503};
            s.clock.advance(c.took);
            const std::string number = std::to_string(n);
            if (n == c.last)
                page += "<IsTruncated>false</IsTruncated>";
            else
                page += "<IsTruncated>true</IsTruncated><NextContinuationToken>t" + number +
                        "</NextContinuationToken>";
            if (c.holds_object(n))
                page += "<Contents><Key>web/p" + number + ".html</Key><ETag>&quot;e" + number +
                        "&quot;</ETag><Size>1</Size></Contents>";
            reply.body = page + "</ListBucketResult>";
            return reply;
        });
        auto id = s.connect(service.origin());
        auto review = s.act(s.transfer("fetch", "site", "folder", id, "web"));
        EXPECT_EQ(review ? std::to_string((*review)["files"].size()) : review.error(), c.outcome) << c.shape;
        EXPECT_EQ(listed.load(), c.pages) << c.shape;
    }
}

// A run stopped after a DELETE and before its record leaves a copy whose object is gone; so does
// an object removed between the review and the run. Both count as deleted, so the retry finishes:
// every link goes and nothing is left on the bucket.
TEST_F(S3Plans, AnInterruptedDeleteFinishesOnRetry) {
    Setup s(*fake, "interrupted");
    for (auto name : {"a", "b", "c"})
        s.project.files.write("site/" + std::string(name) + ".html", name);
    auto pushed = s.prepare("push", "site", "folder", "web").value();
    ASSERT_EQ(text(s.execute(pushed["id"])).substr(0, 15), R"({"completed":3,)");

    s.remove_object("web/a.html");
    auto review = s.prepare("delete", "site", "folder", "web").value();
    ASSERT_EQ(review["files"].size(), 3u);
    EXPECT_EQ(review["files"][0]["remote"], nullptr) << "an object already gone shows no remote side";
    EXPECT_NE(review["files"][1]["remote"], nullptr);

    s.remove_object("web/b.html");
    fake->clear_log();
    EXPECT_EQ(text(s.execute(review["id"])),
              R"({"completed":3,"paths":["site/a.html","site/b.html","site/c.html"]})");
    EXPECT_EQ(fake->log()[0]["method"], "DELETE") << "no request for the object known to be gone";
    EXPECT_EQ(text(s.act(Json{{"kind", "links"}, {"root", s.root()}})), "[]");
    EXPECT_EQ(s.bucket_keys(), Json::array());

    // An object changed by someone else is still refused, and kept.
    s.project.files.write("one.html", "1");
    ASSERT_TRUE(s.execute(s.prepare("push", "one.html", "file", "one.html").value()["id"]));
    review = s.prepare("delete", "one.html", "file", "one.html").value();
    fake->put_object("interrupted", "one.html", "theirs");
    EXPECT_EQ(text(s.execute(review["id"])), "s3_remote_changed");
    EXPECT_EQ(s.bucket_keys(), Json::array({"one.html"}));
}

// A review that could only stop half way is refused before anything is written: a file that is
// also a folder of the plan, and names that hold control or bidirectional formatting characters.
TEST_F(S3Plans, FetchReviewsThatCannotCompleteAreRefused) {
    Setup s(*fake, "unfetchable");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"web/sub", "web/sub/x.txt"}, "s3_invalid_path"},
        {{"web/sub", "web/sub/"}, "s3_invalid_path"},
        {{"web/Sub", "web/sub/x.txt"}, "s3_invalid_path"},
        {{"web/a\nb.txt"}, "s3_invalid_key"},
        {{"web/a\tb.txt"}, "s3_invalid_key"},
        {{"web/invoice\u202Etxt.exe"}, "s3_invalid_key"},
        {{"web/\u2066x\u2069.html"}, "s3_invalid_key"},
    };
    int n = 0;
    auto fresh_bucket = [&] {
        s.bucket = "unfetchable-" + std::to_string(n++);
        fake->setup({{s3_test::ACCESS, s3_test::SECRET, std::nullopt}}, "us-east-1", {s.bucket});
    };
    for (const auto &[keys, code] : cases) {
        fresh_bucket();
        for (const auto &key : keys)
            fake->put_object(s.bucket, key, "x");
        EXPECT_EQ(text(s.prepare("fetch", "site", "folder", "web")), code) << keys.front();
        EXPECT_EQ(s.project.files.names(), std::vector<std::string>{"a.html"});
    }
    // A folder object beside the files under it is no conflict.
    fresh_bucket();
    fake->put_object(s.bucket, "web/sub/", "");
    fake->put_object(s.bucket, "web/sub/x.txt", "x");
    EXPECT_TRUE(s.prepare("fetch", "site", "folder", "web"));
}

// Another process swaps the fetched folder for a link to a folder outside while fetches run: a
// fetch may fail, but nothing is written outside the project.
TEST_F(S3Plans, AFetchNeverWritesThroughALinkSwappedIn) {
    using namespace std::chrono_literals;
    Setup s(*fake, "swapped");
    fake->put_object("swapped", "web/a.html", "remote a");
    fake->put_object("swapped", "web/b.html", "remote b");
    TempDir outside;
    s.project.files.mkdir("site");
    testing_support::LinkSwap swap(s.project.files / "site", outside.path());
    testing_support::LinkSwap::run(3000, 2000ms, [&](int) {
        if (auto review = s.prepare("fetch", "site", "folder", "web"))
            (void)s.execute((*review)["id"]);
    });
    swap.stop();
    EXPECT_EQ(outside.names(), std::vector<std::string>{});
}

// A project moved or replaced by a link answers that its folder is unavailable: before any
// request, and at the next item of a run under way; nothing is read or written elsewhere.
TEST_F(S3Plans, AMovedOrReplacedProjectIsUnavailable) {
    const std::string unavailable = "Project folder is unavailable";
    Setup s(*fake, "moves");
    const fs::path root = s.project.files.root();
    const fs::path moved = root.string() + ".moved";
    TempDir elsewhere;
    elsewhere.write("a.html", "a");
    elsewhere.write("site/a.html", "theirs");
    auto restore = [&] {
        ::unlink(root.c_str());
        ::rename(moved.c_str(), root.c_str());
    };

    // Moved before a run and before a review: no request, no folder at the old place.
    auto plan = s.plan();
    ASSERT_EQ(::rename(root.c_str(), moved.c_str()), 0);
    fake->clear_log();
    EXPECT_EQ(text(s.execute(plan)), unavailable);
    EXPECT_EQ(text(s.push()), unavailable);
    EXPECT_EQ(text(s.prepare("fetch", "site", "folder", "web")), unavailable);
    EXPECT_EQ(fake->log().size(), 0u);
    EXPECT_FALSE(fs::exists(root));
    // Replaced by a link to a folder with the same file: still not the project.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), root.c_str()), 0);
    EXPECT_EQ(text(s.push()), unavailable);
    EXPECT_EQ(fake->log().size(), 0u);
    restore();

    // Renamed while a fetch waits on its first GET: the body is not written anywhere.
    fake->put_object("moves", "web/a.html", "remote a");
    fake->put_object("moves", "web/b.html", "remote b");
    auto review = s.prepare("fetch", "site", "folder", "web").value();
    hold_next(
        "GET",
        Json{{"status", 200}, {"body", "remote a"}, {"headers", {{"ETag", review["files"][0]["remote"]}}}},
        [&] { ::rename(root.c_str(), moved.c_str()); });
    EXPECT_EQ(text(s.execute(review["id"])), unavailable);
    watcher.join();
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(moved / "site"));
    restore();

    // Replaced by a link while a push waits on its first PUT: nothing more is read or sent.
    s.project.files.write("site/a.html", "a");
    s.project.files.write("site/b.html", "b");
    review = s.prepare("push", "site", "folder", "pushed").value();
    fake->clear_log();
    hold_next("PUT", Json{{"status", 200}, {"headers", {{"ETag", "\"e\""}}}}, [&] {
        ::rename(root.c_str(), moved.c_str());
        ::symlink(elsewhere.path().c_str(), root.c_str());
    });
    EXPECT_EQ(text(s.execute(review["id"])), unavailable);
    watcher.join();
    EXPECT_EQ(fake->log().size(), 1u);
    EXPECT_EQ(elsewhere.names(), (std::vector<std::string>{"a.html", "site"}));
    EXPECT_EQ(elsewhere.read("site/a.html"), "theirs");
    restore();
    EXPECT_EQ(text(s.act(Json{{"kind", "links"}, {"root", s.root()}})).find("pushed"), std::string::npos);
}

} // namespace
