// Template creation: records, verification, and the provider_template command.
#include "templates/templates.h"

#include <system_error>

#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "git/git.h"
#include "project/project.h"
#include "providers/adapters.h"
#include "drafts/drafts.h"
#include "providers/registry.h"
#include "providers/sync.h"
#include "providers/requests.h"
#include "templates/resend.h"
#include "providers/wire.h"
#include "templates/writeback.h"
#include "support/control.h"
#include "support/digest.h"
#include "support/json_pointer.h"
#include "support/random.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace providers::templates {

namespace {

using support::Json;

constexpr std::size_t HTML_LIMIT = 2'097'152;
// Measured with characters(), while HTML_LIMIT is compared with a size in bytes.
constexpr std::size_t TEXT_LIMIT = 255;

Json nullable(const std::optional<std::string> &value) {
    return value ? Json(*value) : Json(nullptr);
}

Json source_json(const Source &source) {
    return Json{{"path", source.path}, {"commit", source.commit}};
}

// next_char moves pos past one character on each turn, so a letter that takes two bytes in UTF-8
// counts once.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        support::next_char(text, pos);
    return count;
}

// Errors that execute treats as a clear refusal, after which it deletes the record. Any other
// error leaves it open whether the template was created. A code added here must therefore mean
// that nothing was created, or a second try could make a duplicate.
bool refused_by_provider(const std::string &code) {
    return code == "rate_limited" || code == "provider_rejected" || code == "provider_permission";
}

// One creating, verifying, retrying or sender-listing action per project and connection. The busy
// set is the providers' one; the prefix keeps these keys apart from test-send and draft keys.
Result<provider_drafts::Operation> acquire(const std::string &key) {
    auto held = provider_drafts::Operation::start("template-create:" + key);
    if (!held)
        return fail("operation_busy");
    return held;
}

Json state(const char *name, const Record &record) {
    return Json{{"state", name}, {"receipt", Json(record)}};
}

} // namespace

// execute hashes this text to recognise a proposal it has seen before. A change to the members or
// their form would change the digest, and records already on disk would then answer
// "review_changed" to the same proposal.
std::string proposal_text(const Proposal &proposal) {
    Json metadata = Json::object();
    metadata["name"] = proposal.metadata.name;
    metadata["subject"] = proposal.metadata.subject;
    metadata["sender"] = proposal.metadata.sender ? Json(*proposal.metadata.sender) : Json(nullptr);
    Json object = Json::object();
    object["id"] = proposal.id;
    object["connection"] = proposal.connection;
    object["source"] = source_json(proposal.source);
    object["metadata"] = std::move(metadata);
    object["html"] = proposal.html;
    return support::dump(object);
}

// This object is both the record file on disk and the receipt in replies, so its member names must
// change together with parse_record. A missing remote or fingerprint is written as null, which
// parse_record reads back as none.
void to_json(Json &out, const Record &record) {
    out = Json::object();
    out["id"] = record.id;
    out["connection"] = record.connection;
    out["provider"] = record.provider;
    out["source"] = source_json(record.source);
    out["name"] = record.name;
    out["subject"] = record.subject;
    out["digest"] = record.digest;
    out["html_digest"] = record.html_digest;
    out["remote"] = nullable(record.remote);
    out["fingerprint"] = nullable(record.fingerprint);
    out["stage"] = record.stage;
}

