// Reading the `action` argument of s3_storage: an object tagged by "kind", whose tag is resolved
// before any other member is read, and whose members are then read in ascending order of their
// names, so the same malformed action always gets the same refusal.
#include <algorithm>
#include <array>
#include <map>
#include <span>

#include "ipc/args.h"
#include "storage/s3_storage.h"

namespace s3_storage {
namespace {

using Members = std::span<const std::string_view>;

// The position in this list is the variant number: read_action uses it to pick the member list
// from LISTS and the case in its final switch, so all three must keep the same order. "buckets" is
// at 3 in each of them.
constexpr std::array<std::string_view, 12> VARIANTS = {"accounts", "connect", "disconnect", "buckets",
                                                       "objects",  "links",   "inspect",    "url",
                                                       "prepare",  "execute", "cancel",     "unlink"};
constexpr std::array<std::string_view, 2> CONNECT = {"config", "credentials"};
constexpr std::array<std::string_view, 1> CONNECTION = {"connection"};
constexpr std::array<std::string_view, 2> BUCKETS = {"connection", "cursor"};
constexpr std::array<std::string_view, 4> OBJECTS = {"connection", "bucket", "prefix", "cursor"};
constexpr std::array<std::string_view, 1> ROOT = {"root"};
constexpr std::array<std::string_view, 3> ITEM = {"root", "path", "item"};
constexpr std::array<std::string_view, 2> PREPARE = {"root", "request"};
constexpr std::array<std::string_view, 1> PLAN = {"plan"};
// The order matters for a transfer given as an array, which transfer_of reads by position: element
// 0 is the operation and element 5 the key.
constexpr std::array<std::string_view, 6> TRANSFER = {"operation",  "path",   "kind",
                                                      "connection", "bucket", "key"};
// The index found in this list is cast straight to Kind, so its order must follow the values of
// that enum. The same holds for OPERATION_NAMES and Operation.
constexpr std::array<std::string_view, 2> KIND_NAMES = {"file", "folder"};
constexpr std::array<std::string_view, 3> OPERATION_NAMES = {"push", "fetch", "delete"};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected(Members names) {
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1)
        return quoted(names[0]);
    if (names.size() == 2)
        return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i ? ", " : "") + quoted(names[i]);
    return out;
}

std::string missing(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

Result<std::string> string_of(const Json &v) {
    if (!v.is_string())
        return fail(ipc::invalid_type(v, "a string"));
    return v.get<std::string>();
}

// A unit variant: its name as a string, or an object whose one member is the name (value null).
Result<std::size_t> variant_of(const Json &v, Members names) {
    std::string text;
    if (v.is_string()) {
        text = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1) {
        // {"file": null} reads the same as "file", while {"file": 1} is refused for its value
        // before the name is even looked up.
        if (!v.begin().value().is_null())
            return fail(ipc::invalid_type(v.begin().value(), "unit variant"));
        text = v.begin().key();
    } else {
        return fail(ipc::invalid_type(v, "string or map"));
    }
    // The comparison is exact, so "File" is an unknown variant. The returned index is what callers
    // cast to their enum.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text)
            return i;
    return fail("unknown variant `" + text + "`, expected " + expected(names));
}

// The members of `object` in ascending byte order of their names, refusing names outside the list
// unless `ignore_others`. `read` takes one member at once; afterwards the first absent required
// member is refused.
template <class Read>
Status read_members(const Json &object, Members list, Members optional, std::string_view skip,
                    bool ignore_others, Read &&read) {
    std::vector<std::string> names;
    for (const auto &item : object.items())
        if (item.key() != skip)
            names.push_back(item.key());
    // The names are copied out and sorted here, so the order of reading does not depend on how the
    // JSON type happens to walk its members.
    std::ranges::sort(names);
    for (const auto &n : names) {
        // An unlisted name is refused at its own place in the order. For a "buckets" action with
        // {"abc": 2, "connection": 1}, "abc" comes first, so the refusal is about the unknown
        // field and not about the type of the connection.
        if (std::ranges::find(list, n) == list.end()) {
            if (ignore_others)
                continue;
            // With an empty list expected() would end in a bare "one of ", so this case has its
            // own wording.
            if (list.empty())
                return fail("unknown field `" + n + "`, there are no fields");
            return fail("unknown field `" + n + "`, expected " + expected(list));
        }
        LX_TRY_VOID(read(n, object.at(n)));
    }
    // Absent members are looked for only after every present one was read, so a malformed member
    // is reported ahead of a missing one. This pass goes in list order, not by name: an "objects"
    // action without members is told about `connection` before `bucket`.
    for (auto m : list)
        if (std::ranges::find(optional, m) == optional.end() && !object.contains(m))
            return fail(missing(m));
    return {};
}

Result<Transfer> transfer_of(const Json &v) {
    Transfer t;
    // Shared by the array and the object form. The last branch takes whatever name is left as the
    // key, which holds because both forms pass only names from TRANSFER.
    auto set = [&](std::string_view n, const Json &value) -> Status {
        if (n == "operation")
            t.operation = Operation(LX_TRY(variant_of(value, OPERATION_NAMES)));
        else if (n == "kind")
            t.kind = Kind(LX_TRY(variant_of(value, KIND_NAMES)));
        else if (n == "path")
            t.path = LX_TRY(string_of(value));
        else if (n == "connection")
            t.connection = LX_TRY(string_of(value));
        else if (n == "bucket")
            t.bucket = LX_TRY(string_of(value));
        else
            t.key = LX_TRY(string_of(value));
        return {};
    };
    if (v.is_array()) {
        // The array form has no names to report as missing, so its length must match exactly
        // before any element is read.
        if (v.size() != TRANSFER.size())
            return fail("invalid length " + std::to_string(v.size()) +
                        ", expected struct Transfer with 6 elements");
        for (std::size_t i = 0; i < TRANSFER.size(); ++i)
            LX_TRY_VOID(set(TRANSFER[i], v[i]));
        return t;
    }
    if (!v.is_object())
        return fail(ipc::invalid_type(v, "struct Transfer"));
    // The empty list of optional members makes all six required, so a Transfer that is returned
    // has had each field set from the input.
    LX_TRY_VOID(read_members(v, TRANSFER, {}, "", false, set));
    return t;
}

} // namespace

