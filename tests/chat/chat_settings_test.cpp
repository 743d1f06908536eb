#include <gtest/gtest.h>

#include <thread>

#include "context/build_info_testing.h"
#include "chat/settings.h"

namespace {

using support::Json;

constexpr std::string_view HEAD_END = "using only these settings and values: ";
constexpr std::string_view TAIL_START = ". Use null for other requests.";

TEST(ChatSettings, RegistryIsTheCompiledDocumentParsedOnce) {
    EXPECT_EQ(chat_settings::REGISTRY_TEXT.size(), 6345u);
    EXPECT_TRUE(chat_settings::REGISTRY_TEXT.ends_with("}\n"));
    const Json *seen[4];
    std::vector<std::thread> threads;
    for (auto &slot : seen)
        threads.emplace_back([&slot] { slot = &*chat_settings::REGISTRY; });
    for (auto &t : threads)
        t.join();
    for (auto *p : seen)
        EXPECT_EQ(p, &*chat_settings::REGISTRY);
    const Json &registry = *chat_settings::REGISTRY;
    EXPECT_EQ(registry.at("verbs").size(), 35u);
    EXPECT_EQ(registry.at("negatives")[3], "don\u2019t ");
    EXPECT_EQ(registry.at("settings").at("emmet").at("label"), Json::array({"Emmet", "Emmet"}));
    // Objects are sorted: the schema's members come out as "enum" before "type".
    EXPECT_EQ(support::dump(registry.at("settings").at("locale").at("schema")),
              R"({"enum":["en","es"],"type":"string"})");
}

TEST(ChatSettings, OffersTheEnabledSettingsInKeyOrder) {
    auto keys = chat_settings::enabled_keys();
    ASSERT_EQ(keys.size(), 12u);
    EXPECT_EQ(keys.front(), "appearance");
    EXPECT_EQ(keys.back(), "width");
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    auto schema = chat_settings::schema();
    ASSERT_TRUE(schema);
    EXPECT_EQ(
        support::dump(*schema),
        R"({"anyOf":[{"type":"null"},{"items":{"additionalProperties":false,"properties":{"key":{"enum":["appearance","editorFontSize","emmet","lineLengthColumn","lineWrapping","locale","saveOnFocusLoss","showGitGutter","showLineLengthGuide","singleAttributePerLine","unit","width"],"type":"string"},"value":{"anyOf":[{"type":"string"},{"type":"integer"},{"type":"boolean"}]}},"required":["key","value"],"type":"object"},"maxItems":12,"type":"array"}]})");

    const std::string guidance = chat_settings::guidance();
    auto head = guidance.find(HEAD_END) + HEAD_END.size();
    auto tail = guidance.find(TAIL_START);
    EXPECT_EQ(head, 195u);
    EXPECT_EQ(guidance.size() - tail, 846u);
    auto listed = support::parse_json(std::string_view(guidance).substr(head, tail - head));
    ASSERT_TRUE(listed);
    EXPECT_EQ(
        listed->at("editorFontSize"),
        Json::parse(
            R"({"label":["Editor font size","Tamaño de letra del editor"],"value":{"maximum":72,"minimum":8,"type":"integer"}})"));
    EXPECT_EQ(listed->size(), 12u);
}

TEST(ChatSettings, FeatureKeysHideSettings) {
    {
        build_info::testing::ScopedDisable off("editor.lineLengthGuide");
        auto keys = chat_settings::enabled_keys();
        EXPECT_EQ(keys.size(), 10u);
        for (auto gone : {"showLineLengthGuide", "lineLengthColumn"}) {
            EXPECT_EQ(std::count(keys.begin(), keys.end(), gone), 0);
            for (auto &[key, entry] : chat_settings::listing())
                EXPECT_NE(key, gone);
            EXPECT_EQ(support::dump(*chat_settings::schema()).find(gone), std::string::npos);
            EXPECT_EQ(chat_settings::guidance().find(gone), std::string::npos);
        }
        EXPECT_EQ(chat_settings::validate_changes(Json::parse(R"([{"key":"lineLengthColumn","value":80}])"))
                      .error(),
                  "chat_settings_disabled");
        EXPECT_EQ(chat_settings::validate_snapshot(Json{{"showLineLengthGuide", true}}).error(),
                  "chat_settings_disabled");
    }
    {
        build_info::testing::ScopedDisable off("integrations.chat.assistant.settings.update");
        EXPECT_FALSE(chat_settings::schema());
        EXPECT_EQ(chat_settings::guidance(), "");
        EXPECT_EQ(chat_settings::validate_changes(Json::array()).error(), "chat_settings_disabled");
        EXPECT_TRUE(chat_settings::validate_changes(nullptr));
    }
    {
        build_info::testing::ScopedDisable off("integrations.chat.assistant.settings.read");
        EXPECT_EQ(chat_settings::validate_snapshot(Json::object()).error(), "chat_settings_disabled");
    }
    // With every row's feature off nothing is listed and the schema piece disappears.
    std::vector<std::unique_ptr<build_info::testing::ScopedDisable>> all;
    for (auto key :
         {"workspace.appearance", "workspace.enabled", "editor.fontSize", "editor.lineWrapping",
          "editor.indentationSettings", "editor.lineLengthGuide", "editor.formatting.attributeLayout",
          "editor.emmet.enabled", "workspace.saveOnFocusLoss", "git.gutterSettings"})
        all.push_back(std::make_unique<build_info::testing::ScopedDisable>(key));
    EXPECT_TRUE(chat_settings::enabled_keys().empty());
    EXPECT_TRUE(chat_settings::listing().empty());
    EXPECT_FALSE(chat_settings::schema());
}

TEST(ChatSettings, ValidatesChangesAndSnapshots) {
    struct Case {
        const char *changes;
        const char *error; // nullptr: accepted
    };
    const Case cases[] = {
        {R"([{"key":"appearance","value":"dark"}])", nullptr},
        {R"([{"key":"editorFontSize","value":72},{"key":"width","value":1},{"key":"emmet","value":false}])",
         nullptr},
        {R"([{"key":"editorFontSize","value":7}])", "chat_settings_invalid"},
        {R"([{"key":"editorFontSize","value":73}])", "chat_settings_invalid"},
        {R"([{"key":"editorFontSize","value":14.0}])", "chat_settings_invalid"},
        {R"([{"key":"editorFontSize","value":-3}])", "chat_settings_invalid"},
        {R"([{"key":"width","value":0}])", "chat_settings_invalid"},
        {R"([{"key":"lineLengthColumn","value":1001}])", "chat_settings_invalid"},
        {R"([{"key":"appearance","value":"night"}])", "chat_settings_invalid"},
        {R"([{"key":"emmet","value":"true"}])", "chat_settings_invalid"},
        {R"([{"key":"fontFamily","value":"x"}])", "chat_settings_invalid"},
        {R"([{"key":"emmet","value":true,"extra":1}])", "chat_settings_invalid"},
        {R"([{"key":"emmet"}])", "chat_settings_invalid"},
        {R"([{"key":"emmet","value":true},{"key":"emmet","value":false}])", "chat_settings_invalid"},
        {R"({"key":"emmet","value":true})", "chat_settings_invalid"},
        {R"(["emmet"])", "chat_settings_invalid"},
    };
    for (const auto &c : cases) {
        auto result = chat_settings::validate_changes(Json::parse(c.changes));
        if (c.error)
            EXPECT_EQ((result ? std::string() : result.error()), c.error) << c.changes;
        else
            EXPECT_EQ(result.value_or(Json()), Json::parse(c.changes)) << c.changes;
    }
    Json thirteen = Json::array();
    for (int i = 0; i < 13; ++i)
        thirteen.push_back(Json{{"key", "width"}, {"value", 2}});
    EXPECT_EQ(chat_settings::validate_changes(thirteen).error(), "chat_settings_invalid");
    EXPECT_EQ(chat_settings::validate_changes(Json::array()).value(), Json());
    EXPECT_EQ(chat_settings::validate_changes(nullptr).value(), Json());

    EXPECT_TRUE(chat_settings::validate_snapshot(Json::object()));
    EXPECT_TRUE(
        chat_settings::validate_snapshot(Json{{"appearance", "auto"}, {"locale", "es"}, {"width", 4}}));
    EXPECT_EQ(chat_settings::validate_snapshot(Json{{"appearance", "auto"}, {"fontFamily", "x"}}).error(),
              "chat_settings_invalid");
    EXPECT_EQ(chat_settings::validate_snapshot(Json{{"width", 9}}).error(), "chat_settings_invalid");
    EXPECT_EQ(chat_settings::validate_snapshot(Json::array()).error(), "chat_settings_invalid");
}

TEST(ChatSettings, AuthorisesOnlyWhatTheUserAsked) {
    struct Case {
        const char *message;
        const char *key;
        const char *error; // nullptr: authorised
    };
    const Case cases[] = {
        {"switch to dark mode", "appearance", nullptr},
        {"  Switch to DARK mode\u3000", "appearance", nullptr},
        {"switch the app preview to dark mode", "appearance", nullptr},
        {"please use 14 for the font size", "editorFontSize", nullptr},
        {"cambia el idioma a español", "locale", nullptr},
        {"switch the email preview to dark mode", "appearance", "chat_settings_not_requested"},
        {"how do I switch to dark mode?", "appearance", "chat_settings_not_requested"},
        {"¿Cómo cambio el tema?", "appearance", "chat_settings_not_requested"},
        {"don't change the theme", "appearance", "chat_settings_not_requested"},
        {"Don\u2019t switch the theme", "appearance", "chat_settings_not_requested"},
        {"dark mode", "appearance", "chat_settings_not_requested"},
        {"switch to a lightweight theme", "lineWrapping", "chat_settings_not_requested"},
        {"however, switch the theme", "appearance", nullptr},
        {"switch to dark mode", "notASetting", "chat_settings_invalid"},
    };
    for (const auto &c : cases) {
        Json changes = Json::array({Json{{"key", c.key}, {"value", "x"}}});
        auto result = chat_settings::authorize(changes, c.message);
        if (c.error)
            EXPECT_EQ((result ? std::string() : result.error()), c.error) << c.message;
        else
            EXPECT_TRUE(result) << c.message << ": " << result.error();
    }
    EXPECT_EQ(chat_settings::authorize(Json{{"key", "appearance"}}, "switch to dark mode").error(),
              "chat_settings_invalid");
    EXPECT_EQ(chat_settings::authorize(Json::array({Json{{"key", 1}}}), "switch to dark mode").error(),
              "chat_settings_invalid");
    EXPECT_TRUE(chat_settings::authorize(nullptr, "anything"));
}

TEST(ChatSettings, MatchesTermsAsWholeWords) {
    EXPECT_EQ(chat_settings::words("Light-mode,  please!"), " Light mode please ");
    EXPECT_EQ(chat_settings::words("¿Qué tamaño² tiene?"), " Qué tamaño² tiene ");
    EXPECT_EQ(chat_settings::words(""), "  ");
    EXPECT_TRUE(chat_settings::mentions("light mode please", Json::array({"light"})));
    EXPECT_FALSE(chat_settings::mentions("lightweight", Json::array({"light"})));
    EXPECT_TRUE(chat_settings::mentions("set the vista previa", Json::array({"vista previa"})));
    // A long request stays a linear search.
    std::string long_request(200000, 'a');
    long_request += " theme";
    EXPECT_TRUE(
        chat_settings::mentions(long_request, Json::array({std::string(100000, 'a') + "b", "theme"})));
}

} // namespace
