/*
 * Checks the input of a chat turn and turns the model's raw reply into an answer the application
 * can act on. The reply is parsed and rebuilt member by member, so only members that a build flag
 * or a validator admits get through, and kinds of answer that exclude each other are resolved or
 * refused. Edits pass through that step unexamined; finish_edits() must then run on the same
 * answer, with the source, to widen a lone spelling fix and replay the edits on a copy. Most
 * faults in a reply share one error code, while disabled features and size limits of the turn have
 * their own.
 */
#include "chat/answer.h"

#include <algorithm>

#include "context/build_info.h"
#include "chat/analysis.h"
#include "chat/context.h"
#include "chat/messages.h"
#include "chat/settings.h"
#include "chat/response_schema.h"
#include "support/text.h"
#include "support/unicode.h"

namespace chat {
namespace {

using support::Json;

constexpr std::size_t MAX_REPLY_BYTES = 400000;
constexpr std::size_t MAX_MESSAGE_BYTES = 100000;
constexpr std::size_t MAX_COMMIT_BYTES = 300;
constexpr std::size_t MAX_CLIENTS = 20;
constexpr std::size_t MAX_CLIENT_BYTES = 200;
constexpr std::size_t MAX_MODES = 3;
constexpr std::size_t MAX_PREVIEW_BYTES = 32000;
constexpr std::size_t MAX_ARTIFACTS = 2;
constexpr std::size_t MAX_ARTIFACT_NAME_BYTES = 200;
constexpr std::size_t MAX_ARTIFACT_BYTES = 120000;
constexpr std::size_t MAX_FINDINGS = 30;
constexpr std::size_t MAX_PROMPT_BYTES = 2000;
constexpr std::size_t MAX_LABEL_BYTES = 100;
constexpr std::size_t MAX_DESCRIPTION_BYTES = 300;
constexpr std::size_t MAX_ANSWER_BYTES = 2000;
constexpr std::size_t MAX_EDITS = 16;
constexpr std::size_t MAX_SOURCE_BYTES = 240000;
constexpr std::size_t MAX_MESSAGES = 16;
constexpr std::size_t MAX_ONE_MESSAGE_BYTES = 80000;
constexpr std::size_t MAX_ALL_MESSAGES_BYTES = 320000;
constexpr std::size_t MAX_SOURCE_PATH_BYTES = 1024;
// Counted in characters, unlike the byte limits around it, so that a window never cuts through a
// multi-byte character.
constexpr std::size_t ANCHOR_CHARACTERS = 48;
constexpr std::size_t MAX_SPELLING_AFTER_BYTES = 160;

constexpr std::string_view ARTIFACT_EXTENSIONS[] = {"md",  "htm", "html", "css", "txt",
                                                    "jsx", "tsx", "mjml", "json"};
constexpr std::string_view SOURCE_EXTENSIONS[] = {"md", "htm", "html", "css", "jsx", "tsx", "vue", "mjml"};
constexpr std::string_view MODES[] = {"light", "dark", "forced_dark"};

const std::string INVALID = "chat_invalid_response";

bool on(std::string_view key) {
    return build_info::enabled(key);
}

bool blank(std::string_view text) {
    return support::trim_unicode(text).empty();
}

// A member of the model's object, or null when it is missing.
const Json &member(const Json &object, const char *name) {
    // Static, so that the reference returned for a missing member stays valid after the call.
    static const Json null_value;
    auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

// An empty array counts as nothing asked for, so a reply that fills unused members with [] does
// not run into the exclusion rules in normalize_answer().
bool non_empty_array(const Json &value) {
    return value.is_array() && !value.empty();
}

// The question text rule: a string, not blank, at most `limit` bytes before trimming; trimmed.
Result<std::string> question_text(const Json &value, std::size_t limit) {
    if (!value.is_string())
        return fail(INVALID);
    const auto &text = value.get_ref<const std::string &>();
    if (text.size() > limit || blank(text))
        return fail(INVALID);
    return std::string(support::trim_unicode(text));
}

// The dot is searched only after the last slash, so "v1.2/index" has no extension. Letter case is
// kept: validate() lowers it before comparing, artifacts() does not, so an artifact called
// "Page.HTML" is refused.
std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

template <std::size_t N> bool among(std::string_view text, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), text) != std::end(set);
}

// Rebuilds the request from the client names and modes alone, so other members the model added are
// dropped. One bad entry refuses the whole request. Empty client and mode lists pass here.
Result<Json> screenshot_request(const Json &request) {
    if (!request.is_object() || !request.contains("clients") || !request["clients"].is_array())
        return fail(INVALID);
    const Json &clients = request["clients"];
    if (clients.size() > MAX_CLIENTS)
        return fail(INVALID);
    Json kept = Json::array();
    for (const auto &entry : clients) {
        if (!entry.is_object())
            return fail(INVALID);
        const Json &client = member(entry, "client");
        const Json &modes = member(entry, "modes");
        if (!client.is_string() || client.get_ref<const std::string &>().size() > MAX_CLIENT_BYTES ||
            blank(client.get_ref<const std::string &>()) || !modes.is_array() || modes.size() > MAX_MODES)
            return fail(INVALID);
        for (const auto &mode : modes)
            if (!mode.is_string() || !among(mode.get_ref<const std::string &>(), MODES))
                return fail(INVALID);
        kept.push_back(
            Json{{"client", std::string(support::trim_unicode(client.get_ref<const std::string &>()))},
                 {"modes", modes}});
    }
    return Json{{"clients", std::move(kept)}};
}

// The data arrives as JSON text inside a string, and the caller has already checked that it is
// one. It is parsed only to prove that it holds an acceptable object; the answer keeps the
// original text.
Status preview_data(const Json &value) {
    const auto &text = value.get_ref<const std::string &>();
    if (text.size() > MAX_PREVIEW_BYTES)
        return fail(INVALID);
    auto parsed = support::parse_json(text);
    if (!parsed || !parsed->is_object() || !chat_context::json_data_with_limit(*parsed, INVALID))
        return fail(INVALID);
    return {};
}

Result<Json> artifacts(const Json &value) {
    if (value.size() > MAX_ARTIFACTS)
        return fail(INVALID);
    Json kept = Json::array();
    for (const auto &entry : value) {
        // One arm of the conditional is a temporary, so the result is a copy whose life the
        // reference extends; it does not point into `entry`.
        const Json &name = entry.is_object() ? member(entry, "name") : Json();
        const Json &content = entry.is_object() ? member(entry, "content") : Json();
        if (!name.is_string() || !content.is_string())
            return fail(INVALID);
        const auto &n = name.get_ref<const std::string &>();
        const auto &c = content.get_ref<const std::string &>();
        if (n.size() > MAX_ARTIFACT_NAME_BYTES || !chat_context::valid_path(n) ||
            !among(extension_of(n), ARTIFACT_EXTENSIONS) || c.size() > MAX_ARTIFACT_BYTES || blank(c))
            return fail(INVALID);
        kept.push_back(Json{{"name", n}, {"content", c}});
    }
    return kept;
}

// Offers two to four choices, each with a label and an answer that must not be blank and are
// trimmed. The description has to be a string but may be empty, and is kept as it came.
Result<Json> question(const Json &value) {
    if (!value.is_object())
        return fail(INVALID);
    std::string prompt = LX_TRY(question_text(member(value, "prompt"), MAX_PROMPT_BYTES));
    const Json &options = member(value, "options");
    if (!options.is_array() || options.size() < 2 || options.size() > 4)
        return fail(INVALID);
    Json kept = Json::array();
    for (const auto &option : options) {
        if (!option.is_object())
            return fail(INVALID);
        const Json &description = member(option, "description");
        if (!description.is_string() ||
            description.get_ref<const std::string &>().size() > MAX_DESCRIPTION_BYTES)
            return fail(INVALID);
        std::string label = LX_TRY(question_text(member(option, "label"), MAX_LABEL_BYTES));
        std::string answer = LX_TRY(question_text(member(option, "answer"), MAX_ANSWER_BYTES));
        kept.push_back(
            Json{{"label", std::move(label)}, {"description", description}, {"answer", std::move(answer)}});
    }
    return Json{{"prompt", std::move(prompt)}, {"options", std::move(kept)}};
}

// Whether `needle` occurs at a second place starting after `first`.
bool occurs_again(std::string_view text, std::string_view needle, std::size_t first) {
    // Starting one byte further on also finds overlapping matches: "aa" in "aaa" is found at 0 and
    // again at 1. The replay in finish_edits() counts without overlap and would see one match
    // there.
    return support::find_bytes(text, needle, first + 1).has_value();
}

// Admits only text that reads as words, so no markup can enter through a widened fix. "re-use"
// passes, "2024" fails for want of a letter, and "<b>" fails at its first character.
bool spelling_replacement(std::string_view after) {
    if (after.empty() || after.size() > MAX_SPELLING_AFTER_BYTES)
        return false;
    bool letter = false;
    std::size_t pos = 0;
    while (pos < after.size()) {
        char32_t c = support::next_char(after, pos);
        bool is_letter =
            c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) : support::is_alphabetic(c);
        bool is_digit = c < 0x80 ? (c >= '0' && c <= '9') : support::is_numeric(c);
        letter = letter || is_letter;
        if (!is_letter && !is_digit && c != ' ' && c != '\'' && c != '-' && c != U'\u2019')
            return false;
    }
    return letter;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) until a lead byte is reached, and counts
