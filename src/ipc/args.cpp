/*
 * Reads command arguments out of JSON and words the errors for those that do not fit. Record looks
 * up the members of one JSON object, while Args looks up the keys of a whole command body and puts
 * the key and command name into its messages. Both leave fixed-choice values to read_choice, which
 * answers a position in the caller's list. The free functions build the error sentences from
 * describe and one_of.
 */
#include "ipc/args.h"

#include "platform/shell.h"

namespace ipc {
namespace {

// A wrongly typed argument may be a whole document; the error names only its start.
constexpr std::size_t SHOWN_TEXT = 80;

// Cuts before quoting, so the limit applies to the raw text and escapes may lengthen the result. A
// text of 100 letters shows its first 80, then three dots, all inside the quotes.
std::string shown_text(std::string_view text) {
    bool cut = text.size() > SHOWN_TEXT;
    if (cut)
        text = text.substr(0, SHOWN_TEXT);
    std::string shown = support::dump(Json(std::string(text)));
    // The dumped string ends in its closing quote; inserting one position before the end puts the
    // dots inside it.
    if (cut)
        shown.insert(shown.size() - 1, "...");
    return shown;
}

// One name gives "`a`", two give "one of `a`, `b`".
std::string one_of(std::span<const std::string_view> names) {
    if (names.empty())
        return "no variants";
    std::string out = names.size() == 1 ? "" : "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

} // namespace

// Numbers and booleans are shown with their value and strings with their start, but arrays and
// objects only by kind, so a large argument cannot swell the message.
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The parser stores signed and unsigned integers as separate types; both read as "integer" in
    // a message.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
        return "string " + shown_text(value.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        break;
    }
    return "unknown value";
}

// For the number 5 where text is wanted: "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
    return "unknown variant `" + std::string(text) + "`, expected " + one_of(names);
}

// Matches exactly, including case, and answers the index. Callers depend on the order of their
// names, so reordering a list changes what each index means.
Result<std::size_t> read_choice(const Json& value, std::span<const std::string_view> names) {
    if (!value.is_string())
        return fail(invalid_type(value, "a string"));
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text)
            return i;
    return fail(unknown_variant(text, names));
}

// ---- Record

Result<Record> Record::of(const Json& value, std::string_view what) {
    if (!value.is_object())
        return fail(invalid_type(value, what));
    // Keeps a pointer and no copy: the JSON value must outlive the Record.
    return Record(&value);
}

// Null means the member is absent. A member that is present with a JSON null yields a pointer to
// that null, so choice reports it as an invalid type and not as missing.
const Json* Record::find(std::string_view member) const {
    auto it = object_->find(member);
    return it == object_->end() ? nullptr : &*it;
}

std::string Record::missing(std::string_view member) { return "missing field `" + std::string(member) + "`"; }

Result<std::size_t> Record::choice(std::string_view member, std::span<const std::string_view> names) const {
    const Json* v = find(member);
    if (!v)
        return fail(missing(member));
    return read_choice(*v, names);
}

// Stops at the first key outside the list and names it. Listed members that are absent are not
// reported here; an empty list accepts only an empty object.
Status Record::only(std::initializer_list<std::string_view> members) const {
    for (const auto& [key, _] : object_->items()) {
        bool known = false;
        for (auto m : members)
            known = known || m == key;
        if (!known) {
            std::vector<std::string_view> names(members);
            return fail("unknown field `" + key + "`, expected " +
                        (names.empty() ? std::string("no fields") : one_of(names)));
        }
    }
    return {};
}

// ---- Args

Args Args::bytes_payload(std::string command) { return Args(std::move(command), true); }

const Json* Args::find(std::string_view key) const {
    // A body that is not an object has no keys.
    if (!body_.is_object())
        return nullptr;
    auto it = body_.find(key);
    return it == body_.end() ? nullptr : &*it;
}

// Gives, for key "id" and command "open", "invalid args `id` for command `open`: " followed by the
// description.
std::string Args::error(std::string_view key, std::string_view description) const {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command_;
    out += "`: ";
    out += description;
    return out;
}

std::string Args::missing(std::string_view key) const {
    return error(key, "command " + command_ + " missing required key " + std::string(key));
}

// Called ahead of the lookup in both choice readers, so a call made with raw bytes is refused for
// that reason before any key is sought.
Status Args::check_bytes(std::string_view key) const {
    if (!bytes_)
        return {};
    return fail(error(key, "command " + command_ + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload"));
}

Result<std::size_t> Args::choice(std::string_view key, std::span<const std::string_view> names) const {
    LX_TRY_VOID(check_bytes(key));
    const Json* v = find(key);
    if (!v)
        return fail(missing(key));
    return prefixed<std::size_t>(key, read_choice(*v, names));
}

Result<std::optional<std::size_t>> Args::optional_choice(std::string_view key,
                                                         std::span<const std::string_view> names) const {
    LX_TRY_VOID(check_bytes(key));
    const Json* v = find(key);
    // Absent and null both mean "not given". Any other value must still be a valid choice, so a
    // wrong type or an unknown name remains an error.
    if (!v || v->is_null())
        return std::optional<std::size_t>();
    return prefixed<std::optional<std::size_t>>(key, read_choice(*v, names));
}

// A parsed object holds one value per key, so repeats can only be seen by parsing the original
// message again. Without that message, or when it does not parse, no repeat is reported.
std::optional<std::string> Args::repeated_member(std::string_view key) const {
    if (!message_)
        return std::nullopt;
    support::RepeatedKeys repeats;
    if (!support::parse_json(*message_, {.repeated_keys = &repeats}))
        return std::nullopt;
    const std::string object = support::pointer_child(support::pointer_child("", "args"), key);
    // Accepts the argument's own object and anything nested in it. The added slash keeps siblings
    // apart: for "item", "/args/item/0" matches and "/args/items" does not.
    for (const auto& r : repeats)
        if (r.object == object || r.object.starts_with(object + "/"))
            return r.key;
    return std::nullopt;
}

Status Args::refuse_repeated(std::string_view key) const {
    if (auto repeated = repeated_member(key))
        return fail(error(key, "duplicate field `" + *repeated + "`"));
    return {};
}

// Fails in two ways: get reports an argument it cannot read as text, and text that is no channel
// identifier gets its own message quoting it.
Result<std::uint32_t> Args::channel(std::string_view key) const {
    auto text = LX_TRY(get<std::string>(key));
    auto id = shell::parse_channel_id(text);
    if (!id)
        return fail("invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format");
    return *id;
}

} // namespace ipc
