/*
 * Checks how an Insights report about an email is validated and worked into the assistant's reply.
 * The helpers build a valid report and a model answer as JSON, and the tests then change single
 * members to reach one rule at a time. `Review::parse` and `requested` are tested alone first,
 * since both decide whether a report is used. `guidance` yields text about the report from the
 * same inputs with which `finish` rewrites the answer in place, so the two are expected to stay
 * silent in the same cases.
 */
#include <gtest/gtest.h>

#include "context/build_info_testing.h"
#include "chat/issue_review.h"
#include "support/utf8.h"

namespace {

using chat_issue_review::Review;
using support::Json;

// The total is worked out from the two counts, so a report from here is consistent as long as the
// areas add up to them. The capital A in the hash shows that hex digits of either case are
// accepted.
Json report(int failures, int advisories, Json areas) {
    return Json{{"version", 1},         {"path", "a.html"},         {"sourceHash", std::string(64, 'A')},
                {"failures", failures}, {"advisories", advisories}, {"total", failures + advisories},
                {"scope", "document"},  {"partial", false},         {"areas", std::move(areas)}};
}

Json area(const char *category, int failures, int advisories) {
    return Json{{"category", category}, {"failures", failures}, {"advisories", advisories}};
}

// Links bring 2 failures and 1 advisory, images 1 failure, which makes 3, 1 and a total of 4. The
// tests work on copies or change the result, so each call builds a new one.
Json three_and_one() {
    return report(3, 1, Json::array({area("links", 2, 1), area("images", 1, 0)}));
}

Json answer(const char *message, Json question = nullptr) {
    return Json{{"message", message}, {"action", nullptr}, {"question", std::move(question)}};
}

TEST(ChatIssueReview, ParsesOnlyConsistentReports) {
    auto parsed = Review::parse(three_and_one());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->total, 4u);
    ASSERT_EQ(parsed->areas.size(), 2u);
    // The number stands for the category and not for the place in the list: links come first here
    // and still get 1.
    EXPECT_EQ(parsed->areas[0].area, 1u);
    EXPECT_EQ(parsed->areas[1].area, 2u);

    struct Case {
        const char *why;
        const char *member;
        Json value;
    };
    // Where possible a case breaks one rule and keeps the others. The repeated links still add up
    // to 3 and 1, as do the counts with the unknown area, and the hash with the "g" has its full
    // 64 digits. A null `proposeFixes` is refused although leaving the member out is fine.
    const Case broken[] = {
        {"total off", "total", 5},
        {"repeated area", "areas", Json::array({area("links", 2, 1), area("links", 1, 0)})},
        {"areas that do not add up", "areas", Json::array({area("links", 2, 1)})},
        {"unknown area", "areas", Json::array({area("links", 2, 1), area("fonts", 1, 0)})},
        {"five areas", "areas",
         Json::array({area("general", 3, 1), area("links", 0, 0), area("images", 0, 0),
                      area("accessibility", 0, 0), area("general", 0, 0)})},
        {"63-digit hash", "sourceHash", std::string(63, 'a')},
        {"non-hex hash", "sourceHash", std::string(63, 'a') + "g"},
        {"version 2", "version", 2},
        {"empty path", "path", ""},
        {"2001-byte path", "path", std::string(2001, 'p')},
        {"unknown scope", "scope", "page"},
        {"partial not a boolean", "partial", "no"},
        {"count past a million", "failures", 1000001},
        {"null proposeFixes", "proposeFixes", nullptr},
        {"issues with advisories", "proposeFixes", "issues"},
        {"unknown proposeFixes", "proposeFixes", "some"},
    };
    for (const auto &c : broken) {
        // Starts from a new valid report each time, so that one case's damage can't be the reason
        // the next is refused.
        Json value = three_and_one();
        value[c.member] = c.value;
        EXPECT_FALSE(Review::parse(value)) << c.why;
    }
    // A report without findings or areas is valid, but asking for fixes in it isn't, as there is
    // nothing to fix.
    Json empty = report(0, 0, Json::array());
    EXPECT_TRUE(Review::parse(empty));
    empty["proposeFixes"] = "all";
    EXPECT_FALSE(Review::parse(empty));
    Json advisories_only = report(0, 2, Json::array({area("general", 0, 2)}));
    advisories_only["proposeFixes"] = "advisories";
    EXPECT_TRUE(Review::parse(advisories_only));
    Json long_path = report(1, 0, Json::array({area("general", 1, 0)}));
    // 2000 bytes is the longest path accepted; the table above has the first length that is
    // refused.
    long_path["path"] = std::string(2000, 'p');
    EXPECT_TRUE(Review::parse(long_path));
}

