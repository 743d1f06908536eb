/*
 * Drives commands through a headless app and checks the whole path from a window's call to its
 * reply: the access check on label and name, the reading of state and arguments, the arm that
 * runs, and the error text or JSON that comes back. Most refusal tests install stub arms that
 * write into a shared recorder, so an empty recorder shows that a refused call never reached its
 * operation. Other tests build small tables of their own to check threading, answer order and
 * failures while writing a reply. Arms are installed before the first invoke, and each reply is
 * awaited with a time limit so that a lost one fails instead of hanging.
 */
#include "ipc/command_handler.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "context/build_info.h"
#include "platform/shell_headless.h"
#include "project/project.h"

namespace command_handler_test {

namespace {

using ipc::Call;
using ipc::Json;
using namespace std::chrono_literals;

const std::string PROJECT = "project-window-0f8fad5b-d9cb-469f-a165-70867728950e";
// The order matters twice: the arm uses the index that choice() returns to look up the name here,
// and the refusal text for an unknown action lists the names in this order.
constexpr std::string_view ACTIONS[] = {"project", "window", "untitled_window", "empty_window", "quit"};

// Stand-ins for state objects whose subsystems are not part of this test.
struct Terminals {};

// Operations that only record how they were called.
struct Recorder {
    // Arms may run off the main thread, as terminal_open checks, so appending and counting take
    // this lock.
    std::mutex mutex;
    // Tests read this directly, without the lock, once the reply has arrived; an arm records
    // before it returns, so the entry is already there.
    std::vector<Json> calls;
    void record(Json call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Arms written as the owning groups write theirs: context first, then the arguments in parameter
// order, the operation last.
ipc::Arms stub_arms(Recorder& ops) {
    // The arms capture ops by reference, so the recorder must still exist whenever one runs. In
    // each arm a failed LX_TRY returns its error at once; recording comes after the reads, so a
    // refused call leaves no entry.
    ipc::Arms arms;
    arms.add("save_source", [&ops](Call& call) -> Result<Json> {
        // The state is found by its type. The string only names the field in the error, which is
        // why finish_workspace_action can ask for the same Workspace under another name.
        auto* workspace = LX_TRY(call.state<project::Workspace>("state"));
        (void)workspace;
        const auto& a = call.args();
        auto path = LX_TRY(a.get<std::string>("path"));
        auto content = LX_TRY(a.get<std::string>("content"));
        auto revision = LX_TRY(a.get<std::string>("revision"));
        // For an optional argument a missing key and null both give an empty value, but a value of
        // the wrong type still fails.
        auto root = LX_TRY(a.get<std::optional<std::string>>("root"));
        auto plain_text = LX_TRY(a.get<std::optional<bool>>("plainText"));
        ops.record({{"op", "save_source"}, {"window", call.window()}, {"path", path}, {"root", root ? Json(*root) : Json()},
                    {"plainText", plain_text ? Json(*plain_text) : Json()}});
        // The fixed "r2" differs from the "r1" that the tests send, so a reply that merely echoed
        // the request would be noticed.
        return Json{{"content", content}, {"revision", "r2"}};
    });
    arms.add("terminal_ack", [&ops](Call& call) -> Result<Json> {
        // The result is dropped on purpose: the call is there to fail when Terminals is not
        // managed, before any argument is read.
        LX_TRY(call.state<Terminals>("state"));
        auto id = LX_TRY(call.args().get<std::string>("id"));
        auto bytes = LX_TRY(call.args().get<std::uint64_t>("bytes"));
        ops.record({{"op", "terminal_ack"}, {"id", id}, {"bytes", bytes}});
        return Json(nullptr);
    });
    arms.add("finish_workspace_action", [&ops](Call& call) -> Result<Json> {
        LX_TRY(call.state<project::Workspace>("workspace"));
        // Gives a position, not a string: "quit" yields 4, and ACTIONS[4] is what gets recorded.
        auto action = LX_TRY(call.args().choice("action", ACTIONS));
        ops.record({{"op", "finish_workspace_action"}, {"action", ACTIONS[action]}});
        return Json(nullptr);
    });
    arms.add("terminal_open", [&ops](Call& call) -> Result<Json> {
        EXPECT_FALSE(call.app().is_main_thread());
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto output = LX_TRY(call.channel("onOutput"));
        ops.record({{"op", "terminal_open"}, {"root", root}});
        // Sent before the arm returns, so a test that has the reply can expect the message among
        // the channel messages.
        LX_TRY_VOID(output.send("hello"));
        return Json{{"id", "t1"}, {"shell", "/bin/sh"}};
    });
    return arms;
}

class CommandHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without these two objects the stub arms that ask for state would answer with the "state
        // not managed" error instead of reaching their arguments.
        app.manage(std::make_shared<project::Workspace>());
        app.manage(std::make_shared<Terminals>());
        ipc::install(app, stub_arms(ops));
    }
    Result<Json> invoke(std::string label, std::string command, Json args) {
        // Two results are nested here: the outer one fails when no reply comes within five
        // seconds, the inner one is the command's own answer. Both are flattened into one, with
        // "no reply: " marking the outer failure.
        auto reply = app.invoke(std::move(label), std::move(command), std::move(args)).wait_for(5s);
        if (!reply)
            return fail("no reply: " + reply.error());
        return *reply;
    }
    // For example, prefix("path", "save_source") gives "invalid args `path` for command
    // `save_source`: ".
    std::string prefix(std::string_view key, std::string_view command) {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    }

