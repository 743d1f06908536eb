// Reading the draft request. Fields are described once per variant (key, type, what an absent key
// means); one object reader and one positional reader apply the rules to every variant and every
// nested record, so every variant refuses a malformed request with the same kind of message.
#include "action.h"

#include <algorithm>
#include <span>

#include "ipc/args.h"
#include "support/uuid.h"

namespace provider_drafts {

namespace {

using support::Json;

// How read_value decodes a field, and so which alternative of Value it yields: String, Uuid and
// NullableString all give a std::string, U32 and U64 both give a std::uint64_t. The take helpers
// and build depend on this pairing.
enum class Type {
    String,
    Uuid,
    Provider,
    U32,
    U64,
    OptString,
    NullableString,
    Strings,
    Content,
    Source,
    Metadata,
    Sections
};
// Refused: missing-field error; Empty / None: the default in both forms; ObjectNone: none in the
// object form, while the positional form needs the element.
enum class Absent { Refused, Empty, None, ObjectNone };

// The place of a Field in its array is its position in the array form and its index in Values, so
// reordering a table changes both the accepted input and what build picks up. A field marked Empty
// must have a type that decodes to std::string, since that is what default_of supplies.
struct Field {
    std::string_view key;
    Type type;
    Absent absent = Absent::Refused;
};

// `fields` only views its table, which therefore has to outlive the Shape; the tables here are
// constexpr at namespace scope.
struct Shape {
    std::string_view expected; // "struct variant Action::Browse", "struct Content"
    std::span<const Field> fields;
};

using Value = std::variant<std::monostate, std::string, std::uint64_t, std::optional<std::string>,
                           std::vector<std::string>, Provider, Content, provider_drafts::Source, Metadata,
                           mailchimp_sections::Action>;
using Values = std::vector<Value>;

std::string missing(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string elements(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// `read` counts the fields filled before the array ran out, without the tag. ["draft", 7] gives
// "invalid length 1, expected struct variant Action::Draft with 2 elements".
std::string too_short(std::size_t read, const Shape &shape) {
    return "invalid length " + std::to_string(read) + ", expected " + std::string(shape.expected) + " with " +
           elements(shape.fields.size());
}

// `count` is the full number of elements after the tag. ["list", 0, 5] gives "invalid length 2,
// expected 1 element in sequence".
std::string too_long(std::size_t count, const Shape &shape) {
    return "invalid length " + std::to_string(count) + ", expected " + elements(shape.fields.size()) +
           " in sequence";
}

constexpr Field CONTENT_FIELDS[] = {{"html", Type::String}, {"head_css", Type::OptString, Absent::None}};
constexpr Field SOURCE_FIELDS[] = {{"path", Type::String}, {"commit", Type::String}};
// Four of the six fields may be absent or null, and both come out as an empty string, so later
// code cannot tell them from a text sent empty.
constexpr Field METADATA_FIELDS[] = {{"name", Type::String},
                                     {"subject", Type::String},
                                     {"sender", Type::NullableString, Absent::Empty},
                                     {"reply_to", Type::NullableString, Absent::Empty},
                                     {"from_email", Type::NullableString, Absent::Empty},
                                     {"preview", Type::NullableString, Absent::Empty}};
constexpr Shape CONTENT{"struct Content", CONTENT_FIELDS};
constexpr Shape SOURCE{"struct Source", SOURCE_FIELDS};
constexpr Shape METADATA{"struct Metadata", METADATA_FIELDS};

Result<Values> read_object(const Json &object, const Shape &shape, std::string_view tag);
Result<Values> read_positional(const Json &array, std::size_t first, const Shape &shape);

// Nested records carry no tag, so the object form excludes no member by name and the array form
// starts at element 0. Anything else, null included, is refused with the record's own name in the
// message.
Result<Values> read_nested(const Json &value, const Shape &shape) {
    if (value.is_object())
        return read_object(value, shape, {});
    if (value.is_array())
        return read_positional(value, 0, shape);
    return fail(ipc::invalid_type(value, shape.expected));
}

// Moves the text out, so each slot can be taken once. A slot holding another alternative makes
// std::get throw, which happens only if a table and its reader disagree.
std::string take_string(Value &v) {
    return std::get<std::string>(std::move(v));
}

Result<Value> read_value(const Json &value, Type type) {
    switch (type) {
    case Type::String:
        return Value(LX_TRY(ipc::Decode<std::string>::read(value)));
    // Null becomes the same empty string that default_of gives for an absent field marked Empty.
    case Type::NullableString:
        if (value.is_null())
            return Value(std::string());
        return Value(LX_TRY(ipc::Decode<std::string>::read(value)));
    case Type::Uuid:
        // The type is tested first because get_ref throws on a value that is not a string, and
        // this reader reports errors through Result.
        if (!value.is_string())
            return fail(ipc::invalid_type(value, "a formatted UUID string"));
        return Value(LX_TRY(support::parse_uuid(value.get_ref<const std::string &>())));
    case Type::Provider: {
        auto id = LX_TRY(ipc::Decode<std::string>::read(value));
        return Value(LX_TRY(Provider::from(id)));
    }
    case Type::U32:
        // Widened so that both number types share one alternative. The decode has already limited
        // the value to 32 bits, so the later casts back to std::uint32_t lose nothing.
        return Value(std::uint64_t(LX_TRY(ipc::Decode<std::uint32_t>::read(value))));
    case Type::U64:
        return Value(std::uint64_t(LX_TRY(ipc::Decode<std::uint64_t>::read(value))));
    case Type::OptString:
        return Value(LX_TRY(ipc::Decode<std::optional<std::string>>::read(value)));
    case Type::Strings:
        return Value(LX_TRY(ipc::Decode<std::vector<std::string>>::read(value)));
    case Type::Content: {
        auto v = LX_TRY(read_nested(value, CONTENT));
        // The indexes follow CONTENT_FIELDS: 0 is html, 1 is head_css.
        return Value(Content{take_string(v[0]), std::get<std::optional<std::string>>(std::move(v[1]))});
    }
    case Type::Source: {
        auto v = LX_TRY(read_nested(value, SOURCE));
        return Value(provider_drafts::Source{take_string(v[0]), take_string(v[1])});
    }
    case Type::Metadata: {
        auto v = LX_TRY(read_nested(value, METADATA));
        // Six strings in METADATA_FIELDS order; a swapped pair would still compile and would put
        // one text in the other's place.
        return Value(Metadata{take_string(v[0]), take_string(v[1]), take_string(v[2]), take_string(v[3]),
                              take_string(v[4]), take_string(v[5])});
    }
    case Type::Sections:
        // The sections request has its own tag, "operation", and its own reader, which calls back
        // into the same object and positional readers.
        return Value(LX_TRY(mailchimp_sections::read_action(value)));
    }
    return fail("unreachable");
}

Value default_of(const Field &field) {
    // None and ObjectNone both end in an optional without a value. Refused fields never get here,
    // as both readers return an error for them first.
    if (field.absent == Absent::Empty)
        return std::string();
    return std::optional<std::string>();
}

// Members in ascending byte order of their names; unknown members are skipped whatever they hold.
Result<Values> read_object(const Json &object, const Shape &shape, std::string_view tag) {
    std::vector<std::string_view> keys;
    for (const auto &item : object.items())
        if (item.key() != tag)
            keys.push_back(item.key());
    // Sorting fixes which error is returned when several members are bad. With "campaign" and
    // "template" both of the wrong type, the one for "campaign" is reported, whatever order the
    // sender used.
    std::ranges::sort(keys);
    Values values(shape.fields.size());
    std::vector<bool> seen(shape.fields.size());
    for (auto key : keys) {
        auto field = std::ranges::find(shape.fields, key, &Field::key);
        if (field == shape.fields.end())
            continue;
        auto i = std::size_t(field - shape.fields.begin());
        if (seen[i])
            return fail("duplicate field `" + std::string(key) + "`");
        seen[i] = true;
        values[i] = LX_TRY(read_value(object.find(key).value(), field->type));
    }
    // Absent fields are looked for after all present members were decoded, so a wrong type is
    // reported before a missing field. Here the order is that of the table, not of the names.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (seen[i])
            continue;
        if (shape.fields[i].absent == Absent::Refused)
            return fail(missing(shape.fields[i].key));
        values[i] = default_of(shape.fields[i]);
    }
    return values;
}

Result<Values> read_positional(const Json &array, std::size_t first, const Shape &shape) {
    // Requires `first` to be no larger than the array size, or the unsigned subtraction wraps.
    // Callers pass 0, or 1 after tag_of has refused an empty array.
    std::size_t count = array.size() - first;
    Values values(shape.fields.size());
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        const auto &field = shape.fields[i];
        if (i < count) {
            values[i] = LX_TRY(read_value(array[first + i], field.type));
        } else if (field.absent == Absent::Empty || field.absent == Absent::None) {
            values[i] = default_of(field);
        } else {
            return fail(too_short(i, shape));
        }
    }
    // Checked last, so a bad element among the expected ones is reported before the surplus.
    if (count > shape.fields.size())
        return fail(too_long(count, shape));
    return values;
}

// The tag of an object or array: "missing field `<tag>`" when absent.
Result<const Json *> tag_of(const Json &value, std::string_view tag) {
    // The result points into `value`, which must stay alive while the tag is used. In the array
    // form the tag is element 0.
    if (value.is_object()) {
        auto found = value.find(tag);
        if (found == value.end())
            return fail(missing(tag));
        return &*found;
    }
    if (value.is_array()) {
        if (value.empty())
            return fail(missing(tag));
        return &value[0];
    }
    return fail(ipc::invalid_type(value, "internally tagged enum Action"));
}

// The tag is kept out of the fields in both forms: by name in an object, by starting at element 1
// in an array. So {"operation": "list", "offset": 20} and ["list", 20] give the same Values.
Result<Values> read_variant(const Json &value, std::string_view tag, const Shape &shape) {
    if (value.is_object())
        return read_object(value, shape, tag);
    return read_positional(value, 1, shape);
}

std::uint64_t take_number(Value &v) {
    return std::get<std::uint64_t>(v);
}

// ---- provider_drafts::Action

constexpr Field SECTIONS_FIELDS[] = {{"connection", Type::Uuid}, {"request", Type::Sections}};
constexpr Field CONNECT_OAUTH_FIELDS[] = {{"name", Type::String}};
constexpr Field CONNECT_FIELDS[] = {
    {"provider", Type::Provider}, {"name", Type::String}, {"region", Type::String}, {"key", Type::String}};
// Shared by Disconnect and Destinations, so a field added here changes both requests.
constexpr Field CONNECTION_FIELDS[] = {{"connection", Type::Uuid}};
constexpr Field BROWSE_FIELDS[] = {
    {"connection", Type::Uuid}, {"page", Type::U32}, {"search", Type::String, Absent::Empty}};
// In the array form a cursor can be sent only with a destination before it, if need be an empty
// one; the object form can name the cursor alone.
constexpr Field BROWSE_SAVED_FIELDS[] = {{"connection", Type::Uuid},
                                         {"destination", Type::String, Absent::Empty},
                                         {"cursor", Type::OptString, Absent::None}};
constexpr Field SOURCE_REQUEST_FIELDS[] = {{"path", Type::String},
                                           {"commit", Type::OptString, Absent::ObjectNone}};
constexpr Field READ_FIELDS[] = {
    {"connection", Type::Uuid}, {"destination", Type::String}, {"remote", Type::String}};
constexpr Field LATEST_FIELDS[] = {
    {"provider", Type::Provider}, {"connection", Type::Uuid}, {"destination", Type::String}};
constexpr Field CAPTURE_FIELDS[] = {{"connection", Type::Uuid},
                                    {"destination", Type::String},
                                    {"remote", Type::String},
                                    {"reviewed", Type::String}};
constexpr Field CREATE_FIELDS[] = {{"connection", Type::Uuid},   {"destination", Type::String},
                                   {"id", Type::Uuid},           {"source", Type::Source},
                                   {"metadata", Type::Metadata}, {"content", Type::Content}};
// `remote` and `reviewed` sit between the id and the source, so the source is at index 5 here but
// at 3 in CREATE_FIELDS.
constexpr Field UPDATE_FIELDS[] = {{"connection", Type::Uuid}, {"destination", Type::String},
                                   {"id", Type::Uuid},         {"remote", Type::String},
                                   {"reviewed", Type::String}, {"source", Type::Source},
                                   {"content", Type::Content}};
constexpr Field RESUME_FIELDS[] = {{"id", Type::Uuid}, {"content", Type::Content}};
constexpr Field RECEIPTS_FIELDS[] = {{"connection", Type::Uuid}, {"destination", Type::String}};
constexpr Field TEST_FIELDS[] = {{"connection", Type::Uuid},
                                 {"destination", Type::String},
                                 {"remote", Type::String},
                                 {"reviewed", Type::String},
                                 {"recipients", Type::Strings}};

// Indexed by the position of the kind in KINDS, and build switches on the same number, so a new
// kind needs the same place in all three. The two shapes without fields still ignore extra members
// of an object, but refuse an array with anything after the tag.
constexpr std::array<Shape, 18> SHAPES = {
    Shape{"struct variant Action::MailchimpSections", SECTIONS_FIELDS},
    Shape{"struct variant Action::Accounts", {}},
    Shape{"struct variant Action::AuthOptions", {}},
    Shape{"struct variant Action::ConnectOauth", CONNECT_OAUTH_FIELDS},
    Shape{"struct variant Action::Connect", CONNECT_FIELDS},
    Shape{"struct variant Action::Disconnect", CONNECTION_FIELDS},
    Shape{"struct variant Action::Destinations", CONNECTION_FIELDS},
    Shape{"struct variant Action::Browse", BROWSE_FIELDS},
    Shape{"struct variant Action::BrowseSaved", BROWSE_SAVED_FIELDS},
    Shape{"struct variant Action::Source", SOURCE_REQUEST_FIELDS},
    Shape{"struct variant Action::Read", READ_FIELDS},
    Shape{"struct variant Action::Latest", LATEST_FIELDS},
    Shape{"struct variant Action::Capture", CAPTURE_FIELDS},
    Shape{"struct variant Action::Create", CREATE_FIELDS},
    Shape{"struct variant Action::Update", UPDATE_FIELDS},
    Shape{"struct variant Action::Resume", RESUME_FIELDS},
    Shape{"struct variant Action::Receipts", RECEIPTS_FIELDS},
    Shape{"struct variant Action::Test", TEST_FIELDS},
};

// Turns the slots into the typed request. `v` is this function's own copy and the helpers move out
// of it, so each index is used once. The slots are already filled and of the right type, because
// the Shape with the same index produced them.
Action build(std::size_t kind, Values v) {
    auto s = [&](std::size_t i) { return take_string(v[i]); };
    auto opt = [&](std::size_t i) { return std::get<std::optional<std::string>>(std::move(v[i])); };
    auto provider = [&](std::size_t i) { return std::get<Provider>(std::move(v[i])); };
    auto source = [&](std::size_t i) { return std::get<provider_drafts::Source>(std::move(v[i])); };
    auto content = [&](std::size_t i) { return std::get<Content>(std::move(v[i])); };
    switch (kind) {
    case 0:
        return action::MailchimpSections{s(0), std::get<mailchimp_sections::Action>(std::move(v[1]))};
    case 1:
        return action::Accounts{};
    case 2:
        return action::AuthOptions{};
    case 3:
        return action::ConnectOauth{s(0)};
    case 4:
        return action::Connect{provider(0), s(1), s(2), s(3)};
    case 5:
        return action::Disconnect{s(0)};
    case 6:
        return action::Destinations{s(0)};
    case 7:
        return action::Browse{s(0), std::uint32_t(take_number(v[1])), s(2)};
    case 8:
        return action::BrowseSaved{s(0), s(1), opt(2)};
    case 9:
        return action::Source{s(0), opt(1)};
    case 10:
        return action::Read{s(0), s(1), s(2)};
    case 11:
        return action::Latest{provider(0), s(1), s(2)};
    case 12:
        return action::Capture{s(0), s(1), s(2), s(3)};
    case 13:
        return action::Create{s(0), s(1), s(2), source(3), std::get<Metadata>(std::move(v[4])), content(5)};
    case 14:
        return action::Update{s(0), s(1), s(2), s(3), s(4), source(5), content(6)};
    case 15:
        return action::Resume{s(0), content(1)};
    case 16:
        return action::Receipts{s(0), s(1)};
    // Index 17, Test. The default also gives every path a return value; a kind added to SHAPES
    // without a case of its own would end up here.
    default:
        return action::Test{s(0), s(1), s(2), s(3), std::get<std::vector<std::string>>(std::move(v[4]))};
    }
}

// ---- mailchimp_sections::Action

constexpr std::array<std::string_view, 5> OPERATIONS = {"list", "template", "draft", "push_template",
                                                        "push_draft"};
constexpr Field LIST_FIELDS[] = {{"offset", Type::U32}};
constexpr Field TEMPLATE_FIELDS[] = {{"template", Type::U64}};
constexpr Field DRAFT_FIELDS[] = {{"template", Type::U64}, {"campaign", Type::String}};
constexpr Field PUSH_TEMPLATE_FIELDS[] = {{"template", Type::U64},
                                          {"reviewed", Type::String},
                                          {"section", Type::String},
                                          {"content", Type::String},
                                          {"html", Type::String}};
// `reviewed` is at index 2 and `reviewed_template` at 3. Both are strings, so a swap would pass
// every type check and exchange the two values.
constexpr Field PUSH_DRAFT_FIELDS[] = {{"template", Type::U64},    {"campaign", Type::String},
                                       {"reviewed", Type::String}, {"reviewed_template", Type::String},
                                       {"section", Type::String},  {"content", Type::String}};
// Same order as OPERATIONS and as the switch in read_action. Each shape begins with a number
// field, which read_action relies on.
constexpr std::array<Shape, 5> OPERATION_SHAPES = {
    Shape{"struct variant Action::List", LIST_FIELDS},
    Shape{"struct variant Action::Template", TEMPLATE_FIELDS},
    Shape{"struct variant Action::Draft", DRAFT_FIELDS},
    Shape{"struct variant Action::PushTemplate", PUSH_TEMPLATE_FIELDS},
    Shape{"struct variant Action::PushDraft", PUSH_DRAFT_FIELDS},
};

// A name of the list, or a variant index.
Result<std::size_t> operation_index(const Json &tag) {
    if (tag.is_string())
        return ipc::read_choice(tag, OPERATIONS);
    // An integer stored as signed is accepted when it is not negative; a negative or fractional
    // number falls through to the type error. Index 2 selects "draft", and 5 is refused as out of
    // range.
    if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
        auto index = tag.get<std::uint64_t>();
        if (index >= OPERATIONS.size())
            return fail(ipc::invalid_value(tag, "variant index 0 <= i < 5"));
        return std::size_t(index);
    }
    return fail(ipc::invalid_type(tag, "variant identifier"));
}

} // namespace