// that as one character. From position 2 in "é" (C3 A9) one step passes A9 and lands on C3 at 0.
// Stops early at the start of the text.
std::size_t back_characters(std::string_view text, std::size_t pos, std::size_t count) {
    while (count > 0 && pos > 0) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
            --pos;
        --count;
    }
    return pos;
}

// next_char moves `pos` past one whole character; the walk stops early at the end of the text.
std::size_t forward_characters(std::string_view text, std::size_t pos, std::size_t count) {
    while (count > 0 && pos < text.size()) {
        support::next_char(text, pos);
        --count;
    }
    return pos;
}

// Widens a lone spelling fix to a context window that names its occurrence uniquely.
void anchor_spelling(Json &edits, const Source &source, const chat_context::AssistantContext &context) {
    // Every early return leaves the edit as the model wrote it, and the replay in finish_edits()
    // then judges it.
    if (!edits.is_array() || edits.size() != 1 || !edits[0].is_object())
        return;
    Json &edit = edits[0];
    const Json &before = member(edit, "before");
    const Json &after = member(edit, "after");
    if (!before.is_string() || before.get_ref<const std::string &>().empty() || !after.is_string() ||
        member(edit, "path") != source.path)
        return;
    const std::string_view content = source.content;
    const auto &b = before.get_ref<const std::string &>();
    auto first = support::find_bytes(content, b);
    // A word that occurs once already names its place, so only a repeated one is widened.
    if (!first || !occurs_again(content, b, *first) ||
        !spelling_replacement(after.get_ref<const std::string &>()))
        return;
    auto range = captured_spelling_range(context, source);
    // The captured range must still hold exactly the text the model wants replaced; otherwise it
    // says nothing about which occurrence is meant.
    if (!range || content.substr(range->first, range->second - range->first) != b)
        return;
    std::size_t start = back_characters(content, range->first, ANCHOR_CHARACTERS);
    std::size_t end = forward_characters(content, range->second, ANCHOR_CHARACTERS);
    std::string_view window = content.substr(start, end - start);
    auto window_first = support::find_bytes(content, window);
    // Repeated passages can make even the window ambiguous. The whole source cannot occur twice in
    // itself, so it is the last resort.
    if (window_first && occurs_again(content, window, *window_first)) {
        start = 0;
        end = content.size();
        window = content;
    }
    // Only the captured range changes; the text around it is copied. In "teh cat, teh dog" with
    // range 9 to 12 and the fix "the", the window is the whole text and the new text is "teh cat,
    // the dog". It is built before the assignments below because `after` refers into the edit
    // being overwritten.
    std::string new_after = std::string(content.substr(start, range->first - start)) +
                            after.get_ref<const std::string &>() +
                            std::string(content.substr(range->second, end - range->second));
    edit["before"] = std::string(window);
    edit["after"] = std::move(new_after);
}