Result<Record> parse_record(std::string_view text) {
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return fail("storage_unavailable");
    const Json &o = *parsed;
    Record out;
    // Each of these members must be present and a string, or the whole record is refused. The text
    // of stage is not compared with the known stages here.
    for (auto [key, target] : {std::pair{"id", &out.id},
                               {"connection", &out.connection},
                               {"provider", &out.provider},
                               {"name", &out.name},
                               {"subject", &out.subject},
                               {"digest", &out.digest},
                               {"html_digest", &out.html_digest},
                               {"stage", &out.stage}}) {
        auto found = o.find(key);
        if (found == o.end() || !found->is_string())
            return fail("storage_unavailable");
        *target = found->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"remote", &out.remote}, {"fingerprint", &out.fingerprint}}) {
        auto found = o.find(key);
        if (found == o.end() || found->is_null())
            continue;
        if (!found->is_string())
            return fail("storage_unavailable");
        *target = found->get<std::string>();
    }
    auto source = o.find("source");
    // source must hold exactly path and commit, while unknown members at the top level are
    // ignored.
    if (source == o.end() || !source->is_object() || source->size() != 2 || !source->contains("path") ||
        !source->contains("commit") || !(*source)["path"].is_string() || !(*source)["commit"].is_string())
        return fail("storage_unavailable");
    out.source = {(*source)["path"].get<std::string>(), (*source)["commit"].get<std::string>()};
    if (!support::is_uuid(out.id))
        return fail("storage_unavailable");
    return out;
}

// provider_template calls this at the start for the root, and again in each of its checks, where
// only a failure matters.
Result<fs::path> root_for(project::Workspace &workspace, std::string_view window, std::string_view root) {
    auto entry = LX_TRY(workspace.lock(window));
    return project::selected_for(*entry, fs::path(root));
}

// Hashing the root gives every project its own folder with a name of fixed length, whatever
// characters the path contains. A different root string means a different set of records.
fs::path directory(const fs::path &folder, const fs::path &root) {
    return folder / "template-creations" / support::sha256_hex(support::lossy_utf8(root.string()));
}

Result<std::optional<Record>> read_record(const fs::path &path) {
    // Tells a missing file, which is a normal answer of no record, from one that cannot be read.
    // Were both taken as missing, execute would treat an earlier attempt as new and send the
    // template a second time.
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec == std::errc::no_such_file_or_directory)
        return std::optional<Record>();
    auto bytes = project::bounded_read(path, RECORD_FILE_LIMIT);
    if (!bytes)
        return fail("storage_unavailable");
    return std::optional(LX_TRY(parse_record(*bytes)));
}

Status save_record(const fs::path &path, const Record &record) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return fail("storage_unavailable");
    std::string text;
    // dump can throw, for example on a string that is not valid UTF-8. It runs before the write,
    // so a record file already there is left as it was.
    try {
        text = Json(record).dump();
    } catch (const std::exception &) {
        return fail("storage_unavailable");
    }
    return project::atomic_write(path, text, true);
}

Result<std::vector<Record>> records(const fs::path &folder) {
    std::vector<Record> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A project without any creations has no folder yet, which counts as an empty list.
    if (ec == std::errc::no_such_file_or_directory)
        return out;
    if (ec)
        return fail("storage_unavailable");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error from increment may also leave the iterator at its end, where the loop stops
        // without reaching this test. That is why ec is tested once more after the loop.
        if (ec)
            return fail("storage_unavailable");
        auto name = support::lossy_utf8(it->path().filename().string());
        // Only record files count toward the cap: leftovers of interrupted atomic writes must
        // not push live records out of view, or a duplicate create would pass the checks.
        if (!support::is_uuid(name))
            continue;
        // One damaged record fails the whole listing. Skipping it would hide its source path from
        // the duplicate check in provider_template.
        auto record = LX_TRY(read_record(it->path()));
        // The file was deleted between the listing and the read.
        if (!record)
            continue;
        out.push_back(std::move(*record));
        // Exactly RECORD_LIMIT records can still be listed, and abandoned ones count too.
        // provider_template refuses a new one as soon as the limit is reached, so ordinary use
        // does not get past it.
        if (out.size() > RECORD_LIMIT)
            return fail("library_full");
    }
    if (ec)
        return fail("storage_unavailable");
    return out;
}

