// Migration requests through the command surface: chat_send answers a recognised request itself,
// and leaves every other message to the ordinary assistant turn.
#include <gtest/gtest.h>

#include "ipc/driver_process.h"
#include "support/json.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using support::Json;

// The reply tells which path a message took. An ok means chat_send recognised the migration and
// answered it alone, while lanternix_profile_required means the message went on to the ordinary
// turn, which stops for want of an account.
TEST(MigrationDriver, AnswersRequestsWithoutAnAccount) {
    TempDir dir;
    fs::create_directories(dir / "project");
    const std::string root = (dir / "project").string();
    struct Case {
        std::string message;
        std::string locale;
        std::string reply; // the whole reply line after the id
    };
    // The second case reverses the word order, and its reply still names the source first: "to Kit
    // from Brevo" gives "between Brevo and Kit". The last four are near misses: another service, a
    // single template, a question and a selection of templates.
    const std::vector<Case> cases = {
        {"Please migrate all templates from Kit to Brevo", "en",
         R"("ok":{"action":null,"edits":[],"message":"Template migration between Kit and Brevo is unavailable in this build."})"},
        {"copy templates to Kit from Brevo", "en",
         R"("ok":{"action":null,"edits":[],"message":"Template migration between Brevo and Kit is unavailable in this build."})"},
        {"Por favor migra las plantillas de Kit a Brevo", "es",
         R"("ok":{"action":null,"edits":[],"message":"La migración entre Kit y Brevo no está disponible en esta versión."})"},
        {R"(Please migrate all templates from Kit "Only shop" to Brevo)", "en",
         R"("ok":{"action":null,"edits":[],"message":"Template migration between Kit and Brevo is unavailable in this build."})"},
        {"Please migrate all templates from Klaviyo to Brevo", "en", R"("err":"lanternix_profile_required")"},
        {"Please migrate the template from Kit to Brevo", "en", R"("err":"lanternix_profile_required")"},
        {"How do I migrate templates from Kit to Brevo?", "en", R"("err":"lanternix_profile_required")"},
        {"Migrate only the newest templates from Kit to Brevo", "en",
         R"("err":"lanternix_profile_required")"},
    };
    std::string script =
        support::dump(
            Json{{"window", "main"}, {"cmd", "open_project"}, {"args", {{"root", root}}}, {"id", 0}}) +
        "\n";
    // Id 0 belongs to open_project, so case i is sent as id i + 1. Every message is sent as a
    // conversation of its own.
    for (std::size_t i = 0; i < cases.size(); ++i)
        script += support::dump(
                      Json{{"window", "main"},
                           {"cmd", "chat_send"},
                           {"args",
                            {{"root", root},
                             {"service", "openai"},
                             {"locale", cases[i].locale},
                             {"messages", Json::array({{{"role", "user"}, {"content", cases[i].message}}})}}},
                           {"id", i + 1}}) +
                  "\n";
    // The home lies beside the project folder, so the driver's own data stays out of the project.
    auto lines = run_driver_in(dir / "home", script);
    std::vector<std::string> replies;
    for (const auto &line : lines) {
        // A recognised request is answered in words only: no migration may be announced to the
        // page.
        EXPECT_FALSE(line.contains("event") && line["event"] == "lanternix:template-migration") << line;
        if (line.contains("id") && line["id"] != 0)
            replies.push_back(support::dump(line));
    }
    ASSERT_EQ(replies.size(), cases.size());
    // Whole lines are compared as text, so a changed key order or an extra field fails too. Case 0
    // must read {"id":1, followed by its reply and a closing brace.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(replies[i], R"({"id":)" + std::to_string(i + 1) + "," + cases[i].reply + "}")
            << cases[i].message;
}

} // namespace
