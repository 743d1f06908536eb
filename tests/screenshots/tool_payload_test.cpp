/*
 * Feeds literal JSON replies through `cloud::tool_payload` and compares either the re-serialized
 * payload or the exact error text. One loop runs the table, and whether `payload` is set decides
 * which side of the result is checked.
 */
#include "screenshots/tool_payload.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using support::Json;

TEST(ToolPayload, Replies) {
    // The rows fix which check wins. An `error` that is an object refuses the reply even when it
    // is empty and a usable result stands next to it, while a string or null `error` is passed
    // over. `isError` counts as the boolean true, so "yes" still gives the payload, and a `code`
    // that is not a string falls back to request_rejected. An explicit null `structuredContent` is
    // a payload; an absent one is an error.
    struct Case {
        const char *reply;
        std::optional<const char *> payload; // none: the error below
        const char *error;
    } cases[] = {
        {R"({"error":{"code":1}})", std::nullopt, "Lanternix could not complete the requested operation"},
        {R"({"error":{},"result":{"structuredContent":{"a":1}}})", std::nullopt,
         "Lanternix could not complete the requested operation"},
        {R"({"error":"x","result":{"structuredContent":{"a":1}}})", R"({"a":1})", ""},
        {R"({"error":null,"result":{"structuredContent":{"a":1}}})", R"({"a":1})", ""},
        {R"({"result":{"isError":true}})", std::nullopt, "Lanternix rejected the request (request_rejected)"},
        {R"({"result":{"isError":true,"structuredContent":{"code":"quota"}}})", std::nullopt,
         "Lanternix rejected the request (quota)"},
        {R"({"result":{"isError":true,"structuredContent":{"code":5}}})", std::nullopt,
         "Lanternix rejected the request (request_rejected)"},
        {R"({"result":{"isError":"yes","structuredContent":null}})", "null", ""},
        {R"({"result":{"structuredContent":[1]}})", "[1]", ""},
        {R"({"result":{"content":[{"type":"text"}]}})", std::nullopt,
         "Lanternix did not return screenshot data"},
        {R"({})", std::nullopt, "Lanternix did not return screenshot data"},
    };
    for (const auto &c : cases) {
        auto payload = cloud::tool_payload(Json::parse(c.reply));
        if (c.payload) {
            EXPECT_EQ(support::dump(payload.value()), *c.payload) << c.reply;
        } else {
            EXPECT_EQ(payload.error(), c.error) << c.reply;
        }
    }
}

} // namespace