// Describes the project's creations as links between a source path and a remote template. With the
// feature switched off the list is empty rather than an error.
Result<std::vector<Json>> links(const fs::path &folder, const fs::path &root) {
    std::vector<Json> out;
    if (!build_info::enabled("integrations.providers.templateCreation.workspace"))
        return out;
    for (const auto &record : LX_TRY(records(directory(folder, root)))) {
        // An abandoned record no longer claims its source, and a record whose provider may not
        // create in this build is left out as well.
        if (record.stage == "abandoned" || !provider_registry::require_with(record.provider, "create"))
            continue;
        Json link = Json::object();
        link["connection"] = record.connection;
        link["provider"] = record.provider;
        link["adapter"] = "template";
        link["path"] = record.source.path;
        link["remote"] = nullable(record.remote);
        link["record"] = record.id;
        link["name"] = record.name;
        link["subject"] = record.subject;
        link["fingerprint"] = nullable(record.fingerprint);
        link["synced_commit"] = record.source.commit;
        // Both "creating" and "verify" count as pending. In the first of them remote is still
        // null, so a reader of the link must allow for that.
        link["pending"] = record.stage != "saved";
        link["editor_type"] =
            record.provider == "klaviyo" && record.stage == "saved" ? Json("CODE") : Json(nullptr);
        out.push_back(std::move(link));
    }
    return out;
}

// Tests the text of the source first, then the file format, and only then goes to the file system
// and git. The commit must be a full hash of 40 hex digits; a short one is refused.
Status checked_source(const fs::path &root, const Source &source) {
    if (source.path.size() > 4096 || source.commit.size() != 40 ||
        source.commit.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return fail("invalid_source");
    for (std::size_t start = 0;;) {
        auto end = source.path.find('/', start);
        auto segment =
            std::string_view(source.path).substr(start, end == std::string::npos ? end : end - start);
        // An empty segment comes from an empty path or from a leading, trailing or doubled slash.
        // The dot test covers ".", ".." and hidden names, so "a/../b.html" fails at its second
        // segment.
        if (segment.empty() || segment.starts_with('.'))
            return fail("invalid_source");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    auto lower = support::ascii_lower(source.path);
    bool html =
        (lower.ends_with(".html") || lower.ends_with(".htm")) && build_info::enabled("email.formats.html");
    bool mjml = lower.ends_with(".mjml") && build_info::enabled("email.formats.mjml");
    if (!html && !mjml)
        return fail("invalid_source");
    // The resolved path is not used; the call is here for its failure.
    LX_TRY(project::resolve(root, source.path));
    auto committed = LX_TRY(git::committed_provider_source(root, source.path, source.commit));
    if (!committed)
        return fail("invalid_source");
    // The commit git returns must be the one in the proposal, and the working file must equal the
    // committed content. A newer commit or an edit not yet committed therefore asks for a new
    // review.
    if (committed->id != source.commit)
        return fail("review_again");
    auto working = LX_TRY(project::read(root, source.path));
    if (working.content != committed->content)
        return fail("review_again");
    return {};
}

Result<Json> create_body(std::string_view provider, const Metadata &metadata, std::string_view html,
                         std::optional<std::string_view> text, const std::set<std::string> &variables) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    if (!record->create_body)
        return fail("operation_disabled");
    return record->create_body(metadata, html, text, variables);
}

// Validates a proposal and builds the body to send. Review uses the body to show what conversion
// changed, Create calls this early just to fail before the key is loaded, and execute sends the
// result. All three must get the same answer for the same proposal.
Result<Json> payload(std::string_view provider, const Metadata &metadata, std::string_view html) {
    if (html.size() > HTML_LIMIT)
        return fail("template_output_too_large");
    if (support::trim_unicode(html).empty())
        return fail("invalid_source");
    if (support::trim_unicode(metadata.name).empty() || characters(metadata.name) > TEXT_LIMIT ||
        support::has_control(metadata.name))
        return fail("invalid_metadata");
    // An empty subject passes here; the brevo branch is the one that demands text.
    if (characters(metadata.subject) > TEXT_LIMIT || support::has_control(metadata.subject))
        return fail("invalid_metadata");
    if (provider == "brevo") {
        // This provider also needs a subject that is not blank, at least 11 bytes of HTML and a
        // sender id other than zero. Each of these failures reports "invalid_sender".
        if (support::trim_unicode(metadata.subject).empty() || html.size() < 11 || !metadata.sender ||
            *metadata.sender == 0)
            return fail("invalid_sender");
        return create_body(provider, metadata, html, std::nullopt, {});
    }
    if (provider == "resend") {
        // The HTML and the subject share one map, so a clash between them is found and the limit
        // on names covers both together.
        resend::Variables names;
        auto converted_html = LX_TRY(resend::prepare(html, names));
        auto converted_subject = LX_TRY(resend::prepare(metadata.subject, names));
        // The limits are tested again because conversion makes text longer: "{{a}}" has 5 bytes
        // and its result "{{{A}}}" has 7.
        if (converted_html.size() > HTML_LIMIT)
            return fail("template_output_too_large");
        if (characters(converted_subject) > TEXT_LIMIT)
            return fail("invalid_metadata");
        std::set<std::string> variables;
        for (const auto &[name, expression] : names) {
            // path_name puts a prefix on reserved names, so one that arrives here was written as a
            // triple-brace tag, such as {{{EMAIL}}}.
            if (resend::reserved(name))
                return fail("template_variables_unsupported");
            variables.insert(name);
        }
        Metadata converted = metadata;
        converted.subject = std::move(converted_subject);
        return create_body(provider, converted, converted_html, std::nullopt, variables);
    }
    return create_body(provider, metadata, html, std::nullopt, {});
}

// Without a usable id this fails with "unexpected_response". execute does not count that as a
// refusal, so it keeps the record and answers "creation_unknown", since the template may exist.
Result<std::string> created_id(std::string_view provider, const Json &reply) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    const Json *object = support::find_pointer(reply, record->detail_prefix);
    std::optional<std::string> id;
    if (object && object->is_object())
        if (auto found = object->find("id"); found != object->end())
            id = provider_drafts::text(*found);
    if (!id)
        return fail("unexpected_response");
    // Called only for its check: an id that cannot form a detail path could not be read back by
    // verify.
    LX_TRY(detail_path(provider, *id));
    return *id;
}

