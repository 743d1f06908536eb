/*
 * Pins down what chat_analysis accepts, on both sides of its limits. One table feeds requests to
 * request(), which hands a good value back unchanged or gives an error code. Another feeds
 * contexts to validate_context(), which also compares result hashes with the current source. The
 * last test turns build flags off and follows the effect through the schema, the guidance text and
 * the kinds on offer. Small helpers build a valid value and the rows vary it, so a failing row
 * names the rule that moved.
 */
#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "chat/analysis.h"
#include "chat/messages.h"
#include "project/project.h"

namespace {

using support::Json;

// Takes the members as Json rather than typed values, so a row can pass null, a wrong number type
// or an over-long string.
Json request(const char *kind, Json ids, Json offset, Json snapshot) {
    return Json{{"kind", kind},
                {"checkIds", std::move(ids)},
                {"offset", std::move(offset)},
                {"snapshot", std::move(snapshot)}};
}

TEST(ChatAnalysis, ChecksRequests) {
    // The ids check-0 to check-7 are distinct and well formed, so the row with a ninth id can fail
    // only on the count.
    Json eight = Json::array(), nine;
    for (int i = 0; i < 8; ++i)
        eight.push_back("check-" + std::to_string(i));
    nine = eight;
    nine.push_back("one-more");
    struct Case {
        const char *why;
        Json value;
        const char *error; // nullptr: passes unchanged
    };
    // A null value does not hide an extra key: the set of members is itself checked, so this
    // request is refused.
    Json with_fifth = request("checks", Json::array(), 0, nullptr);
    with_fifth["extra"] = nullptr;
    // Leaving snapshot out differs from sending it as null: the null form passes, the missing form
    // is refused.
    Json without_snapshot = request("checks", Json::array(), 0, nullptr);
    without_snapshot.erase("snapshot");
    // Several rows sit on either side of a limit, such as 100 and 101 id bytes or offsets 100000
    // and 100001. An offset of 50 passes with a snapshot and fails without one. The offset 0.0 is
    // refused because Json stores it as a float, even though it is a whole number.
    const Case cases[] = {
        {"attention", request("attention", Json::array(), 0, nullptr), nullptr},
        {"attention with ids", request("attention", Json::array({"spelling"}), 0, nullptr),
         "chat_analysis_invalid"},
        {"attention paged", request("attention", Json::array(), 1, "s"), "chat_analysis_invalid"},
        {"8 ids", request("checks", eight, 0, nullptr), nullptr},
        {"9 ids", request("checks", nine, 0, nullptr), "chat_analysis_invalid"},
        {"qr-inventory", request("checks", Json::array({"qr-inventory"}), 0, nullptr), nullptr},
        {"100-byte id", request("checks", Json::array({std::string(100, 'a')}), 0, nullptr), nullptr},
        {"101-byte id", request("checks", Json::array({std::string(101, 'a')}), 0, nullptr),
         "chat_analysis_invalid"},
        {"upper-case id", request("checks", Json::array({"Spelling"}), 0, nullptr), "chat_analysis_invalid"},
        {"underscore", request("checks", Json::array({"a_b"}), 0, nullptr), "chat_analysis_invalid"},
        {"dot", request("checks", Json::array({"a.b"}), 0, nullptr), "chat_analysis_invalid"},
        {"empty id", request("checks", Json::array({""}), 0, nullptr), "chat_analysis_invalid"},
        {"offset 50 without snapshot", request("checks", Json::array(), 50, nullptr),
         "chat_analysis_invalid"},
        {"offset 50 with snapshot", request("checks", Json::array(), 50, "page-1"), nullptr},
        {"offset 100000", request("checks", Json::array(), 100000, "s"), nullptr},
        {"offset 100001", request("checks", Json::array(), 100001, "s"), "chat_analysis_invalid"},
        {"negative offset", request("checks", Json::array(), -1, nullptr), "chat_analysis_invalid"},
        {"fractional offset", request("checks", Json::array(), 0.0, nullptr), "chat_analysis_invalid"},
        {"empty snapshot", request("checks", Json::array(), 0, ""), "chat_analysis_invalid"},
        {"121-byte snapshot", request("checks", Json::array(), 0, std::string(121, 's')),
         "chat_analysis_invalid"},
        {"unknown kind", request("discovery", Json::array(), 0, nullptr), "chat_analysis_invalid"},
        {"fifth member", with_fifth, "chat_analysis_invalid"},
        {"no snapshot", without_snapshot, "chat_analysis_invalid"},
        {"not an object", Json::array(), "chat_analysis_invalid"},
    };
    for (const auto &c : cases) {
        auto result = chat_analysis::request(c.value);
        // An accepted request gives an empty string here, so a row that should fail but passes
        // shows up as a mismatch, and error() is not read from a good result.
        if (c.error)
            EXPECT_EQ((result ? std::string() : result.error()), c.error) << c.why;
        else
            EXPECT_EQ(result.value_or(Json()), c.value) << c.why;
    }
    // Null means no request and comes back as null. As a table row it would prove nothing, because
    // value_or(Json()) gives null on failure too.
    EXPECT_EQ(chat_analysis::request(nullptr).value(), Json());
    // The same attention request passes in the first table row, so only the flag accounts for
    // chat_disabled here.
    build_info::testing::ScopedDisable off("email.preview.attention.vision");
    EXPECT_EQ(chat_analysis::request(request("attention", Json::array(), 0, nullptr)).error(),
              "chat_disabled");
}

// update() replaces whole top-level members, so a row's capabilities or checks take the place of
// the defaults instead of being merged into them. extra must be an object.
Json context(Json extra = Json::object()) {
    Json value = {
        {"version", 1}, {"capabilities", Json::array({"discovery", "checks"})}, {"checks", Json::array()}};
    value.update(extra);
    return value;
}

// A context whose compact JSON is exactly `bytes` long, padded in two strings (one string may hold
// at most 16,000 bytes).
Json context_of_size(std::size_t bytes) {
    // The base is measured with pad present but empty, so each x put in pad adds one byte. It
    // comes to 12,082 bytes, so a size of 24,000 needs 11,918 x's. A size below the base would
    // wrap the unsigned subtraction round to a huge length.
    Json value = context({{"pad", ""}, {"more", std::string(12000, 'x')}});
    std::size_t base = support::dump(value).size();
    value["pad"] = std::string(bytes - base, 'x');
    return value;
}

// nested(2) gives [[1]] and nested(0) the bare number. Json::array is used because plain braces
// round a single Json may copy it instead of adding a level.
Json nested(int levels) {
    Json value = 1;
    for (int i = 0; i < levels; ++i)
        value = Json::array({value});
    return value;
}

TEST(ChatAnalysis, ChecksContexts) {
    chat::Source source{"a.html", "<p>hi</p>"};
    const std::string hash = project::digest(source.content);
    std::string upper = hash;
    // The upper-case copy spells the same digest yet is reported as stale below, so hashes are
    // compared letter for letter.
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Json ok_result = {{"kind", "checks"}, {"status", "ok"}, {"path", "a.html"}, {"sourceHash", hash}};
    Json stale_result = ok_result;
    stale_result["sourceHash"] = upper;
    Json five = Json::array();
    for (int i = 0; i < 5; ++i)
        five.push_back(Json{{"kind", "checks"}, {"status", "pending"}});

    struct Case {
        const char *why;
        Json value;
        const char *error;
    };
    // context() can replace a member but not remove one, hence the erase.
    Json no_capabilities = context();
    no_capabilities.erase("capabilities");
    // The context object itself counts as a level and as a value, so nested(9) makes 10 levels.
    // For the value limit, the object, version, checks and many make 4, capabilities with its two
    // strings makes 3, and 3,993 zeros bring the sum to 4,000. Capabilities of a wrong type or
    // name give chat_disabled, while a missing list gives chat_analysis_invalid.
    const Case cases[] = {
        {"plain", context(), nullptr},
        {"results a string", context({{"results", "x"}}), nullptr},
        {"ok result on the source", context({{"results", Json::array({ok_result})}}), nullptr},
        {"upper-case source hash", context({{"results", Json::array({stale_result})}}),
         "chat_analysis_stale"},
        {"five results", context({{"results", five}}), "chat_analysis_invalid"},
        {"result without kind", context({{"results", Json::array({Json{{"status", "ok"}}})}}),
         "chat_analysis_invalid"},
        {"capability a number", context({{"capabilities", Json::array({1})}}), "chat_disabled"},
        {"unknown capability", context({{"capabilities", Json::array({"spelling"})}}), "chat_disabled"},
        {"no capabilities", no_capabilities, "chat_analysis_invalid"},
        {"version 2", context({{"version", 2}}), "chat_analysis_invalid"},
        {"301 checks", context({{"checks", Json(std::vector<int>(301, 0))}}), "chat_analysis_invalid"},
        {"24000 bytes", context_of_size(24000), nullptr},
        {"24001 bytes", context_of_size(24001), "chat_analysis_invalid"},
        {"nesting 10", context({{"deep", nested(9)}}), nullptr},
        {"nesting 11", context({{"deep", nested(10)}}), "chat_analysis_invalid"},
        {"constructor key", context({{"deep", {{"constructor", 1}}}}), "chat_analysis_invalid"},
        {"4000 values", context({{"many", Json(std::vector<int>(3993, 0))}}), nullptr},
        {"4001 values", context({{"many", Json(std::vector<int>(3994, 0))}}), "chat_analysis_invalid"},
    };
    for (const auto &c : cases) {
        auto result = chat_analysis::validate_context(c.value, &source);
        // gtest evaluates the streamed text only when a check fails, so result.error() is not read
        // from a result without an error.
        if (c.error)
            EXPECT_EQ((result ? std::string() : result.error()), c.error) << c.why;
        else
            EXPECT_TRUE(result) << c.why << ": " << result.error();
    }
    // With no source to match the hash against, the result that passed in the table counts as
    // stale.
    EXPECT_EQ(
        chat_analysis::validate_context(context({{"results", Json::array({ok_result})}}), nullptr).error(),
        "chat_analysis_stale");
}

TEST(ChatAnalysis, SchemaAndGuidanceFollowTheAvailableKinds) {
    // Compared as text, so a changed limit, name or order shows. The null branch comes first and
    // the request object second, which the index 1 further down relies on.
    EXPECT_EQ(
        support::dump(*chat_analysis::schema()),
        R"({"anyOf":[{"type":"null"},{"additionalProperties":false,"properties":{"checkIds":{"items":{"type":"string"},"maxItems":8,"type":"array"},"kind":{"enum":["checks","attention"],"type":"string"},"offset":{"maximum":100000,"minimum":0,"type":"integer"},"snapshot":{"anyOf":[{"type":"null"},{"type":"string"}]}},"required":["kind","checkIds","offset","snapshot"],"type":"object"}]})");
    // Base 690, checks 537, QR 135, spelling 79, attention 315 bytes.
    EXPECT_EQ(chat_analysis::guidance().size(), 690u + 537u + 135u + 79u + 315u);
    {
        // Each flag must remove its own block of guidance and nothing else: without the 135 and
        // 315 bytes the size falls from 1,756 to 1,306. The inner scope ends both disables before
        // the next pair begins.
        build_info::testing::ScopedDisable qr("email.checks.images.qr.inventory");
        build_info::testing::ScopedDisable attention("integrations.chat.assistant.analysis.attention");
        EXPECT_EQ(chat_analysis::guidance().size(), 690u + 537u + 79u);
        EXPECT_EQ(chat_analysis::schema()->at("anyOf")[1]["properties"]["kind"]["enum"],
                  Json::array({"checks"}));
    }
    // With both kinds gone there is no schema and no guidance, but discovery stays available and a
    // context listing only discovery still validates. Attention is switched off here by a
    // different key than above, so it depends on more than one flag.
    build_info::testing::ScopedDisable checks("integrations.chat.assistant.currentInsights");
    build_info::testing::ScopedDisable attention("email.preview.enabled");
    EXPECT_FALSE(chat_analysis::schema());
    EXPECT_EQ(chat_analysis::guidance(), "");
    EXPECT_TRUE(chat_analysis::available("discovery"));
    EXPECT_TRUE(
        chat_analysis::validate_context(context({{"capabilities", Json::array({"discovery"})}}), nullptr));
    // An entry in checks with an empty capabilities list is refused as disabled, not as malformed.
    EXPECT_EQ(chat_analysis::validate_context(
                  context({{"checks", Json::array({"x"})}, {"capabilities", Json::array()}}), nullptr)
                  .error(),
              "chat_disabled");
}

} // namespace
