/*
 * Pins down the HTTP responses that oauth_return::response builds from a language tag, a failure
 * flag and an HTML flag, and the inline form of the product logo. Whole responses are compared
 * with stored files or a literal, so a changed byte in a header or the body fails. Other tests
 * check single properties across languages and outcomes, with body_of splitting the body from the
 * headers where its text or size matters.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/oauth_return.h"
#include "app/product_logo.h"

namespace {

std::string golden(const std::string &name) {
    // The source folder, not __FILE__: a compiler cache may hand the compiler relative paths.
    auto path = std::filesystem::path(LX_SOURCE_DIR) / "tests" / "app" / "golden" / name;
    // Binary mode keeps the carriage returns of the stored headers as they are.
    std::ifstream in(path, std::ios::binary);
    // EXPECT does not stop the test: a file that cannot be opened yields an empty string, so the
    // caller's comparison fails as well.
    EXPECT_TRUE(in) << "missing golden file " << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Expects a response that has the blank line ending its headers; the 4 skips that "\r\n\r\n"
// itself.
std::string body_of(const std::string &response) {
    return response.substr(response.find("\r\n\r\n") + 4);
}

} // namespace

TEST(OauthReturn, PagesMatchTheirGoldenBytes) {
    struct Case {
        std::optional<std::string_view> language;
        bool failed;
        const char *file;
    };
    for (const Case &c :
         {Case{"en", false, "oauth_return_en_success.http"}, Case{"en", true, "oauth_return_en_failure.http"},
          Case{"es", false, "oauth_return_es_success.http"},
          Case{"es", true, "oauth_return_es_failure.http"}}) {
        EXPECT_EQ(oauth_return::response(c.language, c.failed, true), golden(c.file)) << c.file;
    }
}

// The part before the first "-" or "_" must be exactly "es" in either case: "es_MX" matches, while
// "est" is a longer word, "-es" has an empty first part and "fr_ES" has Spanish as its region
// alone. An unset or empty tag gives English. Each tag is tried on the predicate and on the page,
// so the two cannot drift apart.
TEST(OauthReturn, LanguageTagsChooseSpanishOnlyForTheEsPrimaryPart) {
    struct Case {
        std::optional<std::string_view> tag;
        bool spanish;
    };
    for (const Case &c :
         {Case{"es", true}, Case{"ES", true}, Case{"eS", true}, Case{"es_MX", true}, Case{"es-419", true},
          Case{"es_ES.UTF-8", true}, Case{"ES-es", true}, Case{"est", false}, Case{"en-GB", false},
          Case{"en", false}, Case{"e", false}, Case{"", false}, Case{"-es", false}, Case{"fr_ES", false},
          Case{std::nullopt, false}}) {
        const std::string label(c.tag.value_or("<unset>"));
        EXPECT_EQ(oauth_return::is_spanish(c.tag), c.spanish) << label;
        const auto page = oauth_return::response(c.tag, false, true);
        EXPECT_NE(page.find(c.spanish ? "Content-Language: es\r\n" : "Content-Language: en\r\n"),
                  std::string::npos)
            << label;
        EXPECT_NE(page.find(c.spanish ? "<html lang=\"es\"" : "<html lang=\"en\""), std::string::npos)
            << label;
    }
}

TEST(OauthReturn, SpanishFailureNamesTheTabAndCarriesTheSpanishTexts) {
    const auto page = oauth_return::response("es", true, true);
    EXPECT_NE(page.find("<title>No se ha completado el inicio de sesi\u00F3n \u00B7 Lanternix</title>"),
              std::string::npos);
    for (const char *text :
         {"No se ha completado el inicio de sesi\u00F3n. Vuelve a la aplicaci\u00F3n de Mac "
          "para intentarlo de nuevo.",
          "Busca Lanternix en el Dock o pulsa \u2318 Tab para volver.",
          "Ya puedes cerrar esta pesta\u00F1a del navegador."})
        EXPECT_NE(page.find(text), std::string::npos) << text;
    // A double brace left in the page would be a placeholder that was never filled in.
    EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST(OauthReturn, PlainTextIsTheThreeSentencesAndLengthCountsBytes) {
    const std::string body =
        "You've now connected with the Mac App! Find Lanternix in your Dock, or press \u2318 Tab to "
        "return. You can close this browser tab.";
    const std::string expected = "HTTP/1.1 200 OK\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Language: en\r\n"
                                 "Cache-Control: no-store\r\n"
                                 "Referrer-Policy: no-referrer\r\n"
                                 "X-Content-Type-Options: nosniff\r\n"
                                 "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
                                 "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
                                 "Content-Length: 127\r\n"
                                 "Connection: close\r\n"
                                 "\r\n" +
                                 body;
    // 125 characters; the command sign takes three bytes.
    EXPECT_EQ(body.size(), 127u);
    // No tag means English, and the last argument false selects plain text. Comparing the whole
    // string fixes the order of the headers too.
    EXPECT_EQ(oauth_return::response(std::nullopt, false, false), expected);

    // A regional tag picks Spanish for plain text as well.
    const auto failed = oauth_return::response("es-419", true, false);
    EXPECT_EQ(body_of(failed),
              "No se ha completado el inicio de sesi\u00F3n. Vuelve a la aplicaci\u00F3n de Mac para "
              "intentarlo de nuevo. Busca Lanternix en el Dock o pulsa \u2318 Tab para volver. Ya "
              "puedes cerrar esta pesta\u00F1a del navegador.");
}

TEST(OauthReturn, EveryResponseDeclaresItsLengthAndSafetyHeaders) {
    for (bool failed : {false, true})
        for (bool html : {false, true})
            for (const char *tag : {"en", "es"}) {
                const auto response = oauth_return::response(tag, failed, html);
                const auto body = body_of(response);
                // The expected length comes from the body received, in bytes, so the accented
                // Spanish letters count as two each.
                EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                          std::string::npos);
                for (const char *header : {"Cache-Control: no-store\r\n", "Referrer-Policy: no-referrer\r\n",
                                           "X-Content-Type-Options: nosniff\r\n", "Connection: close\r\n",
                                           "Content-Security-Policy: default-src 'none'; style-src "
                                           "'unsafe-inline'; base-uri 'none'; "
                                           "form-action 'none'; frame-ancestors 'none'\r\n"})
                    EXPECT_NE(response.find(header), std::string::npos) << header;
                // Failed sign-ins also answer 200; the outcome shows in the text, not in the
                // status.
                EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\nContent-Type: ")) << tag;
            }
}

TEST(ProductLogo, InlineFormDropsTheDeclarationAndHidesTheImageOnce) {
    const auto svg = product_logo::inline_svg();
    EXPECT_TRUE(product_logo::svg_document().starts_with("<?xml"));
    EXPECT_TRUE(svg.starts_with("<svg aria-hidden=\"true\" focusable=\"false\" xmlns="));
    // The first aria-hidden starts at offset 5, so a search from 20 passes over it and finds only
    // a second one.
    EXPECT_EQ(svg.find("aria-hidden", 20), std::string::npos);
    EXPECT_NE(svg.find("viewBox=\"0 0 152 97\""), std::string::npos);
}