// Releases the source of an attempt whose outcome is unknown. It needs the user's confirmation,
// and a record that has a remote id can only be verified. The change is in memory until the caller
// saves it. The old id stays taken, so a new attempt needs a proposal with a new id.
Status allow_retry(Record &record, bool confirmed) {
    if (!confirmed || record.remote || record.stage != "creating")
        return fail("review_again");
    record.stage = "abandoned";
    return {};
}

// A missing or null list means no senders, and any other value that is not an array is an error.
// Single entries that do not fit are skipped, so one odd sender does not hide the rest.
Result<std::vector<Json>> sender_choices(const Json &reply) {
    std::vector<Json> out;
    const Json *senders = reply.is_object() && reply.contains("senders") ? &reply["senders"] : nullptr;
    if (!senders || senders->is_null())
        return out;
    if (!senders->is_array())
        return fail("unexpected_response");
    for (const auto &sender : *senders) {
        if (!sender.is_object())
            continue;
        auto active_flag = sender.find("active");
        auto id = sender.find("id");
        auto email = sender.find("email");
        // active must be exactly true and id an integer of zero or more. An id of -1 or 1.5 drops
        // the entry, because the id is read as an unsigned number below.
        if (active_flag == sender.end() || *active_flag != true || id == sender.end() ||
            !id->is_number_integer() || id->is_number_float() ||
            (id->is_number_integer() && !id->is_number_unsigned() && id->get<std::int64_t>() < 0) ||
            email == sender.end() || !email->is_string())
            continue;
        auto name = sender.find("name");
        out.push_back(Json{{"id", id->get<std::uint64_t>()},
                           {"name", name != sender.end() && name->is_string() ? *name : Json("")},
                           {"email", *email}});
    }
    return out;
}

// No context check happens here; verify makes one before and one after the call.
Result<Snapshot> Network::read(const std::string &remote) {
    auto path = LX_TRY(detail_path(connection_.provider, remote));
    auto reply = LX_TRY(request(connection_, key_, "GET", path, {}, std::nullopt));
    return snapshot(connection_.provider, reply);
}