// Judges shape only, without looking for the text in the source. An empty `after` is allowed and
// deletes the passage.
bool well_formed_edit(const Json &edit, const Source &source) {
    if (!edit.is_object() || edit.size() != 3)
        return false;
    const Json &path = member(edit, "path");
    const Json &before = member(edit, "before");
    const Json &after = member(edit, "after");
    return path == source.path && before.is_string() && !before.get_ref<const std::string &>().empty() &&
           before.get_ref<const std::string &>().size() <= MAX_SOURCE_BYTES && after.is_string() &&
           after.get_ref<const std::string &>().size() <= MAX_SOURCE_BYTES;
}

} // namespace

Status validate(const std::vector<Message> &messages, const Source *source) {
    if (messages.empty() || messages.size() > MAX_MESSAGES || messages.back().role != Role::user)
        return fail("chat_invalid_request");
    std::size_t total = 0;
    for (const auto &message : messages) {
        if (blank(message.content) || message.content.size() > MAX_ONE_MESSAGE_BYTES)
            return fail("chat_invalid_request");
        total += message.content.size();
    }
    // A turn may go without a source, but one that is present must pass every test. The extension
    // is lowered first, so "Mail.HTML" is accepted.
    if (source) {
        bool valid_source = on("integrations.chat.sourceContext") &&
                            source->content.size() <= MAX_SOURCE_BYTES &&
                            source->path.size() <= MAX_SOURCE_PATH_BYTES;
        valid_source = valid_source && chat_context::valid_path(source->path) &&
                       among(support::ascii_lower(extension_of(source->path)), SOURCE_EXTENSIONS);
        if (!valid_source)
            return fail("chat_invalid_source");
    }
    // The sum needs its own limit because the single ones allow far more: four messages of 80000
    // bytes just fit into 320000, a fifth does not. It is tested last, so malformed input is
    // reported before excess size.
    if (total > MAX_ALL_MESSAGES_BYTES)
        return fail("chat_context_limit");
    return {};
}

