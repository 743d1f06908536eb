/*
 * Turns provider replies into snapshots and keeps push receipts as JSON files. `snapshot` lets the
 * provider's adapter parse a reply, checks that it is the requested draft and fingerprints it, so
 * that two reads can be compared. A receipt goes out through `to_json` and `save`, and comes back
 * through `load_text` and `receipt_from_json`, which must agree on keys and stage names. The only
 * shared state is the test hook that `save` calls, guarded by a mutex.
 */
#include "records.h"

#include <mutex>
#include <system_error>

#include "project/project.h"
#include "drafts/wire.h"
#include "support/unicode.h"
#include "support/uuid.h"

namespace provider_drafts {

namespace fs = std::filesystem;
using support::Json;

std::string canonical(const Json &value) {
    return support::dump(support::sort_keys(value));
}

namespace {

// Trimming only decides whether the text is blank; the value itself is returned untrimmed, so " a
// " stays " a ", while "  " or a non-string gives none.
std::optional<std::string> non_blank(const Json &value) {
    if (!value.is_string() || support::trim_unicode(value.get_ref<const std::string &>()).empty())
        return std::nullopt;
    return value.get<std::string>();
}

Json optional_json(const std::optional<std::string> &value) {
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

// A missing subject or destination leaves its key out, whereas missing HTML is written as null, so
// `html` is present in every snapshot.
void to_json(Json &out, const Snapshot &snapshot) {
    out = Json::object();
    out["id"] = snapshot.id;
    out["name"] = snapshot.name;
    if (snapshot.subject)
        out["subject"] = *snapshot.subject;
    if (snapshot.destination)
        out["destination"] = *snapshot.destination;
    out["status"] = snapshot.status;
    out["html"] = optional_json(snapshot.html);
    out["fingerprint"] = snapshot.fingerprint;
    out["editable"] = snapshot.editable;
    out["testable"] = snapshot.testable;
}

namespace saved_library {

// The nested template id wins over the flat `email_template_id`. Only when neither can be read is
// the destination "account"; an id that fails the Kit check is refused, not replaced by it.
Result<std::string> kit_destination(const Json &broadcast) {
    auto id = text(member(member(broadcast, "email_template"), "id"));
    if (!id)
        id = text(member(broadcast, "email_template_id"));
    if (!id)
        return std::string("account");
    if (!wire::kit_id(*id))
        return fail("unexpected_response");
    return *id;
}

} // namespace saved_library

Result<Snapshot> snapshot(const Provider &provider, std::string_view destination, std::string_view remote,
                          const Json &detail, const Json &content) {
    const auto &adapter = provider.wire();
    std::optional<std::string> derived;
    if (adapter.account_destination && destination.empty())
        derived = LX_TRY(saved_library::kit_destination(member(detail, "broadcast")));
    // This view may point into `derived`, which therefore has to live as long as `used` does.
    std::string_view used = derived ? std::string_view(*derived) : destination;
    auto parsed = LX_TRY(adapter.parse(used, detail, content));
    if (text(member(parsed.root, adapter.id_key)) != std::optional<std::string>(std::string(remote)))
        return fail("unexpected_response");
    Snapshot out;
    out.id = std::string(remote);
    out.html = non_blank(parsed.html);
    // Blank HTML has already become none, so "  " and missing HTML both hash as [root, null].
    // Sorted keys keep the fingerprint the same when a provider merely reorders members.
    out.fingerprint = project::digest(canonical(Json::array({parsed.root, optional_json(out.html)})));
    if (adapter.account_destination)
        out.destination = std::string(used);
    out.name = text(parsed.name).value_or(std::string(remote));
    if (parsed.subject)
        out.subject = non_blank(*parsed.subject);
    out.status = text(parsed.status).value_or("");
    // The flags depend on the HTML: a draft without it is neither editable nor testable, and one
    // with it is not awaiting content. `continue_save` relies on this to tell a new, empty draft
    // from others.
    out.editable = parsed.editable && out.html;
    out.testable = parsed.testable && out.html;
    out.awaiting_content = parsed.awaiting_content && !out.html;
    return out;
}

namespace {
// In the order of `Stage`, since the enum value is the index here and the index is cast back when
// reading. A new stage needs its name at the same position, and a renamed one makes stored
// receipts unreadable.
constexpr std::string_view STAGES[] = {"creating", "upload", "verify", "saved"};
}

std::string_view stage_name(Stage stage) {
    return STAGES[static_cast<int>(stage)];
}

void to_json(Json &out, const Receipt &receipt) {
    out = Json::object();
    out["id"] = receipt.id;
    out["connection"] = receipt.connection;
    out["provider"] = receipt.provider.id();
    out["destination"] = receipt.destination;
    out["source"] = receipt.source;
    out["remote"] = optional_json(receipt.remote);
    out["stage"] = stage_name(receipt.stage);
    out["fingerprint"] = optional_json(receipt.fingerprint);
    out["content_digest"] = receipt.content_digest;
    out["retry_at"] = receipt.retry_at ? Json(*receipt.retry_at) : Json(nullptr);
    out["created"] = receipt.created;
    out["include_head_css"] = receipt.include_head_css;
}

Result<Receipt> receipt_from_json(std::string_view text) {
    auto unreadable = [] { return fail("storage_unavailable"); };
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return unreadable();
    const Json &j = *parsed;
    // A member of another type counts as missing, so one check below covers both cases.
    auto string_at = [&](std::string_view key) -> std::optional<std::string> {
        const auto &v = member(j, key);
        return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    };
    Receipt out;
    auto id = string_at("id");
    auto connection = string_at("connection");
    auto provider = string_at("provider");
    auto destination = string_at("destination");
    auto stage = string_at("stage");
    auto content_digest = string_at("content_digest");
    const auto &source = member(j, "source");
    const auto &created = member(j, "created");
    const auto &head_css = member(j, "include_head_css");
    if (!id || !connection || !provider || !destination || !stage || !content_digest ||
        !created.is_boolean() || !head_css.is_boolean() || !source.is_object())
        return unreadable();
    auto path = member(source, "path");
    auto commit = member(source, "commit");
    if (!path.is_string() || !commit.is_string())
        return unreadable();
    auto parsed_id = support::parse_uuid(*id);
    auto parsed_connection = support::parse_uuid(*connection);
    auto draft_provider = Provider::from(*provider);
    if (!parsed_id || !parsed_connection || !draft_provider)
        return unreadable();
    bool known_stage = false;
    for (std::size_t i = 0; i < std::size(STAGES); ++i)
        if (*stage == STAGES[i]) {
            out.stage = static_cast<Stage>(i);
            known_stage = true;
        }
    if (!known_stage || !optional_string(j, "remote", out.remote) ||
        !optional_string(j, "fingerprint", out.fingerprint))
        return unreadable();
    const auto &retry = member(j, "retry_at");
    // Whole numbers from zero up are accepted whether the parser holds them as unsigned or signed;
    // null means no wait. Values such as -1, 1.5 or "5" make the whole receipt unreadable.
    if (retry.is_number_unsigned())
        out.retry_at = retry.get<std::uint64_t>();
    else if (retry.is_number_integer() && retry.get<std::int64_t>() >= 0)
        out.retry_at = static_cast<std::uint64_t>(retry.get<std::int64_t>());
    else if (!retry.is_null())
        return unreadable();
    out.id = std::move(*parsed_id);
    out.connection = std::move(*parsed_connection);
    out.provider = std::move(*draft_provider);
    out.destination = std::move(*destination);
    out.source = {path.get<std::string>(), commit.get<std::string>()};
    out.content_digest = std::move(*content_digest);
    out.created = created.get<bool>();
    out.include_head_css = head_css.get<bool>();
    return out;
}

// `resume` compares this with the digest stored in the receipt, so a change to the written form of
// `Content` would turn pushes begun earlier into `review_changed`.
std::string digest(const Content &content) {
    return project::digest(support::dump(Json(content)));
}

fs::path receipt_dir(const fs::path &drafts, std::string_view root) {
    return drafts / project::digest(root);
}

Result<std::optional<std::string>> load_text(const fs::path &path, std::uint64_t limit) {
    std::error_code error;
    // Links are not followed here, so a dangling link is not taken for a missing file but goes on
    // to the read.
    auto status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found)
        return std::optional<std::string>();
    if (error)
        return fail("storage_unavailable");
    auto bytes = project::bounded_read(path, limit);
    if (!bytes)
        return fail("storage_unavailable");
    return std::optional<std::string>(std::move(*bytes));
}

Status save_text(const fs::path &path, std::string_view text) {
    if (!project::atomic_write(path, text, true))
        return fail("storage_unavailable");
    return {};
}

Result<std::optional<Receipt>> load(const fs::path &path) {
    auto bytes = LX_TRY(load_text(path, RECEIPT_LIMIT));
    if (!bytes)
        return std::optional<Receipt>();
    return std::optional<Receipt>(LX_TRY(receipt_from_json(*bytes)));
}

namespace {
std::mutex hook_mutex;
std::function<Status(const Receipt &)> save_hook;
} // namespace

namespace testing {
void on_save(std::function<Status(const Receipt &)> hook) {
    std::lock_guard lock(hook_mutex);
    save_hook = std::move(hook);
}
} // namespace testing

// The hook runs with the mutex held, so it must not call `save` or `on_save` itself. When it
// returns an error, the file on disk keeps its earlier state.
Status save(const fs::path &path, const Receipt &receipt) {
    {
        std::lock_guard lock(hook_mutex);
        if (save_hook)
            LX_TRY_VOID(save_hook(receipt));
    }
    return save_text(path, support::dump(Json(receipt)));
}

std::vector<Receipt> list(const fs::path &directory) {
    std::vector<Receipt> out;
    std::error_code error;
    // An error while opening or advancing ends the loop and returns what was gathered so far.
    // Entries come in the directory's own order, which is unspecified.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        auto loaded = load(it->path());
        if (loaded && *loaded)
            out.push_back(std::move(**loaded));
    }
    return out;
}

} // namespace provider_drafts
