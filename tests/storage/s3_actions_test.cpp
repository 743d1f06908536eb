// Reading the `action` argument: its shapes and the exact refusals.
#include <gtest/gtest.h>

#include "storage/s3_storage.h"

namespace {

using support::Json;

// Flattens the outcome to one string, so a success and a refusal can be compared the same way. A
// success prints the index of the alternative held by the variant, so reordering the alternatives
// would change the numbers expected below; they follow the order of the names in `twelve`, where
// `accounts` is 0 and `cancel` is 10.
std::string read(const std::string &text) {
    auto action = s3_storage::read_action(Json::parse(text));
    return action ? "ok " + std::to_string(action->index()) : action.error();
}

TEST(S3Actions, WellFormedActionsRead) {
    EXPECT_EQ(read(R"({"kind":"accounts"})"), "ok 0");
    // An empty prefix is a valid value; leaving the member out is refused in the next test.
    EXPECT_EQ(read(R"({"kind":"objects","connection":"c","bucket":"b","prefix":""})"), "ok 4");
    // "objects" alone reads as if members it does not list were absent, whatever they hold.
    auto extra = s3_storage::read_action(Json::parse(
        R"({"kind":"objects","connection":"c","bucket":"b","prefix":"p/","extra":[1,{"x":null}]})"));
    // The undeclared `extra` member neither fails the read nor disturbs the prefix, whereas
    // `buckets` and `execute` refuse members they do not know.
    EXPECT_EQ(std::get<s3_storage::action::Objects>(extra.value()).prefix, "p/");
    EXPECT_EQ(read(R"({"kind":"buckets","connection":"c","cursor":null})"), "ok 3");
    // The empty path passes because reading checks shapes and not meaning; the same goes for the
    // empty plan id below.
    EXPECT_EQ(read(R"({"kind":"inspect","root":"/p","path":"","item":"folder"})"), "ok 6");
    EXPECT_EQ(read(R"({"kind":"cancel","plan":""})"), "ok 10");

    // The tag comes after `root`, and the request has a `kind` of its own, so the outer tag has to
    // be found by name, not by position, and kept apart from the inner one.
    auto prepare = s3_storage::read_action(Json::parse(
        R"({"root":"/p","kind":"prepare","request":{"operation":"delete","path":"a","kind":"folder","connection":"c","bucket":"b","key":"k"}})"));
    auto &p = std::get<s3_storage::action::Prepare>(prepare.value());
    EXPECT_EQ(p.request.operation, s3_storage::Operation::delete_);
    EXPECT_EQ(p.request.kind, s3_storage::Kind::folder);
    auto objects = s3_storage::read_action(
        Json::parse(R"({"kind":"objects","connection":"c","bucket":"b","prefix":"","cursor":null})"));
    // An explicit null cursor ends up as an empty optional, just like a cursor that was left out.
    EXPECT_FALSE(std::get<s3_storage::action::Objects>(objects.value()).cursor);

    // The credentials leave out a session token, so that member is optional.
    auto connect = s3_storage::read_action(Json::parse(
        R"({"kind":"connect","credentials":{"accessKey":"AK","secretKey":"sk"},"config":{"id":"x","name":"n","provider":"aws","endpoint":"","region":"us-east-1","pathStyle":false,"bucket":"","urlKind":"uri"}})"));
    EXPECT_EQ(std::get<s3_storage::action::Connect>(connect.value()).credentials.secretKey, "sk");
}

TEST(S3Actions, MalformedActionsGetTheReadersMessages) {
    const std::string twelve = "one of `accounts`, `connect`, `disconnect`, `buckets`, `objects`, `links`, "
                               "`inspect`, `url`, `prepare`, `execute`, `cancel`, `unlink`";
    const std::string transfer = "one of `operation`, `path`, `kind`, `connection`, `bucket`, `key`";
    // A fragment without its closing brace and without `key`. Closing it at once gives the missing
    // `key` case; adding `key` and `size` first gives the unknown `size` case.
    const std::string request =
        R"("operation":"push","path":"a","kind":"file","connection":"c","bucket":"b")";
    // Several rows hold two faults and pin which one is reported. With `nope` and a numeric root,
    // the unknown kind comes first. With root 1 and path true, the path is named although root is
    // wrong as well. With path 7 and no root, the wrong type is reported before the missing
    // member. In `connect`, the empty config is refused before the empty credentials. An unknown
    // operation is likewise refused before the absent members of the request.
    for (auto [text, message] : std::vector<std::pair<std::string, std::string>>{
             {R"("links")", R"(invalid type: string "links", expected internally tagged enum Action)"},
             {R"(null)", "invalid type: null, expected internally tagged enum Action"},
             {R"({"root":1,"path":2})", "missing field `kind`"},
             {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
             {R"({"kind":"Links"})", "unknown variant `Links`, expected " + twelve},
             {R"({"kind":"nope","root":5})", "unknown variant `nope`, expected " + twelve},
             {R"({"kind":"links","root":"/p","path":"a"})", "unknown field `path`, expected `root`"},
             {R"({"kind":"objects","connection":"c","bucket":"b"})", "missing field `prefix`"},
             {R"({"kind":"accounts","anything":[1,{"x":null}],"root":5})",
              "unknown field `anything`, there are no fields"},
             {R"({"kind":"buckets","connection":"c","bucket":"b"})",
              "unknown field `bucket`, expected `connection` or `cursor`"},
             {R"({"kind":"buckets","connection":"c","cursor":4})",
              "invalid type: integer `4`, expected a string"},
             {R"({"kind":"unlink","path":7})", "invalid type: integer `7`, expected a string"},
             {R"({"kind":"unlink","root":1,"path":true})", "invalid type: boolean `true`, expected a string"},
             {R"({"kind":"unlink","root":"/p","path":"a"})", "missing field `item`"},
             {R"({"kind":"inspect","root":"/p","path":"a","item":"dir"})",
              "unknown variant `dir`, expected `file` or `folder`"},
             {R"({"kind":"url","root":"/p","path":"a","item":1.5})",
              "invalid type: floating point `1.5`, expected string or map"},
             {R"({"kind":"execute","plan":"p","x":1})", "unknown field `x`, expected `plan`"},
             {R"({"kind":"disconnect"})", "missing field `connection`"},
             {R"({"kind":"prepare","root":"/p","request":"x"})",
              R"(invalid type: string "x", expected struct Transfer)"},
             {R"({"kind":"prepare","root":"/p","request":{)" + request + "}}", "missing field `key`"},
             {R"({"kind":"prepare","root":"/p","request":{)" + request + R"(,"key":"k","size":1}})",
              "unknown field `size`, expected " + transfer},
             {R"({"kind":"prepare","root":"/p","request":{"operation":"copy"}})",
              "unknown variant `copy`, expected one of `push`, `fetch`, `delete`"},
             {R"({"kind":"connect","config":{},"credentials":{}})", "missing field `id`"},
         })
        EXPECT_EQ(read(text), message) << text;
}

} // namespace