bool can_edit(std::string_view service, bool source_open) {
    return source_open && on("integrations.chat.sourceEdits") &&
           on("integrations.chat.assistant.edits." + std::string(service));
}

// Absent and "review" both mean that edits wait for the user. "apply" yields true or an error and
// is never quietly lowered to review, so a caller learns that automatic edits are not possible.
Result<bool> automatic_edit_mode(const std::optional<std::string> &mode, bool edits) {
    if (!mode || *mode == "review")
        return false;
    if (*mode != "apply")
        return fail("chat_invalid_request");
    if (edits && on("integrations.chat.assistant.edits.autoApply") && on("workspace.editing") &&
        on("editor.undoRedo"))
        return true;
    return fail("chat_disabled");
}

Result<Json> normalize_answer(std::string_view reply, bool edits) {
    const std::string_view trimmed = support::trim_unicode(reply);
    if (trimmed.empty() || trimmed.size() > MAX_REPLY_BYTES)
        return fail(INVALID);
    std::string_view json_text = trimmed;
    // Cuts off a Markdown fence: 7 bytes in front and 3 behind, 10 together. A 12-byte reply with
    // {} between the fences leaves the 2 bytes at position 7.
    if (trimmed.size() >= 10 && trimmed.starts_with("```json") && trimmed.ends_with("```"))
        json_text = support::trim_unicode(trimmed.substr(7, trimmed.size() - 10));
    // Text that does not parse becomes null and so takes the plain-text path below instead of
    // failing.
    Json model = support::parse_json(json_text).value_or(Json());

    const Json &message = model.is_object() ? member(model, "message") : Json();
    // Without a usable message, the whole trimmed reply, fence included, becomes the message. Such
    // an answer has no other member, not even `edits`, which finish_edits() accepts as nothing to
    // do.
    if (!message.is_string() || blank(message.get_ref<const std::string &>())) {
        if (trimmed.size() > MAX_MESSAGE_BYTES)
            return fail(INVALID);
        return Json{{"message", std::string(trimmed)}};
    }
    if (message.get_ref<const std::string &>().size() > MAX_MESSAGE_BYTES)
        return fail(INVALID);

    Json answer = Json::object();
    answer["message"] = message;

    const Json &action = member(model, "action");
    std::string kept_action;
    // An action that this build does not offer is dropped to null and does not fail the reply.
    if (action.is_string())
        for (const auto &[name, description] : available_actions())
            if (name == action.get_ref<const std::string &>())
                kept_action = name;
    answer["action"] = kept_action.empty() ? Json() : Json(kept_action);

    const Json &model_edits = member(model, "edits");
    // Null here means that edits are off for this turn or that the model sent no array. The
    // entries themselves are copied unchecked; finish_edits() examines them.
    answer["edits"] = model_edits.is_array() && edits ? model_edits : Json();

    if (on("integrations.chat.workflow.gitCommits.enabled")) {
        const Json &commit = member(model, "commitMessage");
        if (commit.is_string()) {
            const auto &text = commit.get_ref<const std::string &>();
            // An unsuitable commit message is left out while the rest of the answer stands. It
            // must fit on one line; the length is measured before trimming.
            if (text.size() <= MAX_COMMIT_BYTES && !blank(text) &&
                text.find_first_of("\r\n") == std::string::npos)
                answer["commitMessage"] = std::string(support::trim_unicode(text));
        }
    }

    if (kept_action == "run_screenshots" && on("integrations.chat.assistant.screenshots.automation")) {
        const Json &request = member(model, "screenshotRequest");
        // While screenshot preferences are off, an empty client list selects nothing and is
        // treated as no request. With preferences on it is passed along as an empty list.
        bool empty_without_preferences = request.is_object() && request.contains("clients") &&
                                         request["clients"].is_array() && request["clients"].empty() &&
                                         !on("integrations.chat.assistant.screenshots.preferences");
        if (!request.is_null() && !empty_without_preferences)
            answer["screenshotRequest"] = LX_TRY(screenshot_request(request));
    }

    if (on("integrations.chat.assistant.tasks.personalization")) {
        const Json &preview = member(model, "previewData");
        // Anything but a string is ignored, whereas a string with bad content fails the whole
        // reply.
        if (preview.is_string()) {
            LX_TRY_VOID(preview_data(preview));
            answer["previewData"] = preview;
        }
    }

    if (on("integrations.chat.assistant.artifacts")) {
        const Json &model_artifacts = member(model, "artifacts");
        if (model_artifacts.is_array())
            answer["artifacts"] = LX_TRY(artifacts(model_artifacts));
    }

    if (on("integrations.chat.assistant.screenshots.annotations")) {
        const Json &findings = member(model, "findings");
        if (findings.is_array()) {
            if (findings.size() > MAX_FINDINGS)
                return fail(INVALID);
            answer["findings"] = findings;
        }
    }

    bool has_question = false;
    // A question has to be answered before anything is done, so the action, the edits and the
    // screenshot request collected above are taken back.
    if (on("integrations.chat.assistant.questions") && !member(model, "question").is_null()) {
        answer["question"] = LX_TRY(question(member(model, "question")));
        answer["action"] = nullptr;
        answer["edits"] = Json::array();
        answer.erase("screenshotRequest");
        has_question = true;
    }

    bool has_image_edit = false;
    // A question takes precedence, and an image edit beside it is dropped. An image edit in turn
    // clears the other work of the answer, while findings remain.
    if (on("integrations.chat.assistant.imageEditing.enabled") && !member(model, "imageEdit").is_null() &&
        !has_question) {
        answer["imageEdit"] = member(model, "imageEdit");
        answer["edits"] = Json::array();
        answer["action"] = nullptr;
        for (auto name : {"screenshotRequest", "artifacts", "previewData", "commitMessage"})
            answer.erase(name);
        has_image_edit = true;
    }

    Json settings = LX_TRY(chat_settings::validate_changes(member(model, "settingsChange")));
    if (!settings.is_null()) {
        // Conflicts are mostly looked up in the model's own object, because the answer may already
        // have lost the member: edits sent while editing is off are null in the answer, yet still
        // conflict here. An unknown action does not, as only `kept_action` is tested.
        if (has_question || !kept_action.empty() || has_image_edit || non_empty_array(model_edits) ||
            !member(model, "previewData").is_null() || non_empty_array(member(model, "artifacts")) ||
            !member(model, "commitMessage").is_null())
            return fail("chat_settings_invalid");
        answer["settingsChange"] = std::move(settings);
    }

    Json analysis = LX_TRY(chat_analysis::request(member(model, "analysisRequest")));
    if (!analysis.is_null()) {
        // An analysis request asks for facts before the real answer, so it must come without other
        // work. A question or an image edit conflicts even when its feature is off, since the
        // model's members are tested and not the answer's.
        if (!kept_action.empty() || !member(model, "question").is_null() ||
            !member(model, "imageEdit").is_null() || !member(model, "previewData").is_null() ||
            !member(model, "screenshotRequest").is_null() || !member(model, "commitMessage").is_null() ||
            non_empty_array(model_edits) || non_empty_array(member(model, "artifacts")) ||
            non_empty_array(member(model, "settingsChange")))
            return fail("chat_analysis_invalid");
        answer["analysisRequest"] = std::move(analysis);
    }
    return support::sort_keys(answer);
}

