// The adapter registry, the search for agent programs, and the model-id test.
#include <gtest/gtest.h>

#include "agents/chat_adapters.h"
#include "agents/chat_cli.h"
#include "agents/codex_models.h"
#include "chat/backend.h"
#include "context/build_info_testing.h"
#include "support/fake_agent.h"
#include "support/json.h"
#include "support/scoped_env.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using build_info::testing::ScopedDisable;
using chat::adapters::capabilities;
using chat::adapters::supports_images;

TEST(AgentRegistry, BuiltInTextAndRows) {
    const auto &text = chat::adapters::REGISTRY_TEXT;
    // The exact size is pinned, so an edit that changes the length of the registry text has to
    // change this number too.
    EXPECT_EQ(text.size(), 1024u);
    EXPECT_EQ(text.back(), '\n');
    auto parsed = support::parse_json(text);
    ASSERT_TRUE(parsed);
    std::vector<std::string> order;
    for (auto it = parsed->begin(); it != parsed->end(); ++it)
        order.push_back(it.key());
    // This compares the order in the text itself, so parse_json must keep it. A parser that sorts
    // its keys would put "claude" first and "openai" last.
    EXPECT_EQ(order,
              (std::vector<std::string>{"openai", "claude", "claudeCode", "codex", "gemini", "cursor"}));
    // The wire id stays "gemini" while the names, the flags and the sign-in command are those of
    // Antigravity.
    EXPECT_EQ(
        support::dump((*parsed)["gemini"]),
        R"({"name":"Antigravity CLI","connectionName":"Antigravity CLI","transport":"cli","images":true,)"
        R"("imageFlag":"integrations.chat.antigravityImages","modelFlag":"integrations.chat.antigravityModelPicker","signIn":"agy"})");

    using Opt = std::optional<std::string>;
    // An empty flag means the service has no switch of its own for that feature. For example,
    // codex accepts images but has no image flag.
    struct Row {
        const char *id;
        Opt imageFlag, modelFlag;
    };
    const Row rows[] = {
        {"openai", {}, {}},
        {"claude", {}, {}},
        {"claudeCode", "integrations.chat.claudeCodeImages", "integrations.chat.claudeCodeModelPicker"},
        {"codex", {}, "integrations.chat.codexModelPicker"},
        {"gemini", "integrations.chat.antigravityImages", "integrations.chat.antigravityModelPicker"},
        {"cursor", "integrations.chat.cursorImages", "integrations.chat.cursorModelPicker"},
    };
    for (const auto &row : rows) {
        // The result is a pointer that is null for an unknown id, so the ASSERT has to stop the
        // test before the fields are read.
        const auto *caps = capabilities(row.id);
        ASSERT_TRUE(caps) << row.id;
        EXPECT_TRUE(caps->images) << row.id;
        EXPECT_EQ(caps->imageFlag, row.imageFlag) << row.id;
        EXPECT_EQ(caps->modelFlag, row.modelFlag) << row.id;
    }
    // Keyed by the wire id only.
    EXPECT_FALSE(capabilities("antigravity"));
    // Ids are compared with their case: "codex" is known and "Codex" is not.
    EXPECT_FALSE(capabilities("Codex"));
}

