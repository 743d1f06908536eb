// Uploads of project sources to Helo, recorded on both sides of the remote call: a pending commit
// of the source as sent before anything leaves the machine, and a verifying commit once Helo gives
// back exactly what was sent. Also the preview value of a remote template.
#include <algorithm>

#include "project/held_files.h"
#include "project/project.h"
#include "support/digest.h"
#include "support/random.h"
#include "support/text.h"
#include "support/unicode.h"
#include "templates/helo.h"
#include "templates/preview.h"

namespace providers::helo {

namespace {

using support::Json;

// The name, subject, body and text limits are compared with characters(), so they count Unicode
// characters and not bytes.
constexpr std::size_t NAME_LIMIT = 64;
constexpr std::size_t SUBJECT_LIMIT = 256;
constexpr std::size_t BODY_LIMIT = 500'000;
constexpr std::size_t TEXT_LIMIT = 100'000;

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 masks to C0 and counts, A9 masks
    // to 80 and does not, so the result is 1.
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool blank(std::string_view text) {
    return support::trim_unicode(text).empty();
}

// Sorted keys and no indentation make equal values give equal bytes, which suits text that is
// hashed. Invalid UTF-8 is replaced, where the default handler would throw.
std::string compact_line(const Json &value) {
    return project::final_newline(
        support::sort_keys(value).dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool lists(const Record &record, std::string_view path) {
    return std::find(record.paths.begin(), record.paths.end(), path) != record.paths.end();
}

// Must stay the same path that import_with_history builds, or uploads and refreshes would stop
// finding each other's records.
std::string record_path(std::string_view connection, std::string_view id) {
    return ".lanternix/helo/" + std::string(connection) + "/" + std::string(id) + ".json";
}

} // namespace

Result<Json> upload_payload(std::string_view path, std::string_view content, std::string_view name,
                            std::string_view subject, const std::optional<Template> &baseline) {
    if (blank(name) || characters(name) > NAME_LIMIT || blank(subject) ||
        characters(subject) > SUBJECT_LIMIT || blank(content))
        return fail("invalid_template");
    // Has to come before the extension is cut out, because substr throws when rfind finds no dot.
    LX_TRY_VOID(require_format(path));
    auto extension = support::ascii_lower(path.substr(path.rfind('.')));
    // Any accepted extension other than .mjml and .txt is sent as HTML. The content goes under
    // this one key, and finish_upload reads the key back to know which body to compare.
    std::string key = extension == ".mjml" ? "mjml" : extension == ".txt" ? "text" : "html";
    if (characters(content) > (key == "text" ? TEXT_LIMIT : BODY_LIMIT))
        return fail("invalid_template");
    Json payload = Json::object();
    payload[key] = std::string(content);
    payload["name"] = std::string(name);
    payload["subject"] = std::string(subject);
    if (baseline) {
        // When the template has MJML, plain HTML is refused and the MJML source is asked for. An
        // empty MJML string counts as having none.
        if (key == "html" && baseline->mjml && !baseline->mjml->empty())
            return fail("mjml_source_required");
        // The version comes from the template as just fetched. A new template has no baseline and
        // sends no version.
        payload["version"] = baseline->version;
    }
    return support::sort_keys(payload);
}

Result<PreparedUpload> prepare_upload(const fs::path &root, std::string_view connection,
                                      std::string_view path, std::string_view name, std::string_view subject,
                                      std::string_view revision, const std::optional<Template> &baseline) {
    // If this template already has a record, the path must be one of its files, so an unrelated
    // source cannot overwrite it. Having no record yet is allowed.
    if (baseline) {
        auto record = record_path(connection, baseline->id);
        LX_TRY(project::resolve(root, record));
        if (LX_TRY(project::item_type(root, record)) != project::ItemType::missing &&
            !lists(LX_TRY(read_record(root, connection, baseline->id)), path))
            return fail("local_conflict");
    }
    auto source = LX_TRY(project::read(root, path));
    // The file must still be at the revision the caller names, so what is sent is the text that
    // was reviewed.
    if (source.revision != revision)
        return fail("review_again");
    auto payload = LX_TRY(upload_payload(path, source.content, name, subject, baseline));
    // Each upload gets a state file with a random name, which is why its edit below expects no
    // earlier revision.
    auto state_path = ".lanternix/helo/uploads/" + support::uuid_v4() + ".json";
    auto state = compact_line({{"connection", std::string(connection)},
                               {"payload", payload},
                               {"remote", baseline ? Json(baseline->id) : Json(nullptr)},
                               {"source", std::string(path)},
                               {"state", "pending"}});
    // Taken over the exact bytes committed here. finish_upload passes it as the expected revision
    // when it replaces the pending state.
    auto digest = support::sha256_hex(state);
    // The source is written back unchanged and pinned to its revision, so the commit holds the
    // text as it is sent. It is copied here and moved out further down, so that order matters.
    std::vector<git::Edit> edits{{std::string(path), source.content, source.revision},
                                 {state_path, state, std::nullopt}};
    auto id = LX_TRY(commit(root, PREPARE_MESSAGE, edits));
    return PreparedUpload{state_path, std::move(source.content), std::move(id), std::move(digest),
                          std::move(payload)};
}

Result<std::string> finish_upload(const fs::path &root, std::string_view connection, std::string_view path,
                                  const std::optional<std::string> &expected, const PreparedUpload &prepared,
                                  const Template &fetched) {
    const auto &payload = prepared.payload;
    const auto &body = payload.contains("mjml")   ? fetched.mjml
                       : payload.contains("text") ? fetched.text
                                                  : fetched.html;
    auto text_of = [&](const char *key) {
        auto it = payload.find(key);
        return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Id, body, name and subject must all match exactly. If Helo altered even one space in the
    // body, the outcome is unknown and the state file stays pending.
    if ((expected && fetched.id != *expected) || !body || *body != prepared.content ||
        text_of("name") != fetched.name || text_of("subject") != fetched.subject)
        return fail("upload_unknown");

    auto relative = record_path(connection, fetched.id);
    Record record;
    std::optional<std::string> record_revision;
    if (auto current = project::read(root, relative)) {
        record = LX_TRY(read_record(root, connection, fetched.id));
        if (!lists(record, path))
            return fail("local_conflict");
        // An existing record keeps its paths and stem; just the baseline moves to the template
        // read back.
        record.baseline = fetched;
        record_revision = current->revision;
    } else {
        // A first upload records the file as its source path, so a later refresh follows this file
        // alone.
        record = Record{std::string(connection), fetched.id, {std::string(path)}, fetched, std::nullopt,
                        std::string(path)};
    }
    auto state = compact_line({{"connection", std::string(connection)},
                               {"remote", fetched.id},
                               {"source", std::string(path)},
                               {"source_commit", prepared.commit},
                               {"state", "verified"},
                               {"template", to_json(fetched)}});
    // The verified state and the record go into one commit, so neither is updated without the
    // other.
    std::vector<git::Edit> edits{{prepared.state_path, state, prepared.digest},
                                 {relative, record_text(record), record_revision}};
    return commit(root, VERIFY_MESSAGE, edits);
}

// Prefers HTML and falls back to MJML when the HTML is missing or blank; with neither, it fails.
// The field not used is null, so a caller can tell which kind it got.
Result<Json> preview_value(const Template &value, std::string_view reviewed) {
    auto fingerprint = value.fingerprint();
    if (fingerprint != reviewed)
        return fail("remote_changed");
    Json out = Json::object();
    out["fingerprint"] = fingerprint;
    bool shows_html = value.html && !blank(*value.html);
    if (shows_html) {
        out["html"] = LX_TRY(preview::bounded_html(*value.html));
        out["mjml"] = nullptr;
    } else if (value.mjml && !blank(*value.mjml)) {
        out["html"] = nullptr;
        out["mjml"] = LX_TRY(preview::bounded_html(*value.mjml));
    } else {
        return fail("no_editable_provider_html");
    }
    out["name"] = value.name;
    // True when HTML is shown and the template also has MJML. A template with HTML alone gives
    // false, and so does one shown as MJML.
    out["rendered"] = shows_html && value.mjml.has_value();
    out["subject"] = value.subject;
    return out;
}

} // namespace providers::helo
