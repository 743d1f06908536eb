/*
 * Decides whether a chat turn is a review of email findings, and if so steers the model beforehand
 * and rewrites its answer afterwards. Both steps pass through one gate, which checks feature keys,
 * intent and message wording and then parses the JSON report strictly. They share no state, so a
 * caller must give both the same report, message, intent and edit flags for the prompt and the
 * final answer to agree. The counts shown to the user come from the parsed report rather than from
 * the model.
 */
#include "chat/issue_review.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "context/build_info.h"
#include "support/unicode.h"

namespace chat_issue_review {
namespace {

using support::Json;

// Applies to each number by itself, the total included. Sums over at most four areas therefore
// stay within 4,000,000 and cannot overflow 64 bits.
constexpr std::uint64_t MAX_COUNT = 1000000;
constexpr std::size_t MAX_PATH_BYTES = 2000;
// Equal to the number of known categories. Since repeats are refused too, a longer list could
// never be valid and is turned away before it is walked.
constexpr std::size_t MAX_AREAS = 4;
// Measured in bytes, as string sizes are, so accented letters count for more than one.
constexpr std::size_t MESSAGE_LIMIT = 100000;
// The boundary is inclusive: five findings still count as few, six as many. The prompt and the
// final answer both use it, which keeps their treatment of the question in line.
constexpr std::uint64_t FEW_FINDINGS = 5;

// The position here is the area number stored in a review, and it also indexes the areas and help
// texts. Reordering or adding a key means doing the same in both languages.
constexpr std::array<std::string_view, 4> AREA_KEYS = {"general", "links", "images", "accessibility"};

// Filled by position, so a field moved here without moving its text in both tables would show the
// wrong wording. The views point at string literals, which live as long as the program.
struct Texts {
    std::array<std::string_view, 4> areas;
    std::array<std::string_view, 4> help;
    // The conjunction and the header bring their own spaces, and the invitation its own blank
    // line. The partial and scope notes have none; the blank line is added where they are used.
    std::string_view failure, failures, advisory, advisories, conjunction, header_open, partial, scope,
        invitation;
};

const Texts ENGLISH = {
    {"General", "Links", "Images", "Accessibility"},
    {"General: I can help fix clear structure and compatibility problems while preserving Outlook fallbacks.",
     "Links: I can fix clear markup problems; missing or unknown destinations need your input.",
     "Images: I can improve markup and text alternatives when the image purpose is known, without guessing "
     "descriptions.",
     "Accessibility: I can help with accessible names and structure, and assess contrast changes against "
     "your "
     "design."},
    "failure",
    "failures",
    "advisory",
    "advisories",
    " and ",
    "Insights: ",
    "This check run is partial; some elements were not assessed.",
    "These results cover only the checked selection.",
    "\n\nYou can review findings individually in Insights, or ask me to fix the biggest issues first.",
};

const Texts SPANISH = {
    {"General", "Enlaces", "Imágenes", "Accesibilidad"},
    {"General: puedo ayudarte a corregir problemas claros de estructura y compatibilidad, conservando las "
     "alternativas para Outlook.",
     "Enlaces: puedo corregir errores claros del marcado; necesitaré tu ayuda si falta el destino de un "
     "enlace.",
     "Imágenes: puedo mejorar el marcado y las alternativas de texto cuando se conoce la finalidad de la "
     "imagen, sin "
     "inventar descripciones.",
     "Accesibilidad: puedo ayudarte con nombres y estructura accesibles, y valorar cambios de contraste "
     "respetando "
     "el diseño."},
    "problema",
    "problemas",
    "aviso",
    "avisos",
    " y ",
    "Resultados de Insights: ",
    "La comprobación es parcial; algunos elementos no se evaluaron.",
    "Estos resultados solo cubren la selección comprobada.",
    "\n\nPuedes revisar los hallazgos individualmente en Insights o pedirme que corrija los problemas más "
    "importantes primero.",
};

// Promises the model that a summary is put in front of its message, which finish does. The two
// must change together, or the counts would be missing or given twice. The leading space lets it
// follow earlier prompt text directly.
constexpr std::string_view BASE_GUIDANCE =
    " Lanternix prepends a factual Insights summary by category to your message, so do not repeat its "
    "counts. "
    "Respect the user's requested scope: if they name a category, assess and change only that category; the "
    "other "
    "totals are context. For a whole-email review, review each affected category (General, Links, Images, "
    "Accessibility) in a short, everyday-language paragraph explaining what you can realistically fix and "
    "what needs "
    "the author. The summary covers the full supplied report; groups are representative examples, not all "
    "findings. "
    "Count each rule/target once, not once per device variant. Keep failures distinct from advisories, "
    "skipped "
    "checks and untested coverage. Prioritize source-supported, high-impact fixes: broken primary actions or "
    "missing "
    "content, inaccessible names and unreadable text, and structural/rendering defects. Prefer a small safe "
    "change "
    "that fixes many occurrences over cosmetic cleanup. Use actual source and evidence, not rule titles "
    "alone, to "
    "decide what is fixable. Never invent missing destinations, image meaning or brand choices; never delete "
    "meaningful content, merge tags, Outlook fallbacks, or styles needed in unmeasured clients to silence a "
    "check. "
    "State any uncertainty. Use subsequent Insights results to verify changes; do not claim rechecking "
    "occurred "
    "until updated results are supplied.";
// The proposal's filter value goes between this and the tail. Parsing accepts just "all", "issues"
// and "advisories", so no free text from the report enters the prompt here.
constexpr std::string_view PROPOSE_HEAD = " The user has already selected a Findings proposal scope: ";
constexpr std::string_view PROPOSE_TAIL =
    ". Respect that severity filter strictly. Prepare safe, concrete edits for review now; do not ask which "
    "scope to "
    "use or ask permission to begin. Do not apply changes or run external commands. Do not act on other "
    "severities "
    "even if the source contains them. If details are missing, explain what the author must provide rather "
    "than "
    "inventing them. Return null question unless a specific missing detail prevents a proposed fix.";
constexpr std::string_view NO_FINDINGS =
    " The report contains no failures or advisories. Do not invent issues or offer a category-fix choice. "
    "Mention "
    "partial/selected scope or missing coverage where relevant. Return null question.";
constexpr std::string_view MANY_FINDINGS =
    " There are more than five findings. Return null question: do not provide a select, radio, "
    "category-choice card "
    "or long checklist. Lanternix appends a plain-language invitation to review individually in Insights or "
    "ask you "
    "to fix the biggest issues. Explain the most impactful, feasible fixes first, grouping repeated causes.";
// Chosen before the automatic paragraph is considered: a turn that cannot edit gets this one even
// when automatic is set.
constexpr std::string_view NO_EDITS = " You cannot change the current source in this turn. Explain what "
                                      "could be fixed after attaching a current "
                                      "editable email or enabling the available editing capability; do not "
                                      "offer executable fix choices. Return null "
                                      "question.";
constexpr std::string_view AUTOMATIC = " The user already requested fixes. Make the highest-impact "
                                       "unambiguous source changes through edits using the "
                                       "existing permission rules, rather than asking whether to begin. "
                                       "Leave uncertain or information-dependent issues "
                                       "for individual review and explain why.";
// Asks for answers starting with "Fix" or "Corrige"; "fix" and "corrige" are also among the action
// words that requested looks for in a later message.
constexpr std::string_view FEW_FINDINGS_CHOICE =
    " There are at most five findings. For a review-only request you may offer a concise question with "
    "choices to "
    "fix affected categories, within the existing two-to-four option limit. Include only categories with "
    "findings "
    "and describe the concrete benefit. Start fix-choice answers with 'Fix' (or 'Corrige' in Spanish) so the "
    "user's "
    "choice clearly requests changes. Do not ask the user to select every individual finding.";

// Verbs and targets are compared as whole words, so "reviews" or "emails" does not match.
constexpr std::string_view REVIEW_VERBS[] = {"check", "audit", "comprueba", "review", "revisa"};
constexpr std::string_view REVIEW_TARGETS[] = {"email", "correo", "template", "document", "plantilla"};
// Whole words again, which is why singular and plural forms are listed separately.
constexpr std::string_view FINDING_NOUNS[] = {"issue",     "issues",     "avisos",    "fallos",   "checks",
                                              "findings",  "insights",   "problems",  "failures", "problemas",
                                              "hallazgos", "advisories", "resultados"};
// These are prefixes, unlike the sets above: "summar" covers both "summary" and "summarize", and
// "priorit" covers "prioritize" and "priorities".
constexpr std::string_view ACTION_WORDS[] = {
    "review",  "summar",  "what",    "any",  "which",   "check",   "fix",       "correct",
    "resolve", "priorit", "biggest", "show", "look",    "run",     "rerun",     "refresh",
    "revisa",  "resume",  "qué",     "que",  "corrige", "arregla", "comprueba", "explica"};

// Gives no value for a missing key, a non-integer such as 3.0, a negative number or one above the
// cap. A caller can thus tell a bad count from a real zero.
std::optional<std::uint64_t> count(const Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // Negative numbers are stopped while still signed; the unsigned read below would turn -1 into
    // 18446744073709551615.
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)
        return std::nullopt;
    auto n = it->get<std::uint64_t>();
    if (n > MAX_COUNT)
        return std::nullopt;
    return n;
}

// Checks the form alone: exactly 64 hex digits in either case. Nothing here compares the hash with
// a source.
bool is_hex64(const Json &value) {
    if (!value.is_string() || value.get_ref<const std::string &>().size() != 64)
        return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char c : value.get_ref<const std::string &>())
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

template <std::size_t N>
bool any_equal(const std::vector<std::string> &words, const std::string_view (&set)[N]) {
    for (const auto &word : words)
        if (std::find(std::begin(set), std::end(set), word) != std::end(set))
            return true;
    return false;
}

// The singular is used for exactly one, so zero takes the plural: 1 and 0 give "1 failure and 0
// advisories".
std::string counts(const Texts &t, std::uint64_t failures, std::uint64_t advisories) {
    return std::to_string(failures) + " " + std::string(failures == 1 ? t.failure : t.failures) +
           std::string(t.conjunction) + std::to_string(advisories) + " " +
           std::string(advisories == 1 ? t.advisory : t.advisories);
}

// The common gate of guidance and finish: the parsed report when the review applies.
std::optional<Review> applicable(const Json *report, std::string_view message,
                                 const std::optional<std::string> &intent) {
    // All four features must be on; a single one switched off disables the review for the prompt
    // and the answer alike.
    for (auto key : {"integrations.chat.assistant.issueReview", "integrations.chat.assistant.enabled",
                     "integrations.chat.assistant.context.checks", "email.checks.enabled"})
        if (!build_info::enabled(key))
            return std::nullopt;
    // A turn that carries an explicit intent is left alone, whatever its value, and so is one
    // without a report.
    if (intent || !report)
        return std::nullopt;
    // The mere presence of the key replaces the wording test. Its value is not trusted yet:
    // parsing below still refuses a wrong type or an unknown word.
    bool proposes = report->is_object() && report->contains("proposeFixes");
    if (!proposes && !requested(message))
        return std::nullopt;
    auto review = Review::parse(*report);
    if (!review)
        return std::nullopt;
    // With its feature off, a proposal report is dropped whole instead of being treated as an
    // ordinary review.
    if (review->proposeFixes && !build_info::enabled("integrations.chat.assistant.findings.proposeFixes"))
        return std::nullopt;
    return review;
}

} // namespace