Result<std::string> Network::create(const Json &body) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(connection_.provider));
    auto reply = LX_TRY(request(connection_, key_, "POST", record->list_path, {}, body));
    return created_id(connection_.provider, reply);
}

// Answers with a state for what it learns about the template: "creation_unknown" without a remote
// id, "verification_failed" when the read fails or differs, "verified" otherwise. Errors are left
// for a failed check or a failed save. path must be the file of this same record, since it is
// overwritten on success.
Result<Json> verify(Transport &transport, const Record &record, const fs::path &path, const Check &check) {
    LX_TRY_VOID(check());
    if (!record.remote)
        return state("creation_unknown", record);
    auto read = transport.read(*record.remote);
    // Comes before the look at the read, so a changed project or scope is reported first and
    // nothing is saved for it.
    LX_TRY_VOID(check());
    if (!read)
        return state("verification_failed", record);
    // The HTML that comes back must hash to the digest of the HTML that was sent. If the provider
    // altered it, the answer is "verification_failed" with the snapshot attached, so the caller
    // can see what is stored there.
    bool equal = read->resource.id == *record.remote && read->html &&
                 project::digest(*read->html) == record.html_digest;
    if (!equal) {
        auto reply = state("verification_failed", record);
        reply["snapshot"] = Json(*read);
        return reply;
    }
    // Only this copy moves to "saved". After a failed verification the record on disk keeps its
    // stage and can be verified again.
    Record saved = record;
    saved.stage = "saved";
    saved.fingerprint = read->fingerprint;
    LX_TRY_VOID(save_record(path, saved));
    auto reply = state("verified", saved);
    reply["snapshot"] = Json(*read);
    return reply;
}

// Sends a proposal at most once per record file. The record is saved as "creating" before the
// request, as "verify" once the remote id is known, and as "saved" by verify. Wherever the process
// stops, the file tells the next call how far it got. The caller must hold the busy key, since two
// runs at once could both find no record.
Result<Json> execute(Transport &transport, const Proposal &proposal, const fs::path &path,
                     const Connection &connection, const Check &check) {
    LX_TRY_VOID(check());
    auto body = LX_TRY(payload(connection.provider, proposal.metadata, proposal.html));
    auto digest = project::digest(proposal_text(proposal));
    if (auto existing = LX_TRY(read_record(path))) {
        // The file is named by the proposal id, so the same id with other content or another
        // account is not the proposal that was tried before.
        if (existing->digest != digest || existing->connection != proposal.connection ||
            existing->provider != connection.provider)
            return fail("review_changed");
        // The same proposal again: never sent twice, only verified.
        return verify(transport, *existing, path, check);
    }
    // The subject and the HTML digest come from the body as it is sent. With converted tags the
    // proposal's own HTML would have another digest, and verify could never match it.
    Record record{
        .id = proposal.id,
        .connection = proposal.connection,
        .provider = connection.provider,
        .source = proposal.source,
        .name = proposal.metadata.name,
        .subject = body.contains("subject") && body["subject"].is_string()
                       ? body["subject"].get<std::string>()
                       : proposal.metadata.subject,
        .digest = digest,
        .html_digest = project::digest(body.contains("html") && body["html"].is_string()
                                           ? body["html"].get<std::string>()
                                           : proposal.html),
        .stage = "creating",
    };
    // Must be on disk before the request goes out. If the app stopped during an unrecorded
    // request, the next call would create a second template.
    LX_TRY_VOID(save_record(path, record));
    auto created = transport.create(body);
    if (!created) {
        if (refused_by_provider(created.error())) {
            std::error_code ec;
            // The provider refused, so the record goes and the same proposal can be sent again.
            fs::remove(path, ec);
            if (ec)
                return fail("storage_unavailable");
            return fail(created.error());
        }
        // The request may have reached the provider. The record stays at "creating" and blocks its
        // source until allow_retry abandons it.
        return state("creation_unknown", record);
    }
    // The remote id is saved before the read, so a failed check or a lost connection in verify
    // does not lose it.
    record.remote = *created;
    record.stage = "verify";
    LX_TRY_VOID(save_record(path, record));
    return verify(transport, record, path, check);
}

