// The link index file: its reading, writing and the merging of listed links. Pure apart from the
// one bounded read of the file beneath the project folder.
#include <unordered_map>

#include "project/held_files.h"
#include "project/project.h"
#include "providers/sync.h"

namespace provider_sync {

namespace {

// The one error for every malformed index, so a caller cannot tell which member was wrong.
constexpr std::string_view STORAGE = "storage_unavailable";

// A link member that must be text when present; null and absence are none.
Result<std::optional<std::string>> optional_text(const Json &object, const char *key) {
    // A member of the wrong type is an error and not "none", so damage is not mistaken for a
    // missing value.
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return fail(std::string(STORAGE));
    return std::optional(found->get<std::string>());
}

Result<std::string> required_text(const Json &object, const char *key) {
    auto found = object.find(key);
    // Null is refused here, but an empty string passes.
    if (found == object.end() || !found->is_string())
        return fail(std::string(STORAGE));
    return found->get<std::string>();
}

// One bad link fails the whole index. Skipping it would lose it for good, since
// provider_sync_remember writes the file back from the links parsed here. Members not read below
// are dropped at that same rewrite.
Result<Link> link_from(const Json &value) {
    if (!value.is_object())
        return fail(std::string(STORAGE));
    Link link;
    link.connection = LX_TRY(required_text(value, "connection"));
    link.provider = LX_TRY(required_text(value, "provider"));
    link.adapter = LX_TRY(required_text(value, "adapter"));
    link.path = LX_TRY(required_text(value, "path"));
    link.remote = LX_TRY(optional_text(value, "remote"));
    link.destination = LX_TRY(optional_text(value, "destination"));
    link.record = LX_TRY(optional_text(value, "record"));
    link.kind = LX_TRY(optional_text(value, "kind"));
    link.editor_type = LX_TRY(optional_text(value, "editor_type"));
    // Absence leaves the empty string, but null is an error here, unlike the optional members.
    for (auto [key, target] : {std::pair{"name", &link.name}, {"subject", &link.subject}}) {
        if (auto found = value.find(key); found != value.end()) {
            if (!found->is_string())
                return fail(std::string(STORAGE));
            *target = found->get<std::string>();
        }
    }
    link.synced_commit = LX_TRY(optional_text(value, "synced_commit"));
    link.fingerprint = LX_TRY(optional_text(value, "fingerprint"));
    if (auto found = value.find("pending"); found != value.end()) {
        if (!found->is_boolean())
            return fail(std::string(STORAGE));
        link.pending = found->get<bool>();
    }
    return link;
}

Json nullable(const std::optional<std::string> &value) {
    return value ? Json(*value) : Json(nullptr);
}

// A member as JSON text, absence printed as null: the form links are compared in.
std::string member_text(const Json &link, const char *key) {
    // JSON text keeps types apart: a missing member gives null without quotes, the word "null"
    // gives it with quotes.
    if (!link.is_object())
        return "null";
    auto found = link.find(key);
    return found == link.end() ? "null" : support::dump(*found);
}

bool empty_value(const Json &link, const char *key) {
    auto found = link.find(key);
    // A value that is neither null nor text, such as a number, does not count as empty.
    return found == link.end() || found->is_null() ||
           (found->is_string() && found->get_ref<const std::string &>().empty());
}

} // namespace

void to_json(Json &out, const Link &link) {
    out = Json::object();
    out["connection"] = link.connection;
    out["provider"] = link.provider;
    out["adapter"] = link.adapter;
    out["path"] = link.path;
    // Nulls written here are read back by optional_text as none, so a link survives writing and
    // reading unchanged.
    out["remote"] = nullable(link.remote);
    out["destination"] = nullable(link.destination);
    out["record"] = nullable(link.record);
    out["kind"] = nullable(link.kind);
    if (link.editor_type)
        out["editor_type"] = *link.editor_type;
    out["name"] = link.name;
    out["subject"] = link.subject;
    out["synced_commit"] = nullable(link.synced_commit);
    out["fingerprint"] = nullable(link.fingerprint);
    out["pending"] = link.pending;
}

std::string index_path(const std::optional<std::string> &owner) {
    // A profile without an id and one whose id is "local" would share this path; the owner stored
    // inside the file tells them apart in parse_index.
    return ".lanternix/sync/" + (owner ? *owner : std::string("local")) + ".json";
}

Result<Index> parse_index(std::string_view text, const std::optional<std::string> &owner) {
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return fail(std::string(STORAGE));
    const Json &object = *parsed;
    auto version = object.find("version");
    // Compared at full width before any narrowing: 257 cut down to the field's eight bits would
    // pass for 1. A version written as 1.0 or "1" is refused too.
    if (version == object.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
        return fail(std::string(STORAGE));
    Index index;
    index.owner = LX_TRY(optional_text(object, "owner"));
    auto links = object.find("links");
    if (links == object.end() || !links->is_array())
        return fail(std::string(STORAGE));
    // The owner must match exactly, none included, so a file copied from another profile is not
    // taken over. The count is checked before space is reserved and links are parsed.
    if (index.owner != owner || links->size() > LINK_LIMIT)
        return fail(std::string(STORAGE));
    index.links.reserve(links->size());
    for (const auto &value : *links)
        index.links.push_back(LX_TRY(link_from(value)));
    return index;
}

Result<Index> load_index(const fs::path &root, const std::optional<std::string> &owner) {
    auto relative = index_path(owner);
    // Only the refusal matters; the resolved path is not used, as the reads below start from the
    // root again.
    LX_TRY(project::resolve(root, relative));
    // Looked at and read beneath the opened project folder: an index from a folder swapped in for
    // ".lanternix/sync" is never taken for this project's.
    auto type = project::item_type(root, relative);
    // Refusals about the held folder keep their own error, so the caller can tell them from a
    // plain storage failure.
    if (!type)
        return fail(project::held_refusal(type.error()) ? type.error() : std::string(STORAGE));
    // Only a file (or folder) that is not there means "no links yet"; a file that is there but
    // cannot be looked at must not be listed as an empty index.
    if (*type == project::ItemType::missing)
        return Index{.version = 1, .owner = owner, .links = {}};
    // At most 8,388,608 bytes, which is 8 MiB; failures here pass on the reader's own error.
    auto bytes = LX_TRY(project::read_file(root, relative, INDEX_LIMIT));
    return parse_index(bytes, owner);
}

Result<std::string> index_text(const Index &index) {
    Json links = Json::array();
    for (const auto &link : index.links)
        links.push_back(Json(link));
    Json object = Json::object();
    object["version"] = index.version;
    object["owner"] = nullable(index.owner);
    object["links"] = std::move(links);
    // dump() throws on text that is not valid UTF-8, and the names and subjects come from the
    // interface. The catch turns that into an ordinary error before anything is written.
    try {
        return project::final_newline(object.dump(2));
    } catch (const std::exception &) {
        return fail(std::string(STORAGE));
    }
}

std::vector<Json> unique_links(const std::vector<Json> &links) {
    std::vector<Json> kept;
    std::unordered_map<std::string, std::size_t> slots;
    for (const auto &link : links) {
        // JSON text escapes line feeds inside strings, so the raw one between the two parts cannot
        // be confused with part of a path.
        auto key = member_text(link, "connection") + '\n' + member_text(link, "path");
        // kept.size() is the position a new link is about to take; for a known pair the stored
        // position is left alone. Links A, B, A2, with A2 of the same pair as A, give slots 0 and
        // 1, and the result is A2, B.
        auto [slot, fresh] = slots.try_emplace(std::move(key), kept.size());
        if (fresh) {
            kept.push_back(link);
            continue;
        }
        Json later = link;
        const Json &earlier = kept[slot->second];
        // member_text returns JSON text, hence the quotes in the comparison. Any other pair, such
        // as two template links or a draft with a new remote, is replaced whole, because the old
        // fingerprint would describe something else.
        if (later.is_object() && earlier.is_object() && member_text(later, "adapter") == "\"draft\"" &&
            member_text(earlier, "adapter") == "\"draft\"" &&
            member_text(later, "remote") == member_text(earlier, "remote")) {
            // With an earlier fingerprint "f1" and a later null, the result keeps "f1"; a later
            // "f2" stays as it is.
            for (const char *key : {"fingerprint", "name", "subject"})
                if (empty_value(later, key) && earlier.contains(key))
                    later[key] = earlier[key];
        }
        kept[slot->second] = std::move(later);
    }
    return kept;
}

std::optional<std::string> template_editor_type(std::string_view provider,
                                                const std::optional<std::string> &value) {
    // An unusable value gives none and no error, so a link is still recorded without its editor
    // type.
    if (provider != "klaviyo" || !value || value->empty() || value->size() > 64)
        return std::nullopt;
    for (char c : *value)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return std::nullopt;
    return value;
}

} // namespace provider_sync
