// The library's request reader, its feature gates and entry checks, and the values a record takes
// from a remote beehiiv object (name, subject, details, fingerprint, e-mail HTML). A fingerprint
// computed at import must equal one computed at push time, so every derivation is fixed here once.
#include <algorithm>
#include <array>

#include "context/build_info.h"
#include "ipc/args.h"
#include "project/project.h"
#include "library/library.h"
#include "drafts/records.h"
#include "providers/registry.h"
#include "support/json_pointer.h"
#include "support/unicode.h"
#include "support/uuid.h"

namespace provider_drafts::library {

using support::Json;

// ---- Reading the request

namespace {

// The position of a name is used twice: it is cast to ActionKind and it indexes SHAPES. "prepare"
// is at 7, so ActionKind(7) and SHAPES[7] must both mean prepare. A new kind has to go in at the
// same place in all three.
constexpr std::array<std::string_view, 15> KINDS = {
    "preview", "link_source", "list",    "records",  "import",  "create_draft", "source",   "prepare",
    "push",    "recover",     "history", "revision", "restore", "read_remote",  "reconcile"};

// Selects the branch of assign that decodes a member; several types also settle which member of
// the action is written.
enum class Type : std::uint8_t { Uuid, Text, Kind, Bool, U32, U64, Content };
// Required: absence refuses; Optional: absent or null is none; False: absent is false.
enum class Presence : std::uint8_t { Required, Optional, False };

// One expected member of a request. Leaving out the presence makes it required, which is how most
// rows below are written.
struct Field {
    std::string_view key;
    Type type;
    Presence presence = Presence::Required;
};

using P = Presence;
using T = Type;
// Capture may be left out and then stays off; when it is on, validate_entry also insists on
// reviewed, which is optional here.
constexpr Field PREVIEW[] = {
    {"connection", T::Uuid}, {"publication", T::Text},           {"resource", T::Kind},
    {"remote", T::Text},     {"reviewed", T::Text, P::Optional}, {"capture", T::Bool, P::False}};
constexpr Field LINK_SOURCE[] = {{"connection", T::Uuid},
                                 {"publication", T::Text},
                                 {"resource", T::Kind},
                                 {"path", T::Text},
                                 {"name", T::Text},
                                 {"subject", T::Text},
                                 {"remote", T::Text, P::Optional},
                                 {"commit", T::Bool, P::Optional}};
constexpr Field LIST[] = {
    {"connection", T::Uuid}, {"publication", T::Text}, {"resource", T::Kind}, {"page", T::U32}};
constexpr Field RECORDS[] = {{"connection", T::Uuid}, {"publication", T::Text}};
constexpr Field IMPORT[] = {{"connection", T::Uuid},
                            {"publication", T::Text},
                            {"resource", T::Kind},
                            {"remote", T::Text},
                            {"commit", T::Bool, P::Optional}};
// The key template ends up in template_id, because the action keeps it apart from the id of a
// record.
constexpr Field CREATE_DRAFT[] = {{"template", T::Uuid}, {"name", T::Text}, {"subject", T::Text}};
constexpr Field ID[] = {{"id", T::Uuid}};
constexpr Field PREPARE[] = {{"id", T::Uuid},       {"name", T::Text},
                             {"subject", T::Text},  {"content", T::Content},
                             {"revision", T::Text}, {"commit", T::Bool, P::Optional}};
constexpr Field PUSH[] = {{"plan", T::Uuid}};
constexpr Field RECOVER[] = {
    {"id", T::Uuid}, {"remote", T::Text, P::Optional}, {"reviewed", T::Text, P::Optional}};
constexpr Field HISTORY[] = {{"id", T::Uuid}, {"offset", T::U64}};
// Here commit is the text of a commit id, while in the other shapes it is a yes-or-no choice. The
// type alone tells assign which member to fill, so the two must not be mixed up.
constexpr Field AT_COMMIT[] = {{"id", T::Uuid}, {"commit", T::Text}};
// Unlike in recover and preview, reviewed is required, so a reconcile cannot be read without the
// fingerprint it refers to.
constexpr Field RECONCILE[] = {{"id", T::Uuid},
                               {"reviewed", T::Text},
                               {"revision", T::Text},
                               {"replace", T::Bool},
                               {"resolve_conflict", T::Bool, P::False},
                               {"commit", T::Bool, P::Optional}};

// Holds the shapes in the order of KINDS. Source and read_remote share the id shape, revision and
// restore share the commit shape.
constexpr std::array<std::span<const Field>, 15> SHAPES = {
    PREVIEW, LINK_SOURCE, LIST,    RECORDS,   IMPORT,    CREATE_DRAFT, ID,       PREPARE,
    PUSH,    RECOVER,     HISTORY, AT_COMMIT, AT_COMMIT, ID,           RECONCILE};

// Reads the nested content object: html has to be there, head_css may be absent and is then none.
Result<Content> read_content(const Json &value) {
    auto r = LX_TRY(ipc::Record::of(value, "struct Content"));
    Content out;
    out.html = LX_TRY(r.get<std::string>("html"));
    out.head_css = LX_TRY(r.get<std::optional<std::string>>("head_css"));
    return out;
}

// Reads one member into the action; `value` is null for an absent optional member.
Status assign(Action &a, const Field &field, const Json &value) {
    auto key = field.key;
    auto type = field.type;
    // The parsed value goes to the member the key names, and a key not listed here falls to id. A
    // new UUID key needs its own branch or it would overwrite the record id.
    if (type == Type::Uuid) {
        if (!value.is_string())
            return fail(ipc::invalid_type(value, "a formatted UUID string"));
        auto uuid = LX_TRY(support::parse_uuid(value.get_ref<const std::string &>()));
        (key == "connection" ? a.connection
         : key == "template" ? a.template_id
         : key == "plan"     ? a.plan
                             : a.id) = std::move(uuid);
        return {};
    }
    if (type == Type::Kind) {
        // The index is cast to Kind, so "template" must stay at 0 and "draft" at 1, in step with
        // the enum.
        auto index = LX_TRY(ipc::read_choice(value, std::array<std::string_view, 2>{"template", "draft"}));
        a.resource = Kind(index);
        return {};
    }
    if (type == Type::Bool) {
        // Commit keeps three states: true, false and not given. The entry checks react to an
        // explicit false only, so reading it as a plain bool would lose the difference.
        if (key == "commit") {
            a.commit = LX_TRY(ipc::Decode<std::optional<bool>>::read(value));
            return {};
        }
        // A plain flag that is neither capture nor replace goes to resolve_conflict, so another
        // flag needs a branch here.
        bool flag = LX_TRY(ipc::Decode<bool>::read(value));
        (key == "capture" ? a.capture : key == "replace" ? a.replace : a.resolve_conflict) = flag;
        return {};
    }
    // The key is not consulted because page is the one U32 member in the shapes; the same holds
    // for offset and U64 below.
    if (type == Type::U32) {
        a.page = LX_TRY(ipc::Decode<std::uint32_t>::read(value));
        return {};
    }
    if (type == Type::U64) {
        a.offset = LX_TRY(ipc::Decode<std::uint64_t>::read(value));
        return {};
    }
    if (type == Type::Content) {
        a.content = LX_TRY(read_content(value));
        return {};
    }
    // Remote and reviewed are the two texts that can be optional, and null gives none. In the
    // shapes where they are required they pass on to the branch below, which refuses null.
    if (field.presence == Presence::Optional) {
        auto text = LX_TRY(ipc::Decode<std::optional<std::string>>::read(value));
        (key == "remote" ? a.remote : a.reviewed) = std::move(text);
        return {};
    }
    // Required texts are matched by key, and what remains is taken as revision. A new text key
    // must be added before that last branch.
    auto text = LX_TRY(ipc::Decode<std::string>::read(value));
    if (key == "remote")
        a.remote = std::move(text);
    else if (key == "reviewed")
        a.reviewed = std::move(text);
    else if (key == "publication")
        a.publication = std::move(text);
    else if (key == "path")
        a.path = std::move(text);
    else if (key == "name")
        a.name = std::move(text);
    else if (key == "subject")
        a.subject = std::move(text);
    else if (key == "commit")
        a.commit_id = std::move(text);
    else
        a.revision = std::move(text);
    return {};
}

} // namespace

// Reads a request by its kind tag: the tag picks a shape, and the members of that shape are read
// one by one. Members that the shape does not list are ignored, not refused.
Result<Action> read_action(const Json &value) {
    if (!value.is_object())
        return fail(ipc::invalid_type(value, "internally tagged enum Action"));
    auto tag = value.find("kind");
    if (tag == value.end())
        return fail("missing field `kind`");
    if (!tag->is_string())
        return fail(ipc::invalid_type(*tag, "variant identifier"));
    auto kind = LX_TRY(ipc::read_choice(*tag, KINDS));
    Action out;
    out.kind = ActionKind(kind);
    // Members are read in the order of the shape, so the first bad or missing one in that order
    // gives the error.
    for (const auto &field : SHAPES[kind]) {
        auto found = value.find(field.key);
        if (found == value.end()) {
            if (field.presence == Presence::Required)
                return fail("missing field `" + std::string(field.key) + "`");
            // An absent optional member keeps the value the action was constructed with; assign is
            // not called for it.
            continue;
        }
        // The field name is added so the message shows where it failed, for example ending in
        // (field `page`).
        if (auto read = assign(out, field, *found); !read)
            return fail(read.error() + " (field `" + std::string(field.key) + "`)");
    }
    return out;
}

// ---- Gates and entry checks

Status require(std::string_view suffix) {
    // The provider must allow reading before the library's own switch counts. With the suffix
    // "recovery" the switch looked up is integrations.providers.beehiiv.library.recovery.
    LX_TRY_VOID(provider_registry::require_with("beehiiv", "read"));
    if (!build_info::enabled("integrations.providers.beehiiv.library." + std::string(suffix)))
        return fail("operation_disabled");
    return {};
}

namespace {
std::string in(Kind kind, std::string_view suffix) {
    return std::string(collection_word(kind)) + std::string(suffix);
}
} // namespace

// Checks what can be judged from the request and the build switches, without reading project files
// or accounts. Gates that depend on a stored record or plan come later, in run.
Status validate_entry(const Action &a) {
    LX_TRY_VOID(require("enabled"));
    switch (a.kind) {
    case ActionKind::preview:
        // Capturing a screenshot and plain rendering have separate gates; the flag in the request
        // picks one.
        LX_TRY_VOID(require(in(a.resource, a.capture ? ".screenshotQa" : ".render")));
        LX_TRY_VOID(typed_id(a.publication, "pub_"));
        LX_TRY_VOID(kind_id(a.resource, a.remote.value_or("")));
        // A capture must say which reviewed state it belongs to, so missing or empty text is
        // refused.
        if (a.capture && (!a.reviewed || a.reviewed->empty()))
            return fail("invalid_identifier");
        return {};
    case ActionKind::link_source:
        // The member is an optional, and comparing it with false holds only for an explicit false;
        // a request without commit passes.
        if (a.commit == false)
            LX_TRY_VOID(require("pushWithoutCommit"));
        LX_TRY_VOID(typed_id(a.publication, "pub_"));
        if (a.remote)
            LX_TRY_VOID(kind_id(a.resource, *a.remote));
        // Linking a source needs two switches outside the library's prefix, which is why require
        // cannot test them. Both must be on.
        if (!build_info::enabled("integrations.providers.sync.enabled") ||
            !build_info::enabled("integrations.providers.sync.push"))
            return fail("operation_disabled");
        LX_TRY_VOID(require(in(a.resource, ".enabled")));
        return require(a.resource == Kind::Template ? "templates.pushVersions"
                       : a.remote                   ? "drafts.pushUpdates"
                                                    : "drafts.pushNew");
    case ActionKind::list:
        LX_TRY_VOID(require(in(a.resource, ".browse")));
        LX_TRY_VOID(typed_id(a.publication, "pub_"));
        // The page starts at 1, so 0 is refused along with anything above 10000.
        if (a.page < 1 || a.page > 10000)
            return fail("invalid_destination");
        return {};
    case ActionKind::records:
    case ActionKind::import:
        return typed_id(a.publication, "pub_");
    case ActionKind::prepare:
        if (a.commit == false)
            return require("pushWithoutCommit");
        return {};
    // The remaining kinds have passed the general switch above, and their own gates are tested
    // once their record or plan is read.
    default:
        return {};
    }
}

// Accepts a name or subject line for a record. The limit of 300 counts bytes, so 150 two-byte
// letters already fill it. Text that is blank after a Unicode trim is refused.
Status valid_name(std::string_view text) {
    // The length 3 is given because the literal starts with a zero byte; without it the view would
    // be empty and no line break would be found.
    if (text.size() > 300 || support::trim_unicode(text).empty() ||
        text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return fail("invalid_metadata");
    return {};
}

// Makes a lower-case ASCII name for a file from up to 70 characters. Each other character becomes
// one dash and runs are kept, so "A & B" gives "a---b".
std::string slug(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (int taken = 0; taken < 70 && pos < text.size(); ++taken) {
        // next_char moves pos past a whole character, so a multi-byte letter counts once towards
        // the 70 and yields a single dash.
        char32_t c = support::next_char(text, pos);
        if (c >= '0' && c <= '9')
            out += char(c);
        else if (c >= 'A' && c <= 'Z')
            out += char(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z')
            out += char(c);
        else
            out += '-';
    }
    // Nothing but dashes, or empty input, has no usable part, so a fixed word stands in and the
    // name is never empty.
    auto first = out.find_first_not_of('-');
    if (first == std::string::npos)
        return "email";
    // Cuts the dashes at both ends: in "--a-b-" the first kept place is 2 and the last is 4, so
    // three characters remain, "a-b".
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Takes name before title, so an object that has both shows its name; without either a fixed word
// is used.
std::string title(const Json &object) {
    if (auto name = text(member(object, "name")))
        return *name;
    if (auto name = text(member(object, "title")))
        return *name;
    return "Untitled";
}

// The subject line on the object itself wins over the one in its e-mail settings; with neither the
// result is empty text, not an error.
std::string subject(const Json &object) {
    if (auto line = text(member(object, "subject_line")))
        return *line;
    return text(member(member(object, "email_settings"), "email_subject_line")).value_or("");
}

// Returns a copy without content and stats, so changing figures do not count as a change of the
// entry. A value that is not an object is returned unchanged.
Json details(const Json &object) {
    Json out = object;
    if (out.is_object()) {
        out.erase("content");
        out.erase("stats");
    }
    return out;
}

namespace {
// Returns a reference into the object, which has to stay alive while the result is used.
const Json &email_html(const Json &object) {
    return member(member(member(object, "content"), "free"), "email");
}
} // namespace

// Hashes the details together with the e-mail HTML, which details has removed with content. A
// change in another part of content therefore goes unnoticed, while one in the name, settings or
// HTML gives a new value. Altering this composition would make stored fingerprints differ from new
// ones.
std::string fingerprint(const Json &object) {
    Json d = details(object);
    if (d.is_object())
        d["html"] = email_html(object);
    return project::digest(canonical(d));
}

// Stricter than fingerprint, which accepts whatever value is there: this needs a string that is
// not blank and not longer than HTML_LIMIT bytes.
Result<std::string> html(const Json &object) {
    const Json &value = email_html(object);
    if (!value.is_string())
        return fail("no_editable_provider_html");
    const auto &text = value.get_ref<const std::string &>();
    if (text.size() > HTML_LIMIT || support::trim_unicode(text).empty())
        return fail("invalid_source");
    return text;
}

// Templates pass without a look at their status. A draft passes only while its status is the text
// draft, so another status is refused.
Status editable(bool is_draft, const Json &object) {
    if (is_draft && member(object, "status") != Json("draft"))
        return fail("ineligible_draft");
    return {};
}

} // namespace provider_drafts::library
