#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/ai_mock.h"

namespace {

// Sets or clears one environment variable for the life of the object, then puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(AiMock, NoMockWithoutUrlOrScenario) {
    ScopedEnv url("LANTERNIX_AI_MOCK_URL", nullptr);
    ScopedEnv scenario("LANTERNIX_AI_MOCK_SCENARIO", "anything");
    auto target = ai_mock::target("openai", std::nullopt);
    ASSERT_TRUE(target.has_value());
    EXPECT_FALSE(target->has_value());
}

TEST(AiMock, RefusesWhenAMockIsAskedFor) {
    {
        ScopedEnv url("LANTERNIX_AI_MOCK_URL", nullptr);
        EXPECT_EQ(ai_mock::target("openai", "slow-reply").error(), "chat_mock_disabled");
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