namespace mailchimp_sections {

Result<Action> read_action(const Json &value) {
    const Json *tag = LX_TRY(tag_of(value, "operation"));
    auto index = LX_TRY(operation_index(*tag));
    auto v = LX_TRY(read_variant(value, "operation", OPERATION_SHAPES[index]));
    auto s = [&](std::size_t i) { return take_string(v[i]); };
    // Taken before the switch because field 0 is a number in all five operations: the offset for
    // List, the template for the others.
    auto id = take_number(v[0]);
    switch (index) {
    case 0:
        // The offset was decoded as U32, so this cast restores its original width; templates keep
        // all 64 bits.
        return List{std::uint32_t(id)};
    case 1:
        return Template{id};
    case 2:
        return Draft{id, s(1)};
    case 3:
        return PushTemplate{id, s(1), s(2), s(3), s(4)};
    default:
        return PushDraft{id, s(1), s(2), s(3), s(4), s(5)};
    }
}

} // namespace mailchimp_sections

Result<Action> read_action(const Json &value) {
    const Json *tag = LX_TRY(tag_of(value, "kind"));
    // The outer kind must be a name. Unlike `operation`, it has no variant-index form.
    if (!tag->is_string())
        return fail(ipc::invalid_type(*tag, "variant identifier"));
    auto kind = LX_TRY(ipc::read_choice(*tag, KINDS));
    // The Shape chosen by `kind` fixes the number and types of the slots, and build reads them by
    // that same `kind`; passing two different values would make std::get throw or index past the
    // end.
    return build(kind, LX_TRY(read_variant(value, "kind", SHAPES[kind])));
}

} // namespace provider_drafts
