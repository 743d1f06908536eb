// The stored forms of the index and connections files: their text read into records (strictly:
// any fault is the one answer "s3_storage") and written back.
#include "storage/s3_storage.h"

namespace s3_storage {

namespace {
namespace lx_storage_s3_storage_stored {

constexpr std::string_view STORAGE = "s3_storage";

// Readers of the stored files: every member required, unknown ones skipped; any fault is the one
// answer "s3_storage" (repeated members were refused when the text was parsed).
struct Bad {};

// The reference points into `object`, so the parsed document must outlive its use. A member
// holding null counts as present here; the typed readers below then refuse it by its type.
const Json &member(const Json &object, std::string_view name) {
    if (!object.is_object())
        throw Bad{};
    auto it = object.find(name);
    if (it == object.end())
        throw Bad{};
    return *it;
}
std::string text(const Json &object, std::string_view name) {
    const Json &v = member(object, name);
    if (!v.is_string())
        throw Bad{};
    return v.get<std::string>();
}
// nlohmann's parser marks a number as unsigned when it is a non-negative integer that fits in 64
// bits, so -1, 1.0 and the string "1" all end in Bad. `max` itself is still accepted.
std::uint64_t unsigned_number(const Json &object, std::string_view name, std::uint64_t max) {
    const Json &v = member(object, name);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        throw Bad{};
    return v.get<std::uint64_t>();
}
bool boolean(const Json &object, std::string_view name) {
    const Json &v = member(object, name);
    if (!v.is_boolean())
        throw Bad{};
    return v.get<bool>();
}
// The match is exact, case included, and the two words must stay the same as those `name` writes,
// or stored links would no longer read back.
Kind kind_of(const Json &object, std::string_view name) {
    auto t = text(object, name);
    if (t == "file")
        return Kind::file;
    if (t == "folder")
        return Kind::folder;
    throw Bad{};
}
const Json &array(const Json &object, std::string_view name) {
    const Json &v = member(object, name);
    if (!v.is_array())
        throw Bad{};
    return v;
}

// A fault in one member throws, so a half-filled copy never reaches the caller. The size may use
// the full 64-bit range.
Copy copy_from(const Json &v) {
    Copy c;
    c.path = text(v, "path");
    c.key = text(v, "key");
    c.etag = text(v, "etag");
    c.size = unsigned_number(v, "size", UINT64_MAX);
    c.directory = boolean(v, "directory");
    return c;
}
// Bad from a nested copy passes straight through, so one faulty entry in "objects" refuses the
// link and with it the whole index.
Link link_from(const Json &v) {
    Link l;
    l.path = text(v, "path");
    l.kind = kind_of(v, "kind");
    l.connection = text(v, "connection");
    l.bucket = text(v, "bucket");
    l.key = text(v, "key");
    for (const auto &c : array(v, "objects"))
        l.objects.push_back(copy_from(c));
    return l;
}

// Answers with a Result instead of throwing Bad because its callers run it before their try
// blocks. A top-level array, string or number is refused here, as is text that does not parse.
Result<Json> parse_stored(std::string_view bytes) {
    auto parsed = support::parse_json(bytes, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return fail(std::string(STORAGE));
    return std::move(*parsed);
}

// Compact text of a stored record; "s3_storage" when it cannot be written as JSON.
Result<std::string> compact(const Json &value) {
    // With the strict handler `dump` throws on a string that is not valid UTF-8, such as a path
    // with stray bytes. Writing then fails, where a lenient handler would store a changed path.
    // The -1 keeps the output on one line.
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception &) {
        return fail(std::string(STORAGE));
    }
}

} // namespace lx_storage_s3_storage_stored
} // namespace

std::string_view name(Kind kind) {
    return kind == Kind::file ? "file" : "folder";
}

// `copy_from` requires each of these members, so one renamed or dropped here makes the written
// text unreadable.
Json to_json(const Copy &copy) {
    Json out = Json::object();
    out["path"] = copy.path;
    out["key"] = copy.key;
    out["etag"] = copy.etag;
    out["size"] = copy.size;
    out["directory"] = copy.directory;
    return out;
}
Json to_json(const Link &link) {
    Json out = Json::object();
    out["path"] = link.path;
    out["kind"] = name(link.kind);
    out["connection"] = link.connection;
    out["bucket"] = link.bucket;
    out["key"] = link.key;
    // Starting from an explicit array writes a link without copies as []; a default Json would be
    // null, which `array` refuses on reading.
    Json objects = Json::array();
    for (const auto &c : link.objects)
        objects.push_back(to_json(c));
    out["objects"] = std::move(objects);
    return out;
}

// The caller says which owner and root it expects, and an index naming others is refused even when
// well formed, so text stored for one place cannot be taken for another's.
Result<Index> index_from_text(std::string_view bytes, std::string_view owner, std::string_view root) {
    using lx_storage_s3_storage_stored::Bad, lx_storage_s3_storage_stored::STORAGE,
        lx_storage_s3_storage_stored::array, lx_storage_s3_storage_stored::link_from,
        lx_storage_s3_storage_stored::parse_stored, lx_storage_s3_storage_stored::text,
        lx_storage_s3_storage_stored::unsigned_number;
    auto json = LX_TRY(parse_stored(bytes));
    try {
        Index index;
        // The bound of 255 makes the narrowing cast lossless. Without it a stored 257 would turn
        // into 1 and pass the version check below.
        index.version = static_cast<std::uint8_t>(unsigned_number(json, "version", 255));
        index.owner = text(json, "owner");
        index.root = text(json, "root");
        for (const auto &l : array(json, "links"))
            index.links.push_back(link_from(l));
        // Checked once all links are read; exactly LINK_LIMIT links still pass.
        if (index.version != 1 || index.owner != owner || index.root != root || index.links.size() > LINK_LIMIT)
            return fail(std::string(STORAGE));
        return index;
    } catch (const Bad &) {
        return fail(std::string(STORAGE));
    }
}

// Writes the index as given, without checking it. It reads back when its version is 1, its links
// number at most LINK_LIMIT and the reader is given the same owner and root.
Result<std::string> index_text(const Index &index) {
    using lx_storage_s3_storage_stored::compact;
    Json out = Json::object();
    out["version"] = index.version;
    out["owner"] = index.owner;
    out["root"] = index.root;
    Json links = Json::array();
    for (const auto &l : index.links)
        links.push_back(to_json(l));
    out["links"] = std::move(links);
    return compact(out);
}

// Follows the same course as `index_from_text`, except that the entries are read by s3_client,
// which reports a fault through its result and not through Bad.
Result<std::vector<s3_client::Config>> connections_from_text(std::string_view bytes, std::string_view owner) {
    using lx_storage_s3_storage_stored::Bad, lx_storage_s3_storage_stored::STORAGE,
        lx_storage_s3_storage_stored::member, lx_storage_s3_storage_stored::parse_stored,
        lx_storage_s3_storage_stored::text, lx_storage_s3_storage_stored::unsigned_number;
    auto json = LX_TRY(parse_stored(bytes));
    try {
        auto version = unsigned_number(json, "version", 255);
        auto stored_owner = text(json, "owner");
        auto list = s3_client::configs_from_json(member(json, "connections"));
        // `!list` has to come first, since the size may be asked for only when there is a list.
        // The error held in a failed `list` is dropped for the common answer.
        if (!list || version != 1 || stored_owner != owner || list->size() > CONNECTION_LIMIT)
            return fail(std::string(STORAGE));
        return std::move(*list);
    } catch (const Bad &) {
        return fail(std::string(STORAGE));
    }
}

Result<std::string> connections_text(std::string_view owner, const std::vector<s3_client::Config> &list) {
    using lx_storage_s3_storage_stored::compact;
    Json out = Json::object();
    // Must equal the version `connections_from_text` accepts; change the two together.
    out["version"] = 1;
    out["owner"] = owner;
    Json configs = Json::array();
    for (const auto &c : list)
        configs.push_back(c.to_json());
    out["connections"] = std::move(configs);
    return compact(out);
}

} // namespace s3_storage
