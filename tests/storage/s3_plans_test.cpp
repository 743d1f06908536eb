// Transfer plans on a manual clock: lifetime, one per window, four in all, ownership, deletes.
#include "project/project.h"
#include "s3_storage_fixture.h"

namespace {

using s3_storage::Copy;
using s3_storage::Kind;
using s3_storage::Link;
using s3_test::Storage;
using s3_test::text;
using support::Json;
using namespace std::chrono_literals;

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
    };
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

} // namespace