// Resolves the tag to a variant number, reads that variant's members into shared holders through
// read_members, and builds the action from them. Nothing is built until the whole member list has
// been accepted.
Result<Action> read_action(const Json &value) {
    if (!value.is_object())
        return fail(ipc::invalid_type(value, "internally tagged enum Action"));
    auto tag = value.find("kind");
    if (tag == value.end())
        return fail(missing("kind"));
    if (!tag->is_string())
        return fail(ipc::invalid_type(*tag, "variant identifier"));
    const auto &kind = tag->get_ref<const std::string &>();
    auto found = std::ranges::find(VARIANTS, kind);
    if (found == VARIANTS.end())
        return fail("unknown variant `" + kind + "`, expected " + expected(VARIANTS));
    std::size_t variant = found - VARIANTS.begin();

    // Every member a variant can hold; each variant reads the ones of its list.
    std::optional<s3_client::Config> config;
    std::optional<s3_client::Credentials> credentials;
    std::optional<Transfer> request;
    std::optional<Kind> item;
    // Holds the plain string members by name. std::less<> lets a string_view be looked up without
    // building a std::string first.
    std::map<std::string, std::string, std::less<>> texts;
    std::optional<std::string> cursor;
    // Names without a branch of their own are read as strings. That is enough because read_members
    // hands over only names from the variant's list.
    auto set = [&](std::string_view n, const Json &v) -> Status {
        if (n == "config")
            config = LX_TRY(s3_client::Config::from_json(v));
        else if (n == "credentials")
            credentials = LX_TRY(s3_client::Credentials::from_json(v));
        else if (n == "request")
            request = LX_TRY(transfer_of(v));
        else if (n == "item")
            item = Kind(LX_TRY(variant_of(v, KIND_NAMES)));
        else if (n == "cursor")
            cursor = v.is_null() ? std::nullopt : std::optional<std::string>(LX_TRY(string_of(v)));
        else
            texts[std::string(n)] = LX_TRY(string_of(v));
        return {};
    };
    static constexpr std::array<std::string_view, 1> CURSOR = {"cursor"};
    // Indexed by the variant number. "accounts" has an empty list, so {"kind": "accounts", "x": 1}
    // is refused with "there are no fields".
    static constexpr std::array<Members, 12> LISTS = {Members{}, CONNECT, CONNECTION, BUCKETS, OBJECTS, ROOT,
                                                      ITEM,      ITEM,    PREPARE,    PLAN,    PLAN,    ITEM};
    // "objects" alone ignores members it does not list; every other action, "accounts" included,
    // refuses them.
    constexpr std::size_t OBJECTS_VARIANT = 4;
    LX_TRY_VOID(read_members(value, LISTS[variant], CURSOR, "kind", variant == OBJECTS_VARIANT, set));
    // The lookup is dereferenced without a check, and so are config, credentials, request and item
    // below. This relies on read_members having refused an action that lacks a listed member other
    // than the cursor, so a case may use only members from its own list.
    auto t = [&](std::string_view n) { return texts.find(n)->second; };
    switch (variant) {
    case 0:
        return action::Accounts{};
    case 1:
        return action::Connect{std::move(*config), std::move(*credentials)};
    case 2:
        return action::Disconnect{t("connection")};
    case 3:
        return action::Buckets{t("connection"), cursor};
    case 4:
        return action::Objects{t("connection"), t("bucket"), t("prefix"), cursor};
    case 5:
        return action::Links{t("root")};
    case 6:
        return action::Inspect{{t("root"), t("path"), *item}};
    case 7:
        return action::Url{{t("root"), t("path"), *item}};
    case 8:
        return action::Prepare{t("root"), std::move(*request)};
    case 9:
        return action::Execute{t("plan")};
    case 10:
        return action::Cancel{t("plan")};
    default:
        return action::Unlink{{t("root"), t("path"), *item}};
    }
}

} // namespace s3_storage