TEST(AgentRegistry, ImageSupportPerService) {
    for (const char *id : {"openai", "claude", "claudeCode", "codex", "gemini", "cursor"})
        EXPECT_TRUE(supports_images(id)) << id;
    EXPECT_FALSE(supports_images("antigravity"));

    struct Case {
        const char *key;
        const char *id;
        bool still_others; // the other services keep their images
    };
    // The first two keys switch off chat as a whole, so the other services lose their images as
    // well. The remaining keys reach one service each, either through the service's own switch or
    // through its image switch.
    const Case cases[] = {
        {"integrations.enabled", "openai", false},
        {"integrations.chat.enabled", "claude", false},
        {"integrations.chat.gemini", "gemini", true},
        {"integrations.chat.antigravityImages", "gemini", true},
        {"integrations.chat.claudeCodeImages", "claudeCode", true},
        {"integrations.chat.cursorImages", "cursor", true},
        {"integrations.chat.codex", "codex", true},
    };
    for (const auto &c : cases) {
        // Lives for one pass of the loop, so the switches are tested one by one and do not add up.
        ScopedDisable off(c.key);
        EXPECT_FALSE(supports_images(c.id)) << c.key;
        // The bystander is openai, except in the case that is about openai itself, where claude
        // takes its place.
        EXPECT_EQ(supports_images(std::string(c.id) == "openai" ? "claude" : "openai"), c.still_others)
            << c.key;
    }
    // Codex has no image key of its own: a foreign image key does not touch it.
    ScopedDisable cursor_images("integrations.chat.cursorImages");
    EXPECT_TRUE(supports_images("codex"));
}

// A scratch machine for the program search: PATH, HOME and the two fixed folders point into a
// test folder.
class ProgramSearch : public ::testing::Test {
protected:
    // The two folders are named but not created. The search has to treat a missing folder as one
    // without a match.
    void SetUp() override {
        chat::cli::testing::set_fixed_folders(std::vector<fs::path>{dir / "homebrew", dir / "usr-local"});
    }
    // The override is shared by the whole process, so it must be lifted or later tests would
    // search folders that no longer exist.
    void TearDown() override { chat::cli::testing::set_fixed_folders(std::nullopt); }
    // Creates the program in a subfolder of the scratch machine and returns its path. The body
    // just exits, since these tests compare paths and need no output.
    fs::path fake(std::string_view folder, std::string_view name) {
        return testing_support::write_fake_agent(dir / folder, name, "exit 0");
    }
    // Gives the path or the error code as one string, so a test can state either outcome in the
    // same way.
    std::string found(std::string_view service) {
        auto program = chat::cli::executable(service);
        return program ? program->string() : program.error();
    }
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").c_str()};
};

// Programs are added from the lowest priority to the highest, and each new one must beat those
// already there: homebrew, ~/.local/bin, then "cursor-agent" in b, "agent" in b and "cursor-agent"
// in a.
TEST_F(ProgramSearch, FolderAndNameOrder) {
    // PATH mixes a relative entry, an empty one (between the two colons) and two absolute folders.
    // With no program written yet, the search must end in an error.
    ScopedEnv path("PATH", ("relative:" + (dir / "a").string() + "::" + (dir / "b").string()).c_str());
    EXPECT_EQ(found("cursor"), "chat_cli_missing");
    EXPECT_EQ(found("claudeCode"), "chat_cli_missing");

    // The fixed folders come last, ~/.local/bin before them.
    auto brew = fake("homebrew", "cursor-agent");
    EXPECT_EQ(found("cursor"), brew.string());
    auto local = fake("home/.local/bin", "agent");
    EXPECT_EQ(found("cursor"), local.string());
    // PATH before the home folders; within a folder "agent" before "cursor-agent".
    auto b_second = fake("b", "cursor-agent");
    EXPECT_EQ(found("cursor"), b_second.string());
    auto b_first = fake("b", "agent");
    EXPECT_EQ(found("cursor"), b_first.string());
    // An earlier folder wins, even with the later name.
    auto a = fake("a", "cursor-agent");
    EXPECT_EQ(found("cursor"), a.string());
    EXPECT_EQ(chat::cursor_binary().value(), a);

    // A relative entry is never searched; a folder named like the program is no match.
    fake("relative", "claude");
    fs::create_directories(dir / "a" / "claude");
    EXPECT_EQ(found("claudeCode"), "chat_cli_missing");
    auto claude = fake("b", "claude");
    EXPECT_EQ(found("claudeCode"), claude.string());
    auto agy = fake("usr-local", "agy");
    EXPECT_EQ(found("gemini"), agy.string());

    // A symbolic link to a program counts; one to nothing does not.
    fs::create_symlink(dir / "nowhere", dir / "a" / "agy");
    // The dangling link sits in a, which comes long before usr-local, so the search has to go on
    // past it and not stop with an error.
    EXPECT_EQ(found("gemini"), agy.string());
    // The path returned is that of the link, not its target, and being on PATH it now wins over
    // the program in the fixed folder.
    fs::create_symlink(agy, dir / "b" / "agy");
    EXPECT_EQ(found("gemini"), (dir / "b" / "agy").string());
}