TEST(ChatIssueReview, RecognisesReviewRequests) {
    struct Case {
        const char *message;
        bool requested;
    };
    // One word alone isn't a request, but the same word within a sentence can be. Capitals don't
    // matter, Spanish counts as well as English, and "issues123" shows that the word may run on
    // into other characters.
    const Case cases[] = {
        {"Please review my email", true},
        {"REVISA el correo", true},
        {"what are the biggest issues", true},
        {"show me the issues123", true},
        {"issues", false},
        {"review", false},
        {"this email looks fine", false},
        {"¿Qué problemas hay?", true},
        {"summarize the findings", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chat_issue_review::requested(c.message), c.requested) << c.message;
}

TEST(ChatIssueReview, SummarisesCountsInTheUsersLanguage) {
    Json value = three_and_one();
    Json english = answer("Here is what I found.");
    // After the intent come two switches, whether edits are allowed and whether the mode is
    // automatic, and then the language. The counts choose singular or plural by themselves: 1
    // gives "failure", 0 gives "advisories".
    chat_issue_review::finish(english, &value, "review the email", std::nullopt, true, false, "en");
    EXPECT_EQ(english["message"],
              "Insights: 3 failures and 1 advisory.\n\nLinks: 2 failures and 1 advisory.\n\n"
              "Images: 1 failure and 0 advisories.\n\nHere is what I found.");

    Json spanish = answer("Esto es lo que encontré.", Json{{"prompt", "¿Corrijo?"}});
    value["partial"] = true;
    value["scope"] = "range";
    // The order of the paragraphs is fixed: totals, areas, the note on a partial check, the note
    // on the checked range, and the model's own text last.
    chat_issue_review::finish(spanish, &value, "revisa el correo", std::nullopt, true, false, "es");
    EXPECT_EQ(spanish["message"],
              "Resultados de Insights: 3 problemas y 1 aviso.\n\nEnlaces: 2 problemas y 1 aviso.\n\n"
              "Imágenes: 1 problema y 0 avisos.\n\nLa comprobación es parcial; algunos elementos no se "
              "evaluaron.\n\n"
              "Estos resultados solo cubren la selección comprobada.\n\nEsto es lo que encontré.");
    // Three findings with edits allowed keep the model's question.
    EXPECT_FALSE(spanish["question"].is_null());

    // Without edits the question goes even for few findings.
    Json no_edits = answer("x", Json{{"prompt", "?"}});
    chat_issue_review::finish(no_edits, &value, "review the email", std::nullopt, false, false, "en");
    EXPECT_TRUE(no_edits["question"].is_null());
}

TEST(ChatIssueReview, ManyFindingsGetTheInvitationAndNoQuestion) {
    // 4 + 2 makes six findings, one more than the five up to which the model's question may stay.
    Json six = report(4, 2, Json::array({area("general", 4, 0), area("accessibility", 0, 2)}));
    Json plain = answer("Fix the headings first.", Json{{"prompt", "Which?"}});
    Json without_question = answer("Fix the headings first.");
    // Without a question from the model its text is kept, and the invitation follows as the last
    // paragraph.
    chat_issue_review::finish(without_question, &six, "review the email", std::nullopt, true, false, "en");
    EXPECT_TRUE(without_question["message"].get<std::string>().ends_with(
        "Fix the headings first.\n\nYou can review findings individually in Insights, or ask me to fix the "
        "biggest "
        "issues first."));

    // With a model question the message becomes the help texts of the report's areas.
    chat_issue_review::finish(plain, &six, "review the email", std::nullopt, true, false, "en");
    EXPECT_TRUE(plain["question"].is_null());
    const auto &message = plain["message"].get_ref<const std::string &>();
    EXPECT_TRUE(message.starts_with(
        "Insights: 4 failures and 2 advisories.\n\nGeneral: 4 failures and 0 advisories."));
    EXPECT_NE(message.find("\n\nGeneral: I can help fix clear structure"), std::string::npos);
    // The help texts run straight into the invitation, with nothing of the model's in between.
    EXPECT_NE(message.find("design.\n\nYou can review findings"), std::string::npos);
    EXPECT_EQ(message.find("Fix the headings"), std::string::npos);

    // Automatic mode: no invitation.
    Json automatic = answer("Done.");
    chat_issue_review::finish(automatic, &six, "review the email", std::nullopt, true, true, "en");
    EXPECT_TRUE(automatic["message"].get<std::string>().ends_with("Done."));
}

TEST(ChatIssueReview, LongMessagesAreCutAtACharacterBoundary) {
    Json six = report(6, 0, Json::array({area("links", 6, 0)}));
    // 50,000 single bytes and 25,000 two-byte letters already make 100,000 bytes, so the summary
    // and the invitation push the message over the limit.
    std::string long_message(50000, 'a');
    for (int i = 0; i < 25000; ++i)
        long_message += "\u00e9";
    Json value = answer(long_message.c_str());
    chat_issue_review::finish(value, &six, "review the email", std::nullopt, true, false, "en");
    const auto &message = value["message"].get_ref<const std::string &>();
    EXPECT_LE(message.size(), 100000u);
    // One byte may be missing from the limit, when the cut would otherwise fall inside a two-byte
    // letter. The invitation is still whole at the end, so it is the text before it that is
    // shortened.
    EXPECT_GE(message.size(), 99999u);
    EXPECT_TRUE(support::is_utf8(message));
    EXPECT_TRUE(message.ends_with("biggest issues first."));
}

TEST(ChatIssueReview, AppliesOnlyToRequestedReviewsWithoutIntent) {
    Json value = three_and_one();
    // The leading space belongs to the text, which starts with it.
    const std::string base_start = " Lanternix prepends a factual Insights summary";

    struct Case {
        const char *why;
        const Json *report;
        const char *message;
        std::optional<std::string> intent;
    };
    // The cases below hold pointers to this report and to `value`, so both must outlive the table.
    // A total of 9 against 3 + 1 makes this one unparsable.
    Json broken = value;
    broken["total"] = 9;
    const Case silent[] = {
        {"an intent", &value, "review the email", "fix"},
        {"no report", nullptr, "review the email", std::nullopt},
        {"not a review request", &value, "make the button red", std::nullopt},
        {"unparsable report", &broken, "review the email", std::nullopt},
    };
    for (const auto &c : silent) {
        // Both functions are asked with the same inputs: if one applied and the other didn't, the
        // model would be told of a summary that never appears, or the reverse.
        EXPECT_EQ(chat_issue_review::guidance(c.report, c.message, c.intent, true, false), "") << c.why;
        Json untouched = answer("m");
        chat_issue_review::finish(untouched, c.report, c.message, c.intent, true, false, "en");
        EXPECT_EQ(untouched["message"], "m") << c.why;
    }

    // A report asking for fixes applies without a review request.
    Json proposing = value;
    proposing["proposeFixes"] = "all";
    std::string text = chat_issue_review::guidance(&proposing, "go ahead", std::nullopt, true, false);
    EXPECT_TRUE(text.starts_with(base_start));
    EXPECT_NE(text.find("proposal scope: all. Respect"), std::string::npos);
    {
        // The braces end the switch-off before the checks that follow. With the feature off, the
        // report's wish for fixes no longer stands in for a review request, and "go ahead" isn't
        // one.
        build_info::testing::ScopedDisable off("integrations.chat.assistant.findings.proposeFixes");
        EXPECT_EQ(chat_issue_review::guidance(&proposing, "go ahead", std::nullopt, true, false), "");
    }

    // Few findings with edits and questions on: the choice paragraph; none without edits.
    EXPECT_NE(chat_issue_review::guidance(&value, "review the email", std::nullopt, true, false)
                  .find("There are at most five findings."),
              std::string::npos);
    std::string no_edits =
        chat_issue_review::guidance(&value, "review the email", std::nullopt, false, false);
    // This agrees with `finish`, which drops the question when edits aren't allowed.
    EXPECT_TRUE(no_edits.ends_with("do not offer executable fix choices. Return null question."));
    // A report with no findings is still worth guidance, unlike a missing one, which gives an
    // empty text.
    Json none = report(0, 0, Json::array());
    EXPECT_NE(chat_issue_review::guidance(&none, "review the email", std::nullopt, true, true)
                  .find("The report contains no failures or advisories."),
              std::string::npos);
}

} // namespace