Status finish_edits(Json &answer, const Source *source, const chat_context::AssistantContext &context) {
    if (!answer.is_object() || !answer.contains("edits"))
        return {};
    Json &edits = answer["edits"];
    // Must precede the replay: the bare misspelled word occurs more than once and would fail the
    // exactly-once rule, which its widened form meets.
    if (source)
        anchor_spelling(edits, *source, context);
    if (!edits.is_array() || edits.empty())
        return {};
    if (!source)
        return fail(INVALID);
    // Beyond the limit every edit must at least be well formed, so that "chat_context_limit" is
    // reported for a list that is too long and not for a broken one.
    if (edits.size() > MAX_EDITS)
        for (const auto &edit : edits)
            if (!well_formed_edit(edit, *source))
                return fail(INVALID);

    // Each edit is matched against the text left by the ones before it, so their order matters.
    // The copy is discarded at the end; the source itself stays unchanged.
    std::string working = source->content;
    // A list that is too long is replayed for its first 17 edits only: with 20 edits, a mismatch
    // among those 17 gives the invalid code, otherwise the limit code follows after the loop.
    const std::size_t checked = std::min(edits.size(), MAX_EDITS + 1);
    for (std::size_t i = 0; i < checked; ++i) {
        const Json &edit = edits[i];
        if (!edit.is_object())
            return fail(INVALID);
        const Json &path = member(edit, "path");
        const Json &before = member(edit, "before");
        const Json &after = member(edit, "after");
        if (path != source->path || !before.is_string() || before.get_ref<const std::string &>().empty() ||
            !after.is_string())
            return fail(INVALID);
        const auto &b = before.get_ref<const std::string &>();
        const auto &a = after.get_ref<const std::string &>();
        // Exactly once, counting matches from the start without overlap.
        auto first = support::find_bytes(working, b);
        // The second search starts behind the first match. A passage that is missing or repeated
        // is refused, because the place to change would be unknown.
        if (!first || support::find_bytes(working, b, *first + b.size()) || a.size() > MAX_SOURCE_BYTES)
            return fail(INVALID);
        // `b` was found in `working`, so the subtraction cannot wrap. A text of 239990 bytes that
        // swaps 5 bytes for 20 would reach 240005 and is refused.
        if (working.size() - b.size() + a.size() > MAX_SOURCE_BYTES)
            return fail(INVALID);
        working.replace(*first, b.size(), a);
    }
    if (edits.size() > MAX_EDITS)
        return fail("chat_context_limit");
    return {};
}

} // namespace chat