// Accepts a report entirely or not at all. The first missing, mistyped or contradictory field ends
// it with no value, so later code can use the counts and area numbers without checking them again.
std::optional<Review> Review::parse(const Json &value) {
    if (!value.is_object())
        return std::nullopt;
    Review review;
    auto version = value.find("version");
    if (version == value.end() || !version->is_number_integer() || *version != 1)
        return std::nullopt;
    auto path = value.find("path");
    if (path == value.end() || !path->is_string() || path->get_ref<const std::string &>().empty() ||
        path->get_ref<const std::string &>().size() > MAX_PATH_BYTES)
        return std::nullopt;
    auto hash = value.find("sourceHash");
    if (hash == value.end() || !is_hex64(*hash))
        return std::nullopt;
    auto failures = count(value, "failures");
    auto advisories = count(value, "advisories");
    auto total = count(value, "total");
    // The total must match its parts: 3 failures and 2 advisories need a total of 5. As the total
    // is capped as well, 600,000 of each is refused although each count alone would pass.
    if (!failures || !advisories || !total || *failures + *advisories != *total)
        return std::nullopt;
    review.failures = *failures;
    review.advisories = *advisories;
    review.total = *total;
    // The one optional field: absent is fine, but present with a wrong type rejects the report.
    if (auto propose = value.find("proposeFixes"); propose != value.end()) {
        if (!propose->is_string())
            return std::nullopt;
        const auto &text = propose->get_ref<const std::string &>();
        // The filter must fit the counts. With 3 failures and 2 advisories "all" is accepted,
        // while "issues" is refused because advisories remain. A proposal with no findings is
        // refused as well.
        if (review.total == 0 || (text != "all" && text != "issues" && text != "advisories") ||
            (text == "issues" && review.advisories != 0) || (text == "advisories" && review.failures != 0))
            return std::nullopt;
        review.proposeFixes = text;
    }
    auto scope = value.find("scope");
    // A JSON value that is not a string compares unequal to each of these, so the string read
    // below cannot meet another type.
    if (scope == value.end() ||
        !(*scope == "document" || *scope == "range" || *scope == "block" || *scope == "compiledRange"))
        return std::nullopt;
    review.scope = scope->get<std::string>();
    auto partial = value.find("partial");
    if (partial == value.end() || !partial->is_boolean())
        return std::nullopt;
    review.partial = partial->get<bool>();
    // An empty list is valid when both counts are zero, as the sums checked after the loop are
    // then zero too.
    auto areas = value.find("areas");
    if (areas == value.end() || !areas->is_array() || areas->size() > MAX_AREAS)
        return std::nullopt;
    std::uint64_t area_failures = 0, area_advisories = 0;
    for (const auto &entry : *areas) {
        if (!entry.is_object())
            return std::nullopt;
        auto category = entry.find("category");
        if (category == entry.end() || !category->is_string())
            return std::nullopt;
        auto known = std::find(AREA_KEYS.begin(), AREA_KEYS.end(), category->get_ref<const std::string &>());
        if (known == AREA_KEYS.end())
            return std::nullopt;
        // The category name becomes its index here, and because it was found in the key list it is
        // within range for the text arrays.
        Area area{static_cast<std::size_t>(known - AREA_KEYS.begin())};
        // A repeated category is refused rather than merged; otherwise its line would appear twice
        // in the summary.
        for (const auto &seen : review.areas)
            if (seen.area == area.area)
                return std::nullopt;
        auto f = count(entry, "failures");
        auto a = count(entry, "advisories");
        if (!f || !a)
            return std::nullopt;
        area.failures = *f;
        area.advisories = *a;
        area_failures += *f;
        area_advisories += *a;
        review.areas.push_back(area);
    }
    // The areas must account for every finding. With 3 failures in all, links 2 and images 1 pass,
    // but links 2 alone does not. A category may be left out when it has none.
    if (area_failures != review.failures || area_advisories != review.advisories)
        return std::nullopt;
    return review;
}

