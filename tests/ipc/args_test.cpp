#include "ipc/args.h"

#include <gtest/gtest.h>

namespace {

using ipc::Args;
using ipc::Json;

constexpr std::string_view ACTIONS[] = {"project", "window", "untitled_window", "empty_window", "quit"};

std::string prefix(std::string_view key, std::string_view command) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

TEST(Args, MissingRequiredKey) {
    Args args("save_source", Json::object());
    EXPECT_EQ(args.get<std::string>("path").error(),
              "invalid args `path` for command `save_source`: command save_source missing required key path");
    // A body that is not an object has no keys.
    Args list("save_source", Json::array({"path"}));
    EXPECT_EQ(list.get<std::string>("path").error(),
              prefix("path", "save_source") + "command save_source missing required key path");
}

TEST(Args, OptionalIsNoneWhenMissingOrNull) {
    Args args("read_source", Json{{"root", nullptr}, {"extra", 5}});
    EXPECT_EQ(args.get<std::optional<std::string>>("root").value(), std::nullopt);
    EXPECT_EQ(args.get<std::optional<std::string>>("missing").value(), std::nullopt);
    EXPECT_EQ(args.get<std::optional<bool>>("plainText").value(), std::nullopt);
    EXPECT_EQ(args.optional_choice("action", ACTIONS).value(), std::nullopt);
}

TEST(Args, ValuesOfTheRightType) {
    Args args("x", Json::parse(R"({"s":"text","b":true,"u":18446744073709551615,"i":-3,"f":1.5,"n":2,
        "list":["a","b"],"map":{"k":["v"]},"any":null,"empty":[]})"));
    EXPECT_EQ(args.get<std::string>("s").value(), "text");
    EXPECT_TRUE(args.get<bool>("b").value());
    EXPECT_EQ(args.get<std::uint64_t>("u").value(), 18446744073709551615ull);
    EXPECT_EQ(args.get<std::int64_t>("i").value(), -3);
    EXPECT_EQ(args.get<double>("f").value(), 1.5);
    EXPECT_EQ(args.get<double>("n").value(), 2.0);
    EXPECT_EQ(args.get<std::vector<std::string>>("list").value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(args.get<std::vector<std::string>>("empty").value(), std::vector<std::string>{});
    EXPECT_EQ((args.get<std::map<std::string, std::vector<std::string>>>("map").value().at("k")),
              std::vector<std::string>{"v"});
    EXPECT_TRUE(args.get<Json>("any").value().is_null()); // required any-value: null is a value
    EXPECT_EQ(args.get<Json>("absent").error(),
              prefix("absent", "x") + "command x missing required key absent");
}

TEST(Args, WrongTypesAndValues) {
    struct Case {
        Json value;
        std::function<Status(const Args &)> read;
        std::string description;
    };
    auto as = [](auto tag) {
        using T = decltype(tag);
        return [](const Args &a) -> Status {
            auto r = a.get<T>("k");
            if (!r)
                return fail(r.error());
            return {};
        };
    };
    std::vector<Case> cases{
        {5, as(std::string()), "invalid type: integer `5`, expected a string"},
        {nullptr, as(std::string()), "invalid type: null, expected a string"},
        {"yes", as(bool()), "invalid type: string \"yes\", expected a boolean"},
        {-1, as(std::uint64_t()), "invalid value: integer `-1`, expected u64"},
        {1.5, as(std::uint64_t()), "invalid type: floating point `1.5`, expected u64"},
        {"20", as(std::uint64_t()), "invalid type: string \"20\", expected u64"},
        {70000, as(std::uint16_t()), "invalid value: integer `70000`, expected u16"},
        {80.5, as(std::uint16_t()), "invalid type: floating point `80.5`, expected u16"},
        {-1, as(std::uint16_t()), "invalid value: integer `-1`, expected u16"},
        {Json::array({"name", 3}), as(std::vector<std::string>()),
         "invalid type: integer `3`, expected a string"},
        {"roots", as(std::vector<std::string>()), "invalid type: string \"roots\", expected a sequence"},
        {Json{{"a", "b"}}, as(std::map<std::string, std::vector<std::string>>()),
         "invalid type: string \"b\", expected a sequence"},
        {Json::object(), as(std::optional<std::string>()), "invalid type: map, expected a string"},
        {"x", as(std::optional<bool>()), "invalid type: string \"x\", expected a boolean"},
        {true, as(double()), "invalid type: boolean `true`, expected f64"},
    };
    for (const auto &c : cases) {
        Args args("cmd", Json{{"k", c.value}});
        auto r = c.read(args);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error(), prefix("k", "cmd") + c.description);
    }
}

TEST(Args, ClosedSetsOfNames) {
    Args quit("finish_workspace_action", Json{{"action", "quit"}});
    EXPECT_EQ(quit.choice("action", ACTIONS).value(), 4u);
    for (auto text : {"Quit", "close", ""}) {
        Args args("finish_workspace_action", Json{{"action", text}});
        EXPECT_EQ(args.choice("action", ACTIONS).error(),
                  prefix("action", "finish_workspace_action") + "unknown variant `" + text +
                      "`, expected one of `project`, `window`, `untitled_window`, `empty_window`, `quit`");
    }
    Args number("finish_workspace_action", Json{{"action", 1}});
    EXPECT_EQ(number.choice("action", ACTIONS).error(),
              prefix("action", "finish_workspace_action") + "invalid type: integer `1`, expected a string");
}

TEST(Args, Channels) {
    Args good("terminal_open", Json{{"onOutput", "__CHANNEL__:4294967295"}});
    EXPECT_EQ(good.channel("onOutput").value(), 4294967295u);
    for (auto text : {"x", "__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:+1", "__CHANNEL__:4294967296",
                      "__CHANNEL__:1 ", "__channel__:1", "__CHANNEL__:0x1"}) {
        Args args("terminal_open", Json{{"onOutput", text}});
        EXPECT_EQ(args.channel("onOutput").error(),
                  "invalid channel value `" + std::string(text) +
                      "`, expected a string in the `__CHANNEL__:ID` format");
    }
    Args number("terminal_open", Json{{"onOutput", 7}});
    EXPECT_EQ(number.channel("onOutput").error(),
              prefix("onOutput", "terminal_open") + "invalid type: integer `7`, expected a string");
    Args none("terminal_open", Json::object());
    EXPECT_EQ(none.channel("onOutput").error(),
              prefix("onOutput", "terminal_open") + "command terminal_open missing required key onOutput");
}

TEST(Args, BytesPayloadFailsEveryJsonArgument) {
    auto args = Args::bytes_payload("save_source");
    std::string expected =
        prefix("root", "save_source") +
        "command save_source expected a value for key root but the IPC call used a bytes payload";
    EXPECT_EQ(args.get<std::optional<std::string>>("root").error(), expected);
    EXPECT_EQ(args.get<std::string>("root").error(), expected);
    EXPECT_EQ(args.choice("root", ACTIONS).error(), expected);
}

struct Tab {
    std::string id, label;
    bool dirty;
};
struct Snapshot {
    std::string title;
    std::vector<Tab> tabs;
    std::optional<std::string> selected;
};

Result<Snapshot> read_snapshot(const ipc::Record &r) {
    Snapshot s;
    s.title = LX_TRY(r.get<std::string>("title"));
    s.tabs = LX_TRY(r.records<Tab>("tabs", "struct Tab", [](const ipc::Record &t) -> Result<Tab> {
        auto id = LX_TRY(t.get<std::string>("id"));
        auto label = LX_TRY(t.get<std::string>("label"));
        auto dirty = LX_TRY(t.get<bool>("dirty"));
        return Tab{std::move(id), std::move(label), dirty};
    }));
    s.selected = LX_TRY(r.get<std::optional<std::string>>("selected"));
    return s;
}

TEST(Args, Records) {
    auto read = [](Json body) {
        return Args("set_dock_tabs", body).record<Snapshot>("snapshot", "struct Snapshot", read_snapshot);
    };
    auto ok = read(
        Json::parse(R"({"snapshot":{"title":"T","tabs":[{"id":"1","label":"a","dirty":false}],"x":1}})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->tabs.size(), 1u);
    EXPECT_EQ(read(Json::parse(R"({"snapshot":{"title":"T","tabs":[]}})"))->tabs.size(), 0u);
    struct Case {
        const char *body;
        std::string error;
    } cases[] = {
        {R"({})", "command set_dock_tabs missing required key snapshot"},
        {R"({"snapshot":"x"})", "invalid type: string \"x\", expected struct Snapshot"},
        {R"({"snapshot":{"title":"T"}})", "missing field `tabs`"},
        {R"({"snapshot":{"title":"T","tabs":[{"id":"1","label":"a"}]}})", "missing field `dirty`"},
        {R"({"snapshot":{"title":"T","tabs":[{"id":"1","label":"a","dirty":"no"}]}})",
         "invalid type: string \"no\", expected a boolean"},
        {R"({"snapshot":{"title":"T","tabs":[5]}})", "invalid type: integer `5`, expected struct Tab"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(Json::parse(c.body)).error(), prefix("snapshot", "set_dock_tabs") + c.error) << c.body;
}

TEST(Args, StrictAndTaggedRecords) {
    constexpr std::string_view KINDS[] = {"accounts", "buckets", "objects"};
    auto read = [&](const char *body) -> Result<std::string> {
        return Args("s3_storage", Json::parse(body))
            .record<std::string>("action", "internally tagged enum Action",
                                 [&](const ipc::Record &r) -> Result<std::string> {
                                     auto kind = LX_TRY(r.tag(KINDS));
                                     if (kind == 1)
                                         LX_TRY_VOID(r.only({"kind", "connection", "cursor"}));
                                     return std::string(KINDS[kind]);
                                 });
    };
    EXPECT_EQ(read(R"({"action":{"kind":"accounts"}})").value(), "accounts");
    EXPECT_EQ(read(R"({"action":{"kind":"objects","extra":1}})").value(), "objects");
    EXPECT_EQ(read(R"({"action":{}})").error(), prefix("action", "s3_storage") + "missing field `kind`");
    EXPECT_EQ(read(R"({"action":{"kind":"Accounts"}})").error(),
              prefix("action", "s3_storage") +
                  "unknown variant `Accounts`, expected one of `accounts`, `buckets`, `objects`");
    EXPECT_EQ(read(R"({"action":{"kind":"buckets","connection":"c","extra":1}})").error(),
              prefix("action", "s3_storage") +
                  "unknown field `extra`, expected one of `kind`, `connection`, `cursor`");
}

TEST(Args, OptionalListsOfRecords) {
    auto read = [](const char *body) {
        return Args("chat_send", Json::parse(body))
            .record<std::size_t>("assistant", "struct AssistantContext",
                                 [](const ipc::Record &r) -> Result<std::size_t> {
                                     auto images = LX_TRY(r.optional_records<std::string>(
                                         "images", "struct AssistantImage",
                                         [](const ipc::Record &i) { return i.get<std::string>("label"); }));
                                     return images ? images->size() : 0;
                                 });
    };
    EXPECT_EQ(read(R"({"assistant":{}})").value(), 0u);
    EXPECT_EQ(read(R"({"assistant":{"images":null}})").value(), 0u);
    EXPECT_EQ(read(R"({"assistant":{"images":[{"label":"a"},{"label":"b"}]}})").value(), 2u);
    EXPECT_EQ(read(R"({"assistant":{"images":[{}]}})").error(),
              prefix("assistant", "chat_send") + "missing field `label`");
}

TEST(Args, RepeatedMembersAreReadFromTheMessageText) {
    auto message = std::make_shared<const std::string>(
        R"({"cmd":"c","args":{"root":"r","root":"s","action":{"a":1,"b":[{"x":1,"x":2}]},"actions":{"y":1,"y":2}}})");
    auto body = support::parse_json(*message).value()["args"];
    Args args("c", body, message);
    EXPECT_EQ(args.repeated_member("action"), "x");
    EXPECT_EQ(args.repeated_member("root"), std::nullopt); // repeats of the argument itself are not inside it
    EXPECT_EQ(args.repeated_member("actions"), "y");
    // Arguments that came as a value have no text to look in.
    EXPECT_EQ(Args("c", body).repeated_member("actions"), std::nullopt);
}

TEST(Args, LongStringsAreShortenedInErrors) {
    Args args("cmd", Json{{"k", std::string(1000, 'a')}});
    auto error = args.get<bool>("k").error();
    EXPECT_LT(error.size(), 200u);
    EXPECT_NE(error.find("aaa...\", expected a boolean"), std::string::npos);
}

} // namespace

namespace {

// The shared reader caps nesting before it builds a value, so a deep document from a page, a script
// or a file cannot overflow the stack when the value is later copied, printed or compared.
TEST(JsonReader, CapsNestingDepth) {
    auto nested = [](std::size_t depth, std::string_view inner = "") {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += i % 2 ? "[" : "{\"k\":";
        text += inner.empty() ? "1" : inner;
        for (std::size_t i = depth; i-- > 0;)
            text += i % 2 ? "]" : "}";
        return text;
    };
    const std::string refused = "JSON nests deeper than 512 levels";
    EXPECT_TRUE(support::parse_json(nested(512)));
    EXPECT_EQ(support::parse_json(nested(513)).error(), refused);
    EXPECT_EQ(support::parse_json(nested(65'000)).error(), refused);
    EXPECT_EQ(support::parse_json(nested(65'000), {.refuse_duplicate_keys = true}).error(), refused);
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_TRUE(support::parse_json(nested(500, R"("[[[[\"{{{{[[[[[[[[[[[[[[")")));
    EXPECT_TRUE(support::parse_json("\"" + std::string(100'000, '[') + "\""));
    EXPECT_EQ(support::parse_json(R"({"a":1,"a":2})", {.refuse_duplicate_keys = true}).error(),
              "duplicate key a");
}

} // namespace