TEST_F(ProgramSearch, WithoutPathOrHome) {
    ScopedEnv path("PATH", nullptr);
    fake("home/.bun/bin", "claude");
    EXPECT_EQ(found("claudeCode"), (dir / "home/.bun/bin/claude").string());
    // Hides the fixture's HOME until the test ends. The program in ~/.bun/bin still exists but can
    // no longer be found, while the fixed folders go on working.
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(found("claudeCode"), "chat_cli_missing");
    auto brew = fake("homebrew", "claude");
    EXPECT_EQ(found("claudeCode"), brew.string());
    // cursor_binary has an error code of its own where the general search says "chat_cli_missing".
    EXPECT_EQ(chat::cursor_binary().error(), "chat_cursor_missing");
}

// Programs under all these names exist first, so a "chat_disabled" below cannot be the result of a
// failed search.
TEST_F(ProgramSearch, ServicesThatMayNotRunAreRefusedFirst) {
    ScopedEnv path("PATH", (dir / "a").c_str());
    for (const char *name : {"codex", "openai", "claude", "claudeCode", "agy", "agent"})
        fake("a", name);
    for (const char *service : {"codex", "openai", "claude", "antigravity"})
        EXPECT_EQ(found(service), "chat_disabled") << service;
    {
        // The switch carries the name "antigravity", yet the service it stops is known by the id
        // "gemini"; claudeCode next to it is still found.
        ScopedDisable off("integrations.chat.antigravity");
        EXPECT_EQ(found("gemini"), "chat_disabled");
        EXPECT_EQ(found("claudeCode"), (dir / "a/claude").string());
    }
    // Either of the two wide switches or the service's own is enough. The general search tells the
    // caller about it, whereas cursor_binary reports the program as missing.
    for (const char *key :
         {"integrations.enabled", "integrations.chat.enabled", "integrations.chat.cursor"}) {
        ScopedDisable off(key);
        EXPECT_EQ(found("cursor"), "chat_disabled") << key;
        EXPECT_EQ(chat::cursor_binary().error(), "chat_cursor_missing") << key;
    }
}

// Backend answers "chat_cli_missing" for openai and claude, where chat::cli::executable says
// "chat_disabled". The openai answer stays the same once programs exist.
TEST_F(ProgramSearch, BackendExecutables) {
    using chat::Service;
    using chat::adapters::Backend;
    ScopedEnv path("PATH", (dir / "a").c_str());
    auto error = [](Service::Kind kind) {
        auto program = Backend::of({kind}).executable();
        return program ? program->string() : program.error();
    };
    EXPECT_EQ(error(Service::openai), "chat_cli_missing");
    EXPECT_EQ(error(Service::claude), "chat_cli_missing");
    EXPECT_EQ(error(Service::claudeCode), "chat_cli_missing");
    auto claude = fake("a", "claude");
    auto agy = fake("a", "agy");
    auto agent = fake("a", "agent");
    EXPECT_EQ(error(Service::claudeCode), claude.string());
    EXPECT_EQ(error(Service::gemini), agy.string());
    EXPECT_EQ(error(Service::cursor), agent.string());
    EXPECT_EQ(error(Service::openai), "chat_cli_missing");
}

