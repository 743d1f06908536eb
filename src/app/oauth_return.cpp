/*
 * Builds a complete HTTP response as one string. The language tag picks a table of texts and the
 * failure flag picks the title and message in it; these fill either an HTML template or a single
 * line of plain text. The body is finished before the headers are written, because Content-Length
 * needs its size. Nothing from the language tag itself is copied into the output.
 */
#include "app/oauth_return.h"

#include "app/product_logo.h"
#include "app/workbench_palette.h"
#include "support/text.h"

namespace oauth_return {

namespace {

// Both tables below fill these fields by position, so a field added or moved here must be added or
// moved in each of them. The titles are used in the HTML form only.
struct Texts {
    std::string_view success_title;
    std::string_view success_message;
    std::string_view failure_title;
    std::string_view failure_message;
    std::string_view hint;
    std::string_view note;
};

constexpr Texts ENGLISH{
    "Connected",
    "You've now connected with the Mac App!",
    "Sign-in wasn\u2019t completed",
    "Sign-in wasn\u2019t completed. Return to the Mac Application to try again.",
    "Find Lanternix in your Dock, or press \u2318 Tab to return.",
    "You can close this browser tab.",
};

constexpr Texts SPANISH{
    "Conectado",
    "\u00A1Ya te has conectado con la app de Mac!",
    "No se ha completado el inicio de sesi\u00F3n",
    "No se ha completado el inicio de sesi\u00F3n. Vuelve a la aplicaci\u00F3n de Mac para intentarlo de "
    "nuevo.",
    "Busca Lanternix en el Dock o pulsa \u2318 Tab para volver.",
    "Ya puedes cerrar esta pesta\u00F1a del navegador.",
};

// Every name in double braces needs its own replace_all call in response, or the marker reaches
// the browser as it stands. Styles have to stay inline, since the Content-Security-Policy sent
// with the page blocks external style sheets, images and scripts.
constexpr std::string_view TEMPLATE = R"html(<!doctype html>
<html lang="{{lang}}" data-appearance="light">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>{{title}} · Lanternix</title>
<style>{{theme}}
* { box-sizing: border-box; }
body { margin: 0; color: var(--ui-text); background: var(--ui-canvas); font-family: var(--font-ui); }
main {
  min-height: 100vh;
  min-height: 100svh;
  display: grid;
  place-items: center;
  padding: 32px 20px;
  background: radial-gradient(ellipse at 50% 0, var(--ui-selected), transparent 65%);
}
.return-panel {
  width: 100%;
  max-width: 720px;
  padding: 56px 40px 44px;
  text-align: center;
  background: var(--ui-surface);
  border: 1px solid var(--ui-border);
  border-radius: 24px;
  box-shadow: 0 18px 70px var(--ui-shadow);
}
.brand { display: flex; justify-content: center; align-items: center; margin-bottom: 36px; }
.brand svg { display: block; width: 152px; max-width: 100%; height: auto; flex: none; }
.message { max-width: 450px; margin: 0 auto; font-size: 18px; line-height: 1.6; color: var(--ui-muted); }
.hint { margin: 30px 0 0; font-size: 14px; line-height: 1.6; color: var(--ui-muted); }
.note { margin: 10px 0 0; font-size: 14px; line-height: 1.6; color: var(--ui-muted); }
@media (max-width: 480px) {
  .return-panel { padding: 36px 24px; border-radius: 20px; }
  .brand { margin-bottom: 28px; }
}
</style>
</head>
<body>
<main>
<section class="return-panel" aria-labelledby="return-message">
<div class="brand" role="img" aria-label="Lanternix">{{logo}}</div>
<p class="message" id="return-message">{{message}}</p>
<p class="hint">{{hint}}</p>
<p class="note">{{note}}</p>
</section>
</main>
</body>
</html>
)html";

// The search resumes after the inserted value, so a value that contains its own placeholder is not
// expanded again and the loop ends. The placeholder must not be empty: an empty one matches at
// every position without end.
void replace_all(std::string &text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

} // namespace

bool is_spanish(std::optional<std::string_view> language) {
    if (!language)
        return false;
    // Without a separator, find_first_of gives npos and the whole tag is taken. "es-MX" and "ES"
    // count as Spanish; "est" does not, because the length must be exactly two.
    auto primary = language->substr(0, language->find_first_of("-_"));
    return primary.size() == 2 && support::ascii_lower(primary) == "es";
}

std::string response(std::optional<std::string_view> language, bool failed, bool html) {
    const bool spanish = is_spanish(language);
    const Texts &texts = spanish ? SPANISH : ENGLISH;
    const std::string_view code = spanish ? "es" : "en";
    const std::string_view title = failed ? texts.failure_title : texts.success_title;
    const std::string_view message = failed ? texts.failure_message : texts.success_message;

    std::string body;
    if (html) {
        body = TEMPLATE;
        replace_all(body, "{{lang}}", code);
        replace_all(body, "{{title}}", title);
        replace_all(body, "{{message}}", message);
        replace_all(body, "{{hint}}", texts.hint);
        replace_all(body, "{{note}}", texts.note);
        // The style sheet and the logo go in last, so the searches for the text markers above
        // never run over their contents.
        replace_all(body, "{{theme}}", workbench_palette::style_sheet());
        replace_all(body, "{{logo}}", product_logo::inline_svg());
    } else {
        // The plain form leaves out the title and joins message, hint and note with single spaces.
        body.append(message).append(" ").append(texts.hint).append(" ").append(texts.note);
    }

    std::string out;
    // The extra 512 bytes are room for the headers. This only saves reallocations; longer headers
    // would still fit.
    out.reserve(body.size() + 512);
    // A failed sign-in is answered with 200 as well: the failure shows only in the page's text.
    out += "HTTP/1.1 200 OK\r\n";
    out +=
        html ? "Content-Type: text/html; charset=utf-8\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
    out.append("Content-Language: ").append(code).append("\r\n");
    out += "Cache-Control: no-store\r\n";
    out += "Referrer-Policy: no-referrer\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    // 'unsafe-inline' is needed for the template's own style block. The logo still shows under
    // default-src 'none' because it is markup within the page and not an image to be loaded.
    out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'\r\n";
    // The length is in bytes, not characters: a curly apostrophe counts as three in UTF-8.
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

} // namespace oauth_return
