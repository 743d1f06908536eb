// The assistant's image edits: the edit part of an answer, the images a turn shows the model, the
// request to the OpenAI image-edits API, proposals at the stored image's size and format, and
// writing (and committing) an edited image.
#include <algorithm>
#include <limits>

#include "app/ai_mock.h"
#include "chat/backend.h"
#include "chat/context.h"
#include "chat/images.h"
#include "chat/services.h"
#include "context/build_info.h"
#include "git/chat_git.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "project/project.h"
#include "project/standalone_files.h"
#include "support/base64.h"
#include "support/random.h"
#include "support/unicode.h"

namespace chat_images {

namespace imaging = platform::imaging;
namespace http = platform::http_client;
using imaging::Codec;

namespace {

constexpr std::string_view PROMPT_HEAD = "Edit the supplied image as requested: ";
constexpr std::string_view PROMPT_TAIL =
    "Preserve its composition, all unaffected details and its existing transparent or opaque background. "
    "Do not add text, watermarks, borders or a new canvas. Only perform the requested change.";

bool on(std::string_view key) {
    return build_info::enabled(key);
}

// Empty for an image without a source file. A proposal stores this answer so that check_proposal
// can compare it with a later one.
std::optional<std::string> head_of(const std::optional<fs::path> &source) {
    if (!source)
        return std::nullopt;
    return git_head(*source);
}

// Only files of the window's own project are replaced without a confirmation or committed: an
// image dropped from elsewhere on disk belongs to no repository the user opened here.
bool inside_project(const Input &input, const fs::path &file) {
    // Without a project root the answer is false, which rules out both the automatic replacement
    // and the commit.
    return input.root && project::path_within(file, *input.root);
}

// Changes ASCII letters alone, which is enough for the extensions compared in apply.
std::string lower_ascii(std::string text) {
    for (auto &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first line of the prompt, at most 120 characters; "Update image" for an empty prompt.
std::string commit_line(std::string_view prompt) {
    if (prompt.empty())
        return "Update image";
    // Without a line break find answers npos, and substr then takes the whole prompt.
    std::string_view line = prompt.substr(0, prompt.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    std::size_t at = 0, count = 0;
    // next_char moves `at` past one whole character, so the cut cannot split a multi-byte one. A
    // line of 200 two-byte letters is cut after 120 of them, at byte 240.
    while (at < line.size() && count < COMMIT_LINE_CHARACTERS) {
        support::next_char(line, at);
        ++count;
    }
    return std::string(line.substr(0, at));
}

// Turns an edited picture into a proposal. It is encoded at the stored image's size and format,
// checked, and then either applied at once or kept in the window's table until chat_image_apply
// asks for it by id.
Result<ImageResult> prepare(shell::App &app, std::string_view window, std::string_view id,
                            std::string_view prompt, const Decoded &edited,
                            std::optional<connection_profiles::Scope> scope) {
    Input input = LX_TRY(get_input(app, window, id));
    // The stored bytes are immutable and were checked when stored: their size and format stand.
    auto written = imaging::encode_picture(edited, input.codec, input.width, input.height, 95);
    if (!written)
        return fail("chat_image_type");
    Bytes encoded = share(std::move(*written));
    // The limit is tested on the newly encoded bytes, since their size differs from that of the
    // picture the service sent.
    if (encoded->size() > EDITED_LIMIT)
        return fail("chat_image_limit");
    Proposal proposal{support::uuid_v4(), input, std::string(prompt), head_of(input.source), scope, encoded};
    LX_TRY_VOID(check_proposal(app, window, proposal));
    // An edit that qualifies for automatic replacement goes straight to apply, unconfirmed and
    // without entering the table. apply repeats these tests on the file as it is then, so a change
    // in between still stops the write.
    if (on("integrations.chat.assistant.imageEditing.replace.gitAutomatic") && input.source &&
        inside_project(input, *input.source) && recoverable(*input.source, *input.bytes))
        return apply(app, window, proposal, false, std::nullopt);
    // The reply is built before the lock is taken, which keeps the Base64 work outside it, and
    // before the proposal is moved into the table.
    ImageResult reply = LX_TRY(result(proposal, input, false, std::nullopt, std::nullopt));
    auto windows = LX_TRY(lock_windows(app));
    WindowImages &entry = (*windows)[std::string(window)];
    // A full table refuses the new proposal and leaves the older ones in place; apply makes room
    // by erasing the one it has written.
    if (entry.proposals.size() >= PROPOSALS_PER_WINDOW)
        return fail("chat_image_limit");
    entry.proposals.emplace(proposal.id, std::move(proposal));
    return reply;
}

} // namespace

void to_json(support::Json &out, const ImageResult &r) {
    out = support::Json::object();
    out["id"] = r.id;
    out["name"] = r.name;
    // A missing path, warning or commit is written as null, so the reply has the same keys in each
    // case.
    out["path"] = r.path ? Json(*r.path) : Json();
    out["before"] = r.before;
    out["after"] = r.after;
    out["applied"] = r.applied;
    out["saveAs"] = r.saveAs;
    out["attachment"] = r.attachment;
    out["warning"] = r.warning ? Json(*r.warning) : Json();
    out["commit"] = r.commit ? Json(*r.commit) : Json();
}

// Decides by word lists whether a message asks for an edit. A veto found anywhere wins over the
// verbs, so "explain how to crop this" is no request. edit_action and carried_request both rely on
// this answer, so a change to the lists affects both.
bool requested_edit(std::string_view message) {
    const std::string text = support::unicode_lower(message);
    static constexpr std::string_view VETOES[] = {"do not",        "don't",       "don\u2019t", "never ",
                                                  "describe",      "explain",     "review",     "no cambies",
                                                  "no modifiques", "solo explica"};
    for (auto veto : VETOES)
        if (support::find_bytes(text, veto))
            return false;
    static constexpr std::string_view VERBS[] = {
        "change",  "recolor", "recolour", "make ",  "edit ",    "turn ", "replace",
        "remove ", "resize",  "crop",     "adjust", "tint",     "paint", "modify",
        "cambia",  "pon ",    "haz ",     "edita",  "modifica", "quita", "elimina"};
    // Trimming lets a verb count as the first word after leading Unicode blanks, which is_blank
    // does not know.
    const std::string_view trimmed = support::trim_unicode(text);
    for (auto verb : VERBS) {
        if (trimmed.starts_with(verb))
            return true;
        // The search starts at byte 1, so there is a byte before each match to look at. In "please
        // crop it" the verb is found at 7 after a space and counts; in "outcrop" it follows a "t"
        // and does not. Verbs listed with a trailing space must also end there, so "makes" is not
        // "make ".
        for (auto at = support::find_bytes(text, verb, 1); at; at = support::find_bytes(text, verb, *at + 1))
            if (is_blank(text[*at - 1]))
                return true;
    }
    return false;
}

// Picks the message that stands as the edit request of this turn. A request that asks for an edit
// stands for itself; otherwise the earlier one is carried over, provided it asked for an edit, is
// among the user's messages and is not turned down by the new text.
std::optional<std::string> carried_request(std::string_view request,
                                           const std::optional<std::string> &earlier,
                                           const std::vector<std::string> &user_messages) {
    if (requested_edit(request))
        return std::string(request);
    if (!earlier || !requested_edit(*earlier))
        return std::nullopt;
    // The match must be exact, so an earlier request that was shortened or reworded on the way is
    // not carried over.
    if (std::find(user_messages.begin(), user_messages.end(), *earlier) == user_messages.end())
        return std::nullopt;
    const std::string lowered = support::unicode_lower(request);
    // The trailing blank keeps longer words apart: "note the sky" does not start with "no ".
    for (std::string_view refusal : {"no ", "don't ", "do not ", "solo "})
        if (std::string_view(lowered).starts_with(refusal))
            return std::nullopt;
    return earlier;
}

// Checks an edit action against the images on offer and the user's message, and builds a fresh
// object with only the id and the trimmed prompt. Other members of the value are dropped.
Result<Json> edit_action(const Json &value, const std::vector<std::string> &ids, std::string_view message) {
    LX_TRY_VOID(require("openai"));
    if (!value.is_object())
        return fail("chat_image_request");
    auto id = value.find("id");
    auto prompt = value.find("prompt");
    if (id == value.end() || !id->is_string() || prompt == value.end() || !prompt->is_string())
        return fail("chat_image_request");
    const std::string &id_text = id->get_ref<const std::string &>();
    const std::string &prompt_text = prompt->get_ref<const std::string &>();
    // The prompt's limit counts bytes before trimming, so surrounding blanks use it up too.
    if (std::find(ids.begin(), ids.end(), id_text) == ids.end() || prompt_text.size() > PROMPT_LIMIT)
        return fail("chat_image_request");
    const std::string_view trimmed = support::trim_unicode(prompt_text);
    if (trimmed.empty())
        return fail("chat_image_request");
    // A well-formed action is still refused unless the message itself asks for an edit.
    if (!requested_edit(message))
        return fail("chat_image_not_requested");
    Json action = Json::object();
    action["id"] = id_text;
    action["prompt"] = std::string(trimmed);
    return action;
}

Result<Input> get_input(shell::App &app, std::string_view window, std::string_view id) {
    // The input is copied inside the block so that the lock is gone before ensure_input runs. The
    // caller gets its own copy, which later changes to the table do not alter.
    Input copy;
    {
        auto windows = LX_TRY(lock_windows(app));
        auto entry = windows->find(std::string(window));
        if (entry == windows->end())
            return fail("chat_image_missing");
        auto input = entry->second.inputs.find(std::string(id));
        if (input == entry->second.inputs.end())
            return fail("chat_image_missing");
        copy = input->second;
    }
    LX_TRY_VOID(ensure_input(app, window, copy));
    return copy;
}

// Builds the images for the model in the order of `ids`. The first failure ends the whole call, so
// there is no partial list.
Result<std::vector<chat_context::AssistantImage>> vision(shell::App &app, std::string_view window,
                                                         const std::vector<std::string> &ids) {
    std::vector<chat_context::AssistantImage> images;
    if (ids.empty())
        return images;
    LX_TRY_VOID(require("attachments.enabled"));
    if (ids.size() > IMAGES_PER_WINDOW)
        return fail("chat_image_limit");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Looks for the id among those before it; finding the end of that range means it is new.
        // For a, b, a the third is found at position 0 instead of 2 and the call fails.
        if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
            ids.begin() + static_cast<std::ptrdiff_t>(i))
            return fail("chat_image_request");
        const Input input = LX_TRY(get_input(app, window, ids[i]));
        std::string sent;
        // A small enough image is sent as stored, in its own format. A larger one is decoded and
        // sent as a JPEG.
        if (input.bytes->size() <= MODEL_IMAGE_LIMIT) {
            sent = LX_TRY(chat_images::data(*input.bytes));
        } else {
            const Decoded decoded = LX_TRY(decode(*input.bytes));
            // The largest size of the same shape within 1400 x 1400, enlarging a smaller image.
            const double scale =
                std::min(double(MODEL_SIDE) / decoded.width, double(MODEL_SIDE) / decoded.height);
            // For 2800 x 700 the scale is the smaller of 0.5 and 2, which gives 1400 x 350. The
            // lower bound matters for thin strips: 10000 x 2 has scale 0.14, and its height of
            // 0.28 would round to 0 without it.
            const auto width = std::clamp<std::uint32_t>(
                static_cast<std::uint32_t>(std::lround(decoded.width * scale)), 1, MODEL_SIDE);
            const auto height = std::clamp<std::uint32_t>(
                static_cast<std::uint32_t>(std::lround(decoded.height * scale)), 1, MODEL_SIDE);
            // JPEG has no transparency, so the picture has to be flattened first.
            auto jpeg = imaging::flattened_jpeg(decoded, width, height, 85);
            if (!jpeg)
                return fail("chat_image_type");
            sent = LX_TRY(chat_images::data(*jpeg));
        }
        // The digest is the stored image's, even when the bytes sent are the reduced JPEG.
        images.push_back(chat_context::AssistantImage{"Attached image " + input.name + " (" + input.id + ")",
                                                      input.name, input.digest, std::move(sent)});
    }
    return images;
}

// Takes the bytes of an edit already made and joins the path of chat_image_edit at prepare, so the
// same size, format and proposal rules hold.
Result<ImageResult> prepare_result(shell::App &app, std::string_view window, std::string_view id,
                                   std::string_view prompt, std::string_view bytes,
                                   std::optional<connection_profiles::Scope> scope) {
    const Decoded edited = LX_TRY(decode(bytes));
    return prepare(app, window, id, prompt, edited, std::move(scope));
}

// Tells whether a proposal may still be used: its input must pass ensure_input, its scope must be
// present and current, and the head recorded for its source must be unchanged. It is run when the
// proposal is made and again before it is written, since time passes in between.
Status check_proposal(shell::App &app, std::string_view window, const Proposal &proposal) {
    LX_TRY_VOID(ensure_input(app, window, proposal.input));
    if (!proposal.scope)
        return fail("lanternix_profile_required");
    LX_TRY_VOID(proposal.scope->ensure_current(window));
    // Without a source or a recorded head there is nothing to compare, and the proposal passes.
    if (!proposal.input.source || !proposal.git_head)
        return {};
    if (head_of(proposal.input.source) != proposal.git_head)
        return fail("chat_image_changed");
    return {};
}

// Builds the reply for a pending or an applied edit. The before and after pictures come from the
// proposal; `input` is the image as it stands now, and supplies the name, the path and the
// attachment.
Result<ImageResult> result(const Proposal &proposal, const Input &input, bool applied,
                           std::optional<std::string> warning, std::optional<std::string> commit) {
    ImageResult r;
    r.id = proposal.id;
    r.name = input.name;
    if (input.source) {
        // Bytes that are not UTF-8 become U+FFFD.
        const std::string raw = input.source->string();
        // The path goes into a JSON reply, which must be valid UTF-8, while a Linux file name may
        // hold other bytes.
        std::string text;
        for (std::size_t at = 0; at < raw.size();) {
            const std::size_t from = at;
            const char32_t c = support::next_char(raw, at);
            if (c == 0xFFFD && raw.compare(from, at - from, "\xEF\xBF\xBD") != 0)
                text += "\xEF\xBF\xBD";
            else
                text.append(raw, from, at - from);
        }
        r.path = std::move(text);
    }
    r.before = LX_TRY(chat_images::data(*proposal.input.bytes));
    r.after = LX_TRY(chat_images::data(*proposal.edited));
    r.applied = applied;
    // Read from the proposal and not from `input`, which has gained a source once a Save As is
    // done. The flag therefore stays true in that reply.
    r.saveAs = !proposal.input.source.has_value();
    // The attachment shows the stored image before an edit is applied and the edited one after:
    // the same bytes, whose data URL (megabytes of Base64) is built once.
    if (input.bytes == proposal.input.bytes)
        r.attachment = Attachment{input.id, input.name, r.before};
    else if (input.bytes == proposal.edited)
        r.attachment = Attachment{input.id, input.name, r.after};
    else
        r.attachment = LX_TRY(attachment(input));
    r.warning = std::move(warning);
    r.commit = std::move(commit);
    return r;
}

// Writes a proposal to disk and makes its picture the window's current one. Without `location` the
// source file is replaced; with it, an image that has no source is saved there. The commit and the
// table update follow the write, so a refused or failed write leaves the table as it was.
Result<ImageResult> apply(shell::App &app, std::string_view window, const Proposal &proposal, bool confirmed,
                          const std::optional<fs::path> &location) {
    LX_TRY_VOID(require("replace.enabled"));
    LX_TRY_VOID(check_proposal(app, window, proposal));
    Input copy = proposal.input;
    // This is a view into the proposal's bytes, so the proposal must outlive the call. Both
    // callers pass a local object and not the table's entry, which is erased below.
    const std::string_view edited = *proposal.edited;
    if (!location) {
        if (!copy.source)
            return fail("chat_image_save_as");
        // The file is replaced where it was read and compared: beneath the folder the window holds
        // for a file of its project, in the folder it was read from elsewhere, through the one
        // opening, so neither a folder swapped for a link nor a folder moved in at its path since
        // can carry the write elsewhere.
        const SourceRead file = LX_TRY(read_source(*copy.source, REREAD_LIMIT, copy.root));
        // A file edited by something else since it was read has another digest and is not
        // overwritten.
        if (project::digest(file.bytes) != copy.digest)
            return fail("chat_image_changed");
        const bool automatic = on("integrations.chat.assistant.imageEditing.replace.gitAutomatic") &&
                               inside_project(copy, *copy.source) && recoverable(*copy.source, file.bytes);
        // A confirmation counts only while its own gate is on. With that gate off, only an
        // automatic replacement gets through.
        const bool confirmed_write =
            confirmed && on("integrations.chat.assistant.imageEditing.replace.confirm");
        if (!automatic && !confirmed_write)
            return fail("chat_image_confirmation");
        LX_TRY_VOID(project::write_placed(file.place, edited));
    } else {
        LX_TRY_VOID(require("replace.saveAs"));
        // A new file has no automatic route, so it needs the confirmation whatever the Git gate
        // says. An image that has a source must be replaced in place.
        if (!confirmed || copy.source)
            return fail("chat_image_confirmation");
        // A name inside the window's project is written beneath the folder it holds.
        const project::SavePlace place = LX_TRY(project::place_chosen(copy.root, *location));
        const fs::path &chosen = place.path;
        // The format is read from the bytes, and the chosen name has to agree with it. "Photo.JPG"
        // is lowered to ".jpg" and fits a JPEG, while "photo.png" is refused for the same bytes.
        const auto codec = imaging::sniff(edited);
        if (!codec)
            return fail("chat_image_type");
        const std::string extension = lower_ascii(chosen.extension().string());
        const bool matches = *codec == Codec::Webp   ? extension == ".webp"
                             : *codec == Codec::Jpeg ? extension == ".jpeg" || extension == ".jpg"
                                                     : extension == ".png";
        if (!matches)
            return fail("chat_image_type");
        LX_TRY_VOID(project::write_placed(place, edited));
        // From here on the image has a source, so its next edit replaces this file instead of
        // asking for a name.
        copy.source = chosen;
        copy.git_head = head_of(chosen);
    }

    std::optional<std::string> warning, commit;
    // Both gates must be on and the file must lie in the project. This runs after the source is
    // set above, so a file just saved into the project can be committed too.
    if (on("integrations.chat.assistant.imageEditing.commits") &&
        on("integrations.chat.workflow.gitCommits.enabled") && copy.source &&
        inside_project(copy, *copy.source)) {
        auto preference = chat_git::load();
        if (preference && preference->automatic) {
            // The picture is already on disk, so a failed commit is reported as a warning and the
            // edit still counts as applied. commit_image also gets the warning's address and can
            // set one itself.
            auto committed = commit_image(
                *copy.source, edited, "Edit " + copy.name + ": " + commit_line(proposal.prompt), &warning);
            if (!committed)
                warning = committed.error();
            else
                commit = std::move(*committed);
        }
    }

    // Bytes and digest must change together: the next replacement compares the file with this
    // digest and would refuse it as changed if the old one stayed.
    copy.bytes = proposal.edited;
    copy.digest = project::digest(edited);
    {
        auto windows = LX_TRY(lock_windows(app));
        WindowImages &entry = (*windows)[std::string(window)];
        entry.inputs[copy.id] = copy;
        // Erasing keeps the same proposal from being applied twice. For an automatic edit, which
        // was not stored, it does nothing.
        entry.proposals.erase(proposal.id);
    }
    return result(proposal, copy, true, std::move(warning), std::move(commit));
}

// Builds the JSON body of the edit request. `decoded` must be the picture held in `input.bytes`:
// the background setting is taken from the former, while the latter is what is sent.
Result<std::string> edit_request_body(const Input &input, const Decoded &decoded, std::string_view prompt) {
    const auto alpha = imaging::translucent(decoded);
    if (!alpha)
        return fail("chat_image_type");
    const bool transparent = *alpha;
    const std::string url = LX_TRY(chat_images::data(*input.bytes));
    // The service is asked for the stored image's own format; prepare encodes the answer again in
    // any case.
    const char *format = input.codec == Codec::Jpeg ? "jpeg" : input.codec == Codec::Webp ? "webp" : "png";
    std::string text(PROMPT_HEAD);
    text += prompt;
    text += '\n';
    text += PROMPT_TAIL;
    // Keys in ascending order.
    Json body = Json::object();
    body["background"] = transparent ? "transparent" : "opaque";
    body["images"] = Json::array({Json{{"image_url", url}}});
    body["model"] = EDIT_MODEL;
    body["n"] = 1;
    body["output_format"] = format;
    body["prompt"] = std::move(text);
    body["quality"] = "high";
    body["size"] = "auto";
    return support::dump(body);
}

namespace {

// Sends the edit and reads the edited image's bytes (steps of the request and the reply).
Result<std::string> request_image(const std::string &key, const std::string &body) {
    const auto where = chat::hosted_endpoints();
    // The client's own body limit is set out of the way because on_body enforces REPLY_LIMIT,
    // which lets an oversized reply have its own error. With redirects off, a 3xx ends as a
    // refused status and the key is not sent on to another address.
    http::Client client(http::Options{.timeout = where.image_timeout,
                                      .max_body = std::numeric_limits<std::uint32_t>::max(),
                                      .follow_redirects = false});
    http::Request request;
    request.method = "POST";
    request.url = where.openai + "/v1/images/edits";
    // The key travels only in this header; nothing here logs requests or their headers.
    request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    request.body = body;
    long status = 0;
    std::string reply;
    bool over = false;
    // Kept apart from the result of send, so the status is still known when the transfer breaks
    // off after the headers.
    request.on_status = [&](long code) { status = code; };
    // A refused status is mapped by its code alone: not a byte of its body is read.
    request.body_wanted = [](long code) { return code >= 200 && code <= 299; };
    request.on_body = [&](std::string_view chunk) {
        // Tested before the chunk is added, so the reply cannot grow past the limit. Answering
        // false stops the transfer, and `over` records why.
        if (reply.size() + chunk.size() > REPLY_LIMIT) {
            over = true;
            return false;
        }
        reply.append(chunk);
        return true;
    };
    auto sent = client.send(request);
    if (sent)
        status = sent->status;
    // This comes first because stopping the transfer can make send fail, which would otherwise be
    // reported as a bad response.
    if (over)
        return fail("chat_image_limit");
    // Zero means that no status arrived, so the connection itself failed or timed out.
    if (status == 0) {
        if (!sent && sent.error().kind == http::Error::Kind::timeout)
            return fail("chat_image_timeout");
        return fail("chat_image_unavailable");
    }
    if (status < 200 || status > 299) {
        switch (status) {
        case 401:
            return fail("chat_image_key_rejected");
        case 403:
            return fail("chat_image_access");
        case 429:
            return fail("chat_rate_limit");
        default:
            return fail("chat_image_unavailable");
        }
    }
    // A success status arrived but the body did not arrive whole, so what was collected is not
    // parsed.
    if (!sent) {
        if (sent.error().kind == http::Error::Kind::timeout)
            return fail("chat_image_timeout");
        return fail("chat_image_response");
    }
    return read_edit_reply(reply);
}

} // namespace

// Runs one edit from request to proposal. The local checks, the profile, the turn and the key are
// settled before the network is used, so a refusal at these steps costs no request. The picture
// that comes back goes through prepare.
Result<ImageResult> chat_image_edit(shell::App &app, std::string_view window, chat::ActiveTurns &turns,
                                    std::string_view id, std::string_view prompt,
                                    const std::optional<std::string> &grant_context) {
    LX_TRY_VOID(require("openai"));
    if (prompt.size() > PROMPT_LIMIT || support::trim_unicode(prompt).empty())
        return fail("chat_image_request");
    const Input input = LX_TRY(get_input(app, window, id));
    const connection_profiles::Scope scope = LX_TRY(connection_profiles::Scope::current(window));
    LX_TRY_VOID(chat::verify_grant_context(scope, grant_context));
    // The turn stays in this local for the whole exchange and through prepare.
    auto turn = LX_TRY(chat::Turn::acquire(turns, window));
    // The answer is not used; only a failure matters, and it ends the edit here.
    LX_TRY(ai_mock::target("openai", std::nullopt));
    const std::string key = LX_TRY(chat::image_api_key(scope));
    const Decoded decoded = LX_TRY(decode(*input.bytes));
    const std::string body = LX_TRY(edit_request_body(input, decoded, prompt));
    // The exchange blocks for up to its time limit: it runs on the blocking pool, never on a worker.
    auto [sender, receiver] = runtime::oneshot<Result<std::string>>();
    // The job owns copies of the key and the body, so it does not depend on this function's
    // variables. The shared pointer keeps the lambda copyable and lets its const call operator use
    // the sender.
    runtime::spawn_blocking(
        [key, body, reply = std::make_shared<runtime::Sender<Result<std::string>>>(std::move(sender))] {
            reply->send(request_image(key, body));
        });
    // There are two layers of failure: no answer on the channel at all, handled here, and an error
    // that request_image sent, passed on below.
    auto answered = receiver.wait();
    if (!answered)
        return fail("chat_image_unavailable");
    const std::string bytes = LX_TRY(std::move(*answered));
    const Decoded edited = LX_TRY(decode(bytes));
    // The exchange can take long, and the profile or the image may have changed meanwhile. Both
    // are tested again, against the copies taken before the request, so an edit of an outdated
    // picture is not offered.
    LX_TRY_VOID(scope.ensure_current(window));
    LX_TRY_VOID(ensure_input(app, window, input));
    return prepare(app, window, id, prompt, edited, scope);
}

// Applies a stored proposal by id. An image with a source is replaced in place; one without asks
// for a file first. The answer is the applied result, or null when the dialog is cancelled.
Result<Json> chat_image_apply(shell::App &app, std::string_view window, std::string_view id, bool confirmed) {
    LX_TRY_VOID(require("replace.enabled"));
    Proposal proposal;
    {
        auto windows = LX_TRY(lock_windows(app));
        auto entry = windows->find(std::string(window));
        if (entry == windows->end())
            return fail("chat_image_missing");
        auto found = entry->second.proposals.find(std::string(id));
        if (found == entry->second.proposals.end())
            return fail("chat_image_missing");
        // Copied so that the lock can be released: apply takes it again itself, and the dialog may
        // stay open for a long time.
        proposal = found->second;
    }
    // Checked before the dialog opens, so the user is not asked to name a file for an outdated
    // proposal. apply checks again after the choice.
    LX_TRY_VOID(check_proposal(app, window, proposal));
    if (proposal.input.source)
        return Json(LX_TRY(apply(app, window, proposal, confirmed, std::nullopt)));
    LX_TRY_VOID(require("replace.saveAs"));
    if (!confirmed)
        return fail("chat_image_confirmation");
    shell::FileDialog dialog;
    dialog.parent = std::string(window);
    dialog.file_name = proposal.input.name;
    const auto chosen = app.dialogs().save_file(dialog);
    // Cancelling is not an error, and the proposal stays in the table for another try.
    if (!chosen)
        return Json();
    // A path such as "/tmp/" has no file name and is refused, as is a relative one, which would
    // depend on the working folder.
    if (chosen->empty() || !chosen->is_absolute() || !chosen->has_filename())
        return fail("chat_image_save_as");
    return Json(LX_TRY(apply(app, window, proposal, confirmed, *chosen)));
}

} // namespace chat_images
