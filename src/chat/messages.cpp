/*
 * Reads conversation messages and the open source from JSON, writes them back, and locates a
 * misspelt word in the source. Both readers go through read_pair, giving it their field names and
 * a callback that stores each value by its index, so object and array forms share one order.
 * captured_spelling_range turns a finding's UTF-16 offsets into byte offsets with
 * source_byte_offset and accepts them only when they select the reported word.
 */
#include "chat/messages.h"

#include "chat/context.h"
#include "chat/record_reader.h"
#include "ipc/args.h"
#include "support/unicode.h"

namespace chat {
namespace {

using chat_records::Where;
using support::Json;

// The order matters: read_role takes index 0 as user and role_name indexes back the same way.
constexpr std::string_view ROLE_NAMES[] = {"user", "assistant"};

// Both records read the same way: an object whose other members are ignored, or an array of the
// two values in order.
template <class Read>
Status read_pair(const Json &value, const Where &where, std::string_view what,
                 const std::string_view (&fields)[2], Read &&read) {
    if (value.is_array()) {
        if (value.size() != 2) {
            std::string expected(what);
            expected.append(" with 2 elements");
            return fail(chat_records::invalid_length(value.size(), expected));
        }
        for (std::size_t i = 0; i < 2; ++i)
            LX_TRY_VOID(read(i, value[i]));
        return {};
    }
    if (!value.is_object())
        return fail(chat_records::invalid_type(value, what));
    // Repeated members are refused before any value is read, so a duplicate is reported ahead of a
    // missing field. Passing false lets members outside `fields` through.
    LX_TRY_VOID(chat_records::check_members(value, where, fields, false));
    // Reading follows `fields`, not the object's own order: an empty object given as a message
    // reports `role` as missing, not `content`.
    for (std::size_t i = 0; i < 2; ++i) {
        auto it = value.find(fields[i]);
        if (it == value.end())
            return fail(chat_records::missing_field(fields[i]));
        LX_TRY_VOID(read(i, *it));
    }
    return {};
}

} // namespace

Result<Role> read_role(const Json &value) {
    auto index = LX_TRY(ipc::read_choice(value, ROLE_NAMES));
    return index == 0 ? Role::user : Role::assistant;
}

std::string_view role_name(Role role) {
    return ROLE_NAMES[role == Role::user ? 0 : 1];
}

Result<Message> Message::from_json(const Json &value, const support::RepeatedKeys &repeats,
                                   std::string_view pointer) {
    static constexpr std::string_view FIELDS[2] = {"role", "content"};
    Message message;
    LX_TRY_VOID(read_pair(value, {&repeats, std::string(pointer)}, "struct Message", FIELDS,
                          [&](std::size_t i, const Json &v) -> Status {
                              if (i == 0)
                                  message.role = LX_TRY(read_role(v));
                              else
                                  message.content = LX_TRY(chat_records::read_string(v));
                              return {};
                          }));
    return message;
}

Json Message::to_json() const {
    return Json{{"content", content}, {"role", role_name(role)}};
}

Result<Source> Source::from_json(const Json &value, const support::RepeatedKeys &repeats,
                                 std::string_view pointer) {
    static constexpr std::string_view FIELDS[2] = {"path", "content"};
    Source source;
    LX_TRY_VOID(read_pair(value, {&repeats, std::string(pointer)}, "struct Source", FIELDS,
                          [&](std::size_t i, const Json &v) -> Status {
                              (i == 0 ? source.path : source.content) = LX_TRY(chat_records::read_string(v));
                              return {};
                          }));
    return source;
}

Json Source::to_json() const {
    return Json{{"content", content}, {"path", path}};
}

std::string source_context(const Source *source) {
    if (!source)
        return "";
    return "\nSelected email source (data): " + support::dump(source->to_json());
}

// Walks whole characters, spending UTF-16 units while moving through bytes. For an "é" (1 unit, 2
// bytes) followed by an emoji (2 units, 4 bytes), 3 units give byte 6, while 2 units stop inside
// the emoji and give none.
std::optional<std::size_t> source_byte_offset(std::string_view text, std::size_t units) {
    std::size_t pos = 0;
    while (units > 0) {
        // Tested only while units remain, so an offset exactly at the end of the text is still
        // valid.
        if (pos >= text.size())
            return std::nullopt;
        std::size_t next = pos;
        char32_t c = support::next_char(text, next);
        std::size_t cost = c >= 0x10000 ? 2 : 1;
        if (units < cost)
            return std::nullopt;
        units -= cost;
        pos = next;
    }
    return pos;
}

std::optional<std::pair<std::size_t, std::size_t>>
captured_spelling_range(const chat_context::AssistantContext &context, const Source &source) {
    if (!context.finding || context.intent != "fix")
        return std::nullopt;
    const Json &finding = *context.finding;
    // The object test must come first because value() throws on other types. A missing rule
    // becomes null, which never equals "spelling".
    if (!finding.is_object() || finding.value("rule", Json()) != "spelling")
        return std::nullopt;
    auto where = finding.find("source");
    if (where == finding.end() || !where->is_object() || where->value("path", Json()) != source.path)
        return std::nullopt;
    if (!context.allows_edits(&source))
        return std::nullopt;
    auto observations = finding.find("observations");
    if (observations == finding.end() || !observations->is_array() || observations->empty())
        return std::nullopt;
    const Json &first = observations->front();
    // Only the first observation counts. contains() must precede the const operator[], which must
    // not be used with an absent key.
    if (!first.is_object() || !first.contains("evidence") || !first["evidence"].is_object())
        return std::nullopt;
    const Json &evidence = first["evidence"];
    auto word = evidence.find("word");
    // An empty word would match any range whose ends coincide, so it is refused.
    if (word == evidence.end() || !word->is_string() || word->get_ref<const std::string &>().empty())
        return std::nullopt;
    auto offset = [&](const char *key) -> std::optional<std::size_t> {
        auto it = where->find(key);
        if (it == where->end() || !it->is_number_integer())
            return std::nullopt;
        // A negative number would wrap to a huge unsigned value in the conversion below, so it is
        // turned away here.
        if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0)
            return std::nullopt;
        return source_byte_offset(source.content, it->get<std::uint64_t>());
    };
    auto from = offset("from");
    auto to = offset("to");
    // The order check keeps the unsigned length `*to - *from` from wrapping.
    if (!from || !to || *from > *to)
        return std::nullopt;
    // Guards against offsets that do not fit the current text. With content "Helo world", offsets
    // 0 and 4 and the word "Helo", the result is {0, 4}; if the text there differs, there is none.
    if (std::string_view(source.content).substr(*from, *to - *from) != word->get_ref<const std::string &>())
        return std::nullopt;
    return std::pair{*from, *to};
}

} // namespace chat
