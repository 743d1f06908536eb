/*
 * Checks when asking for an AI mock target is refused and when it simply yields none, depending on
 * the URL variable and the scenario argument.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/ai_mock.h"
#include "support/scoped_env.h"

TEST(AiMock, NoMockWithoutUrlOrScenario) {
    ScopedEnv url("LANTERNIX_AI_MOCK_URL", nullptr);
    ScopedEnv scenario("LANTERNIX_AI_MOCK_SCENARIO", "anything");
    auto target = ai_mock::target("openai", std::nullopt);
    ASSERT_TRUE(target.has_value());
    // Two layers: the outer value means no error, the empty inner one means no mock. The scenario
    // variable alone does not count as a request.
    EXPECT_FALSE(target->has_value());
}

TEST(AiMock, RefusesWhenAMockIsAskedFor) {
    {
        ScopedEnv url("LANTERNIX_AI_MOCK_URL", nullptr);
        EXPECT_EQ(ai_mock::target("openai", "slow-reply").error(), "chat_mock_disabled");
        // An empty scenario is still a request; only nullopt means none.
        EXPECT_EQ(ai_mock::target("anthropic", "").error(), "chat_mock_disabled");
    }
    for (const char *value : {"http://127.0.0.1:9/", "", "not a url"}) {
        ScopedEnv url("LANTERNIX_AI_MOCK_URL", value);
        EXPECT_EQ(ai_mock::target("openai", std::nullopt).error(), "chat_mock_disabled") << value;
    }
}

TEST(AiMock, AMockUrlThatIsNotUtf8DoesNotCountAsSet) {
    ScopedEnv url("LANTERNIX_AI_MOCK_URL", "http://127.0.0.1/\xff\xfe");
    auto target = ai_mock::target("openai", std::nullopt);
    ASSERT_TRUE(target.has_value());
    EXPECT_FALSE(target->has_value());
}