// Splits the message into lower-case words and accepts two patterns: a review verb with a target,
// or a finding noun with an action prefix. Word order and distance do not matter, so "Review my
// email" passes, while "Check this page" has neither a target nor a noun and fails.
bool requested(std::string_view message) {
    const std::string lower = support::unicode_lower(message);
    std::vector<std::string> words;
    std::string current;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        std::size_t start = pos;
        // Decoding moves pos past the whole character, so start to pos covers its bytes, however
        // many there are.
        char32_t c = support::next_char(lower, pos);
        // Anything that is not a letter ends a word, digits and apostrophes included: "what's"
        // becomes "what" and "s".
        bool letter =
            c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) : support::is_alphabetic(c);
        if (letter) {
            // Copies the original bytes instead of the decoded value, so "qué" stays comparable
            // with the UTF-8 literal in the word list.
            current.append(lower, start, pos - start);
        } else if (!current.empty()) {
            // The test for an empty word keeps runs of spaces or punctuation from adding blank
            // entries. The clear puts the moved-from string back into a known state.
            words.push_back(std::move(current));
            current.clear();
        }
    }
    // A message ending in a letter has no separator after its last word, so that word is added
    // here.
    if (!current.empty())
        words.push_back(std::move(current));
    if (any_equal(words, REVIEW_VERBS) && any_equal(words, REVIEW_TARGETS))
        return true;
    if (!any_equal(words, FINDING_NOUNS))
        return false;
    // One word may serve as both noun and action: "checks" alone passes, as it is a listed noun
    // and starts with "check". "Issues?" alone does not, since no prefix fits it.
    for (const auto &word : words)
        for (auto start : ACTION_WORDS)
            if (std::string_view(word).starts_with(start))
                return true;
    return false;
}