namespace {

const std::string &action_connection(const Action &action) {
    return std::visit(
        [](const auto &a) -> const std::string & {
            // Chosen at compile time: an action with a proposal uses the proposal's connection,
            // any other its own. The result refers into the action, which must stay alive while it
            // is used.
            if constexpr (requires { a.proposal; })
                return a.proposal.connection;
            else
                return a.connection;
        },
        action);
}

Result<Record> matching_record(const fs::path &folder, const std::string &id, const Connection &connection) {
    auto record = LX_TRY(read_record(folder / id));
    if (!record)
        return fail("receipt_missing");
    // A record can only be used through the connection and provider it was made with.
    if (record->connection != connection.id || record->provider != connection.provider)
        return fail("account_missing");
    return *record;
}

bool linked(const std::vector<Json> &links, const std::string &connection, const std::string &path) {
    return providers::linked_path(links, connection, path);
}

} // namespace

// Receipts and Review answer without the busy key, while the other actions hold it. AllowRetry and
// Senders return from their own branches. Create and Verify go on to the last step, which stores a
// receipt for later write-back.
Result<Json> provider_template(std::string_view window, project::Workspace &workspace,
                               std::string_view root_text, const Action &action) {
    if (!build_info::enabled("integrations.providers.templateCreation.workspace"))
        return fail("operation_disabled");
    auto root = LX_TRY(root_for(workspace, window, root_text));
    auto scope = LX_TRY(connection_profiles::Scope::current(window));
    auto folder = LX_TRY(scope.app_directory());
    const auto &id = action_connection(action);
    const Connection connection = LX_TRY(saved(folder, id));
    const auto *adapter = LX_TRY(provider_adapters::template_adapter(connection.provider));
    if (!adapter->create_body)
        return fail("operation_disabled");
    LX_TRY_VOID(provider_registry::require_with(connection.provider, "create"));
    const auto creations = directory(folder, root);
    // Run again after slow steps and before results are saved or returned, because the window's
    // scope or selected project can change while a request is under way.
    Check check = [&]() -> Status {
        LX_TRY_VOID(scope.ensure_current(window));
        LX_TRY(root_for(workspace, window, root_text));
        return {};
    };

    if (std::holds_alternative<Receipts>(action)) {
        Json out = Json::array();
        for (auto &record : LX_TRY(records(creations)))
            if (record.connection == connection.id && record.provider == connection.provider)
                out.push_back(Json(record));
        LX_TRY_VOID(check());
        return out;
    }
    // A review creates nothing and saves no record. html and subject appear in the answer only
    // where conversion changed them, so a missing member means the proposal's text is used as it
    // is.
    if (const auto *review = std::get_if<Review>(&action)) {
        const auto &proposal = review->proposal;
        LX_TRY_VOID(checked_source(root, proposal.source));
        auto listed = LX_TRY(provider_sync::provider_sync_links(workspace, window, root_text));
        if (linked(listed, connection.id, proposal.source.path))
            return fail("source_already_linked");
        auto body = LX_TRY(payload(connection.provider, proposal.metadata, proposal.html));
        LX_TRY_VOID(check());
        Json out = Json::object();
        out["variables"] = body.contains("variables") ? body["variables"] : Json::array();
        if (body.contains("html") && body["html"].is_string() && body["html"] != proposal.html)
            out["html"] = body["html"];
        if (body.contains("subject") && body["subject"].is_string() &&
            body["subject"] != proposal.metadata.subject)
            out["subject"] = body["subject"];
        return out;
    }

    // Taken before the records are read. Otherwise two creates for one source could both pass the
    // duplicate check and both be sent.
    auto running = LX_TRY(acquire(creations.string() + ":" + connection.id));
    Result<Json> reply = fail("operation_disabled");
    if (const auto *create = std::get_if<Create>(&action)) {
        const auto &proposal = create->proposal;
        LX_TRY_VOID(checked_source(root, proposal.source));
        LX_TRY(payload(connection.provider, proposal.metadata, proposal.html));
        auto path = creations / proposal.id;
        std::error_code ec;
        // Only a new id goes through the limit and duplicate checks. A repeated one has its own
        // record, which would count as a link to the same source and refuse the call, although
        // execute would merely verify it.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
            auto existing = LX_TRY(records(creations));
            if (existing.size() >= RECORD_LIMIT)
                return fail("library_full");
            // A record still at "creating" or "verify" holds its source just as a saved one does.
            // Only an abandoned record lets the path be used again on this connection.
            for (const auto &record : existing)
                if (record.stage != "abandoned" && record.connection == connection.id &&
                    record.source.path == proposal.source.path)
                    return fail("source_already_linked");
            auto listed = LX_TRY(provider_sync::provider_sync_links(workspace, window, root_text));
            if (linked(listed, connection.id, proposal.source.path))
                return fail("source_already_linked");
        }
        auto [account, key] = LX_TRY(credentials(folder, connection.id));
        LX_TRY_VOID(check());
        Network network(account, key);
        reply = execute(network, proposal, path, connection, check);
    } else if (const auto *verify_action = std::get_if<Verify>(&action)) {
        auto path = creations / verify_action->id;
        auto record = LX_TRY(matching_record(creations, verify_action->id, connection));
        auto [account, key] = LX_TRY(credentials(folder, connection.id));
        LX_TRY_VOID(check());
        Network network(account, key);
        reply = verify(network, record, path, check);
    } else if (const auto *retry = std::get_if<AllowRetry>(&action)) {
        auto record = LX_TRY(matching_record(creations, retry->id, connection));
        LX_TRY_VOID(allow_retry(record, retry->confirmed));
        LX_TRY_VOID(check());
        LX_TRY_VOID(save_record(creations / retry->id, record));
        return Json(record);
    } else if (std::holds_alternative<Senders>(action)) {
        // Only this provider's payload demands a sender, so only it has a list to choose from.
        if (connection.provider != "brevo")
            return fail("operation_disabled");
        auto [account, key] = LX_TRY(credentials(folder, connection.id));
        LX_TRY_VOID(check());
        auto answer = LX_TRY(request(account, key, "GET", "/v3/senders", {}, std::nullopt));
        LX_TRY_VOID(check());
        return Json(LX_TRY(sender_choices(answer)));
    }
    auto verified = LX_TRY(std::move(reply));
    // The receipt step: a verified Brevo template, or a Resend one still a draft, can be written
    // back later without a fresh review.
    LX_TRY_VOID(check());
    // Content that was not verified gets no receipt, and the other states may carry no snapshot to
    // make one from.
    if (verified["state"] != "verified")
        return verified;
    bool brevo = connection.provider == "brevo";
    bool resend = connection.provider == "resend" && verified["snapshot"]["resource"]["status"] == "draft";
    if (!brevo && !resend)
        return verified;
    const Json &fingerprint = verified["snapshot"]["fingerprint"];
    const Json &digest = verified["receipt"]["html_digest"];
    const Json &remote = verified["receipt"]["remote"];
    if (!fingerprint.is_string() || !digest.is_string() || !remote.is_string())
        return fail("unexpected_response");
    // The last value is can_publish: true for a resend draft, false for brevo.
    Receipt receipt{fingerprint.get<std::string>(), digest.get<std::string>(), resend};
    // If this write fails the command reports an error, although the template exists and its
    // record is saved. Repeating the Create or running Verify reads the template again and comes
    // back to this step without creating another.
    LX_TRY_VOID(project::atomic_write(receipt_path(folder, connection.id, remote.get<std::string>()),
                                      receipt_text(receipt), true));
    return verified;
}

} // namespace providers::templates