TEST(AgentModelIds, TheOneTestForEveryId) {
    // One letter and 199 more make 200 bytes, the longest id accepted; one more byte is too many.
    const std::string at_limit = "m" + std::string(199, 'x');
    struct Case {
        std::string id;
        bool everywhere;        // valid for every service
        bool claude_and_cursor; // valid for claudeCode and cursor
    };
    // An id starts with a letter or digit, and may end in one bracketed list whose comma-separated
    // parts are a name or name=value. An empty part, name or value spoils the id. The brackets
    // count towards the limit: "m1[", 196 letters and "]" make exactly 200 bytes, whereas the
    // full-length id with "[x]" has 203.
    const Case cases[] = {
        {"m1", true, true},
        {"m1.2-x/y:z_w", true, true},
        {"9b", true, true},
        {at_limit, true, true},
        {at_limit + "x", false, false},
        {"m1[fast]", false, true},
        {"m1[effort=high,fast]", false, true},
        {at_limit + "[x]", false, false}, // the whole id is longer than 200 bytes
        {"m1[" + std::string(196, 'v') + "]", false, true},
        {"m1[]", false, false},
        {"m1[a,,b]", false, false},
        {"m1[=x]", false, false},
        {"m1[a=]", false, false},
        {"[x]", false, false},
        {"-m1", false, false},
        {"m1[a=b=c]", false, false},
        {"m1[a,]", false, false},
        {"m1[-a]", false, false},
        {"m1[a]b]", false, false},
        {"m 1", false, false},
        {"", false, false},
        {"é", false, false},
    };
    for (const auto &c : cases) {
        // These services take plain ids only; the bracketed options are left to the second group.
        for (const char *service : {"openai", "codex", "gemini"})
            EXPECT_EQ(codex_models::valid_agent_id(service, c.id), c.everywhere) << service << " " << c.id;
        for (const char *service : {"claudeCode", "cursor"})
            EXPECT_EQ(codex_models::valid_agent_id(service, c.id), c.claude_and_cursor)
                << service << " " << c.id;
    }
}

TEST(AgentModelIds, RequestedModels) {
    auto check = [](const char *service, std::optional<std::string> model) -> std::string {
        auto checked = codex_models::validate_request(service, model);
        if (!checked)
            return checked.error();
        return checked->value_or("<none>");
    };
    // No model is no model, whatever the service.
    EXPECT_EQ(check("openai", std::nullopt), "<none>");
    EXPECT_EQ(check("nobody", std::nullopt), "<none>");
    // A service without a model picker refuses each model as invalid. Listing its models through
    // models_for ends in "codex_model_disabled" instead.
    EXPECT_EQ(check("openai", "m1"), "codex_model_invalid");
    EXPECT_EQ(check("claude", "m1"), "codex_model_invalid");
    EXPECT_EQ(check("nobody", "m1"), "codex_model_invalid");
    EXPECT_EQ(check("codex", "gpt-5"), "gpt-5");
    EXPECT_EQ(check("codex", "m1[fast]"), "codex_model_invalid");
    EXPECT_EQ(check("claudeCode", "m1[fast]"), "m1[fast]");
    EXPECT_EQ(check("gemini", "m1[fast]"), "codex_model_invalid");
    EXPECT_EQ(check("cursor", "m1[effort=high,fast]"), "m1[effort=high,fast]");
    {
        ScopedDisable off("integrations.chat.cursorModelPicker");
        EXPECT_EQ(check("cursor", "m1"), "codex_model_disabled");
        // The picker is checked before the id.
        EXPECT_EQ(check("cursor", "-bad"), "codex_model_disabled");
        // A switched-off picker stops only requests that name a model; a turn without one still
        // passes.
        EXPECT_EQ(check("cursor", std::nullopt), "<none>");
    }
    // With the picker on, the same bad id gets as far as the id check and gives the other error.
    EXPECT_EQ(check("claudeCode", "-bad"), "codex_model_invalid");
}

} // namespace