// Returns an empty string when the review does not apply, so the result can be appended without a
// test. Otherwise the base text is followed by at most one paragraph on the findings and at most
// one on editing.
std::string guidance(const Json *report, std::string_view message, const std::optional<std::string> &intent,
                     bool edits, bool automatic) {
    auto review = applicable(report, message, intent);
    if (!review)
        return "";
    std::string text(BASE_GUIDANCE);
    // A proposal takes precedence over the number of findings. One to five findings without a
    // proposal match no branch here; they are handled in the choice below.
    if (review->proposeFixes)
        text += std::string(PROPOSE_HEAD) + *review->proposeFixes + std::string(PROPOSE_TAIL);
    else if (review->total == 0)
        text += NO_FINDINGS;
    else if (review->total > FEW_FINDINGS)
        text += MANY_FINDINGS;
    if (!edits)
        text += NO_EDITS;
    else if (automatic)
        text += AUTOMATIC;
    else if (!review->proposeFixes && review->total >= 1 && review->total <= FEW_FINDINGS &&
             build_info::enabled("integrations.chat.assistant.questions"))
        text += FEW_FINDINGS_CHOICE;
    return text;
}

// Changes the answer in place, and leaves it untouched when the review does not apply or the
// answer has no text message. Call it once per answer: a second call would put another summary in
// front of the first.
void finish(Json &answer, const Json *report, std::string_view message,
            const std::optional<std::string> &intent, bool edits, bool automatic, std::string_view locale) {
    auto review = applicable(report, message, intent);
    if (!review || !answer.is_object() || !answer.contains("message") || !answer["message"].is_string())
        return;
    // Matches "es" exactly; any other locale, a longer form such as "es-MX" included, gets
    // English.
    const Texts &t = locale == "es" ? SPANISH : ENGLISH;

    std::string body = answer["message"].get<std::string>();
    // With more than five findings a question from the model is not shown, and the message that
    // came with it is replaced by the fixed help text of each listed area. The area sums ensure at
    // least one area here, so the body is not left empty. This must run before the question is
    // cleared at the end.
    if (review->total > FEW_FINDINGS && answer.contains("question") && !answer["question"].is_null()) {
        body.clear();
        for (const auto &area : review->areas) {
            if (!body.empty())
                body += "\n\n";
            body += t.help[area.area];
        }
    }

    // With 3 failures and 1 advisory this starts "Insights: 3 failures and 1 advisory." and a
    // blank line; one such line for each listed area follows.
    std::string summary =
        std::string(t.header_open) + counts(t, review->failures, review->advisories) + ".\n\n";
    for (const auto &area : review->areas)
        summary +=
            std::string(t.areas[area.area]) + ": " + counts(t, area.failures, area.advisories) + ".\n\n";
    if (review->partial)
        summary += std::string(t.partial) + "\n\n";
    // Any scope but the whole document adds the note that the results cover just the checked
    // selection.
    if (review->scope != "document")
        summary += std::string(t.scope) + "\n\n";

    std::string_view invitation;
    // Offered when the user still has a decision to make: edits are possible, none were requested
    // yet, and there are too many findings for a choice card.
    if (edits && !automatic && review->total > FEW_FINDINGS && !review->proposeFixes)
        invitation = t.invitation;

    std::size_t taken = summary.size() + invitation.size();
    // The summary and the invitation are kept whole and the body gets what is left. If those took
    // 1,200 bytes, 98,800 would remain. The comparison keeps the unsigned subtraction from
    // wrapping to a huge size.
    std::size_t room = taken < MESSAGE_LIMIT ? MESSAGE_LIMIT - taken : 0;
    answer["message"] =
        summary + std::string(support::cut_at_char_boundary(body, room)) + std::string(invitation);
    // A question survives only with edits allowed and one to five findings. The contains test
    // keeps a null question from being added to an answer that had none.
    if (!(edits && review->total >= 1 && review->total <= FEW_FINDINGS) && answer.contains("question"))
        answer["question"] = nullptr;
}

} // namespace chat_issue_review