    // Declared before app so that it is destroyed after it, because the installed arms refer to
    // it.
    Recorder ops;
    shell::HeadlessApp app;
};

TEST_F(CommandHandlerTest, SaveSourceWithoutPathOrContentNamesPathAndCallsNothing) {
    EXPECT_EQ(invoke("main", "save_source", Json::object()).error(),
              prefix("path", "save_source") + "command save_source missing required key path");
    // A valid revision changes nothing, since path is read first and already fails.
    EXPECT_EQ(invoke("main", "save_source", Json{{"revision", "r1"}}).error(),
              prefix("path", "save_source") + "command save_source missing required key path");
    EXPECT_EQ(ops.size(), 0u);
    // The unknown key "extra" is ignored, not refused.
    auto saved = invoke(PROJECT, "save_source", Json{{"path", "a.html"}, {"content", "x"}, {"revision", "r1"}, {"extra", 1}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->dump(), R"({"content":"x","revision":"r2"})");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops.calls[0]["window"], PROJECT);
    EXPECT_TRUE(ops.calls[0]["plainText"].is_null());
}

TEST_F(CommandHandlerTest, ArgumentsAreReadInParameterOrder) {
    Json args{{"path", "a.html"}, {"content", "x"}, {"revision", "r1"}, {"root", "/p"}, {"plainText", "yes"}};
    // plainText fails after root was read and accepted...
    EXPECT_EQ(invoke("main", "save_source", args).error(),
              prefix("plainText", "save_source") + "invalid type: string \"yes\", expected a boolean");
    // ...and a bad root fails first, naming root.
    args["root"] = 5;
    EXPECT_EQ(invoke("main", "save_source", args).error(),
              prefix("root", "save_source") + "invalid type: integer `5`, expected a string");
    EXPECT_EQ(ops.size(), 0u);
    // null is the same as missing.
    args["root"] = nullptr;
    args["plainText"] = nullptr;
    ASSERT_TRUE(invoke("main", "save_source", args));
    // The two refused calls recorded nothing, so the accepted one is entry 0.
    EXPECT_TRUE(ops.calls.at(0)["plainText"].is_null());
    EXPECT_TRUE(ops.calls.at(0)["root"].is_null());
}

TEST_F(CommandHandlerTest, UnsignedArgumentsRefuseNegativesAndFractions) {
    EXPECT_EQ(invoke(PROJECT, "terminal_ack", Json{{"id", "t"}, {"bytes", -1}}).error(),
              prefix("bytes", "terminal_ack") + "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(invoke(PROJECT, "terminal_ack", Json{{"id", "t"}, {"bytes", 1.5}}).error(),
              prefix("bytes", "terminal_ack") + "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(ops.size(), 0u);
    // The largest 64-bit unsigned value, 2^64 - 1, must pass without being taken for a negative or
    // a fraction.
    EXPECT_TRUE(invoke(PROJECT, "terminal_ack", Json{{"id", "t"}, {"bytes", 18446744073709551615ull}}));
}

TEST_F(CommandHandlerTest, WorkspaceActionsAreExactNames) {
    EXPECT_EQ(invoke("main", "finish_workspace_action", Json{{"action", "Quit"}}).error(),
              prefix("action", "finish_workspace_action") +
                  "unknown variant `Quit`, expected one of `project`, `window`, `untitled_window`, `empty_window`, `quit`");
    EXPECT_TRUE(invoke("main", "finish_workspace_action", Json{{"action", "quit"}}));
    EXPECT_EQ(ops.size(), 1u);
}

TEST_F(CommandHandlerTest, ChannelArguments) {
    // A string of the wrong shape gets the bare channel error, while a value that is not a string
    // gets the usual prefix naming the argument.
    EXPECT_EQ(invoke("main", "terminal_open", Json{{"root", "/p"}, {"onOutput", "x"}}).error(),
              "invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format");
    EXPECT_EQ(invoke("main", "terminal_open", Json{{"root", "/p"}, {"onOutput", 3}}).error(),
              prefix("onOutput", "terminal_open") + "invalid type: integer `3`, expected a string");
    EXPECT_EQ(ops.size(), 0u);
    shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app.create_window(main));
    auto started = invoke("main", "terminal_open", Json{{"root", "/p"}, {"onOutput", "__CHANNEL__:7"}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->dump(), R"({"id":"t1","shell":"/bin/sh"})");
    auto messages = app.channel_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].label, "main");
    // The number after "__CHANNEL__:" becomes the id, and the label is that of the invoking
    // window.
    EXPECT_EQ(messages[0].id, 7u);
    EXPECT_EQ(messages[0].message, "hello");
}

TEST_F(CommandHandlerTest, NamesMatchExactly) {
    // Not in the tables at all: refused before the handler.
    for (auto name : {"Save_source", "save_source ", "save_sourcex", "test_dock_menu"})
        EXPECT_EQ(invoke("main", name, Json::object()).error(), "Command " + std::string(name) + " not allowed by ACL");
    // Granted but without an arm in this table.
    EXPECT_EQ(invoke("main", "git_branch", Json::object()).error(), "Command git_branch not found");
    // Granted elsewhere only.
    EXPECT_EQ(invoke("detached-tab-1", "save_source", Json::object()).error(), "Command save_source not allowed by ACL");
    EXPECT_EQ(ops.size(), 0u);
}

TEST(CommandHandler, TasksMayAnswerInReverseOrder) {
    shell::HeadlessApp app;
    std::promise<void> release;
    // A plain future can only be moved; the shared one can be copied into the arm's capture.
    auto released = release.get_future().share();
    ipc::Arms arms;
    arms.add("git_status", [released](Call&) -> Result<Json> {
        released.wait();
        return Json("first");
    });
    arms.add("git_tree_changes", [](Call&) -> Result<Json> { return Json("second"); });
    ipc::install(app, std::move(arms));
    auto first = app.invoke("main", "git_status", Json::object());
    auto second = app.invoke("main", "git_tree_changes", Json::object());
    // The second answers while the first is still running.
    EXPECT_EQ(second.wait_for(5s)->value(), "second");
    // A wait that times out does not use up the receiver: the same one delivers "first" after the
    // release.
    EXPECT_EQ(first.wait_for(10ms).error(), "timed out");
    release.set_value();
    EXPECT_EQ(first.wait_for(5s)->value(), "first");
}

TEST(CommandHandler, MainThreadCommandsAnswerInOrderOnTheLoop) {
    shell::HeadlessApp app;
    // Needs no lock: both arms append on the loop's thread, and the test reads it only after
    // joining that thread.
    std::vector<int> order;
    ipc::Arms arms;
    for (auto [name, n] : {std::pair{"project_window_root", 1}, std::pair{"request_workspace_close", 2}})
        arms.add(name, [&app, &order, n](Call&) -> Result<Json> {
            EXPECT_TRUE(app.is_main_thread());
            order.push_back(n);
            return Json(n);
        });
    ipc::install(app, std::move(arms));
    std::thread loop([&] { app.run(); });
    // Wait until the loop owns the main thread, so invocations from here are posted to it.
    while (app.is_main_thread())
        std::this_thread::sleep_for(1ms);
    std::vector<runtime::Receiver<Result<Json>>> replies;
    // Even turns call the arm that answers 1 and odd turns the one that answers 2. All ten are
    // sent before any reply is awaited, so the order depends on the queue and not on the test's
    // waiting.
    for (int i = 0; i < 10; ++i)
        replies.push_back(app.invoke("main", i % 2 ? "request_workspace_close" : "project_window_root", Json::object()));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(replies[i].wait_for(5s)->value(), i % 2 ? 2 : 1);
    // Ends run(), without which the join below would never return.
    app.exit(0);
    loop.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST(CommandHandler, StateThatIsNotManagedNamesTheKeyAndCommand) {
    shell::HeadlessApp app;
    Recorder ops;
    ipc::install(app, stub_arms(ops));
    auto reply = app.invoke("main", "terminal_ack", Json{{"id", "t"}, {"bytes", 1}}).wait_for(5s);
    EXPECT_EQ(reply->error(),
              "state not managed for field `state` on command `terminal_ack`; it must be managed before the command is called");
    EXPECT_EQ(ops.size(), 0u);
}

TEST(CommandHandler, RepliesThatAreNotJsonFailWithTheWritersError) {
    shell::HeadlessApp app;
    ipc::Arms arms;
    // The arm itself succeeds; the byte 0xff can never occur in UTF-8, so the failure arises when
    // the reply is written out.
    arms.add("project_window_root", [](Call&) -> Result<Json> { return Json{{"root", "\xff"}}; });
    // An exception thrown by an arm must become an error reply carrying its message, not escape
    // into the app.
    arms.add("request_workspace_close", [](Call&) -> Result<Json> { throw std::runtime_error("boom"); });
    ipc::install(app, std::move(arms));
    auto reply = app.invoke("main", "project_window_root", Json::object()).wait_for(5s);
    EXPECT_TRUE(reply->error().starts_with("[json.exception.type_error.316] invalid UTF-8 byte")) << reply->error();
    EXPECT_EQ(app.invoke("main", "request_workspace_close", Json::object()).wait_for(5s)->error(), "boom");
}

TEST(CommandHandler, ReplyWriting) {
    EXPECT_EQ(ipc::reply(Result<std::string>("x")).value(), "x");
    // A success without a value and an empty optional both become null, while a failure keeps its
    // error text unchanged.
    EXPECT_TRUE(ipc::reply(Status()).value().is_null());
    EXPECT_TRUE(ipc::reply(Result<std::optional<std::string>>(std::nullopt)).value().is_null());
    EXPECT_EQ(ipc::reply(Result<std::optional<std::string>>("root")).value(), "root");
    EXPECT_EQ(ipc::reply(Result<int>(fail("The file changed outside Desktop"))).error(), "The file changed outside Desktop");
    // Members keep declaration order.
    Json record;
    record["root"] = "/p";
    // Sorted keys would put "reused" before "root", so this pair tells the two orders apart.
    record["reused"] = false;
    EXPECT_EQ(ipc::written(record)->dump(), R"({"root":"/p","reused":false})");
}

TEST(CommandHandler, ArmTablesRefuseUnknownAndRepeatedNames) {
    auto noop = [](Call&) -> Result<Json> { return Json(); };
    EXPECT_FALSE(ipc::Arms().add("no_such_command", noop).status());
    EXPECT_FALSE(ipc::Arms().add("test_dock_menu", noop).status()); // declared only
    // add() can be chained because a refusal is kept in the table and reported by status(); here
    // the second add of the same name spoils it.
    EXPECT_FALSE(ipc::Arms().add("git_branch", noop).add("git_branch", noop).status());
    EXPECT_TRUE(ipc::Arms().add("git_branch", noop).add("git_stage", noop).status());
    // Every group's table is sound.
    EXPECT_TRUE(ipc::default_arms().status());
}

} // namespace

namespace {

TEST(CommandHandler, BuildFeatureSignatureAnswersTheSameSignatureEverywhere) {
    shell::HeadlessApp app;
    ipc::install(app);
    for (auto label : {"main", "detached-tab-1", "eml-window-2"}) {
        auto reply = app.invoke(label, "build_feature_signature", Json{{"ignored", true}}).wait_for(5s);
        // Checks both layers, the arrival of a reply and the command's success, before the double
        // dereference below.
        ASSERT_TRUE(reply && *reply) << label;
        EXPECT_EQ(**reply, std::string(build_info::feature_signature()));
        EXPECT_EQ((*reply)->get<std::string>().size(), 64u);
    }
    // The command is still subject to the access check: this label is refused although the three
    // above are granted.
    EXPECT_EQ(app.invoke("tools-window-3", "build_feature_signature", Json::object()).wait_for(5s)->error(),
              "Command build_feature_signature not allowed by ACL");
}

} // namespace

} // namespace command_handler_test
