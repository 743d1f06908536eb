#include "support/json.h"
#include "support/populate.h"
#include "support/utf8.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace support {

std::string pointer_child(std::string_view pointer, std::string_view key) {
    std::string out(pointer);
    out += '/';
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

std::string pointer_child(std::string_view pointer, std::size_t index) {
    return std::string(pointer) + '/' + std::to_string(index);
}

const RepeatedKey *repeated_in(const RepeatedKeys &repeats, std::string_view object) {
    for (const auto &r : repeats)
        if (r.object == object)
            return &r;
    return nullptr;
}

namespace {

// Follows the parser's events to know the JSON pointer of the object being read.
struct Frame {
    bool array = false;
    std::size_t index = 0;
    std::string key;
    std::string pointer;
    std::set<std::string> keys;
};

struct RepeatTracker {
    std::vector<Frame> frames;
    RepeatedKeys found;

    std::string child_pointer() const {
        if (frames.empty())
            return "";
        const Frame &parent = frames.back();
        return parent.array ? pointer_child(parent.pointer, parent.index)
                            : pointer_child(parent.pointer, parent.key);
    }
    void element_done() {
        if (!frames.empty() && frames.back().array)
            ++frames.back().index;
    }
    void on(Json::parse_event_t event, const Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            frames.push_back(
                Frame{.array = event == Json::parse_event_t::array_start, .pointer = child_pointer()});
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!frames.empty())
                frames.pop_back();
            element_done();
            break;
        case Json::parse_event_t::key:
            if (!frames.empty()) {
                Frame &f = frames.back();
                f.key = parsed.get<std::string>();
                if (!f.keys.insert(f.key).second)
                    found.push_back(RepeatedKey{f.pointer, f.key});
            }
            break;
        case Json::parse_event_t::value:
            element_done();
            break;
        }
    }
};

} // namespace
Status check_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return fail("JSON nests deeper than " + std::to_string(limit) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

Result<Json> parse_json(std::string_view text, ParseOptions options) {
    LX_TRY_VOID(check_depth(text));
    try {
        if (!options.refuse_duplicate_keys && !options.repeated_keys)
            return Json::parse(text);
        RepeatTracker tracker;
        auto cb = [&](int, Json::parse_event_t event, Json &parsed) {
            tracker.on(event, parsed);
            return true;
        };
        Json value = Json::parse(text, cb);
        if (options.refuse_duplicate_keys && !tracker.found.empty())
            return fail("duplicate key " + tracker.found.front().key);
        if (options.repeated_keys)
            *options.repeated_keys = std::move(tracker.found);
        return value;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}

Json sort_keys(const Json &value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto &element : value)
            out.push_back(sort_keys(element));
        return out;
    }
    if (!value.is_object())
        return value;
    std::vector<const std::string *> names;
    for (auto it = value.begin(); it != value.end(); ++it)
        names.push_back(&it.key());
    std::sort(names.begin(), names.end(), [](auto *a, auto *b) { return *a < *b; });
    Json out = Json::object();
    for (auto *name : names)
        out[*name] = sort_keys(value.at(*name));
    return out;
}

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;

// Whether any of eight bytes is a control byte, a quote or a backslash.
bool needs_escape(std::uint64_t word) {
    auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    return ((word - 0x2020202020202020ull) & ~word & HIGHS) || has_zero(word ^ (ONES * '"')) ||
           has_zero(word ^ (ONES * '\\'));
}

// nlohmann's serializer decodes every byte of every string through its UTF-8 state machine; replies
// are mostly long lists of plain paths and names. Strings that need no escaping and are valid UTF-8
// are copied as they are, valid UTF-8 that does is escaped here; what is left (invalid bytes,
// numbers) is still written by nlohmann itself, so the text is the same to the byte.
bool plain_string(std::string_view text) {
    bool ascii = true;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        if (needs_escape(word))
            return false;
        ascii = ascii && !(word & HIGHS);
    }
    for (; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == '"' || byte == '\\')
            return false;
        ascii = ascii && byte < 0x80;
    }
    return ascii || support::is_utf8(text);
}

// Valid UTF-8 escaped as nlohmann escapes it (ensure_ascii off): the short escapes, \u00XX for the
// other control bytes, every other byte as it is. Written in place: a source of megabytes escaped
// through nlohmann was copied twice more, into a value and into a text that grew by doubling.
void write_escaped(std::string &out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // where the bytes not yet written start
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(text.substr(run, at - run));
        run = at + 1;
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void write_string(std::string &out, const std::string &text) {
    if (plain_string(text)) {
        out.reserve(out.size() + text.size() + 2);
        out.push_back('"');
        out.append(text);
        out.push_back('"');
    } else if (support::is_utf8(text)) {
        out.reserve(out.size() + dumped_size(text));
        write_escaped(out, text);
    } else {
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

void write(std::string &out, const Json &value) {
    switch (value.type()) {
    // The containers are walked directly: nlohmann's iterators switch on the value's type at every
    // step, which a list of tens of thousands of small objects feels.
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto &[key, member] : value.get_ref<const Json::object_t &>()) {
            if (!first)
                out += ',';
            first = false;
            write_string(out, key);
            out += ':';
            write(out, member);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto &element : value.get_ref<const Json::array_t &>()) {
            if (!first)
                out += ',';
            first = false;
            write(out, element);
        }
        out += ']';
        break;
    }
    case Json::value_t::string:
        write_string(out, value.get_ref<const std::string &>());
        break;
    // nlohmann sets up a whole serializer per value; these three read the same written directly.
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::null:
        out += "null";
        break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        char digits[24];
        auto end = value.is_number_unsigned()
                       ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                       : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
        out.append(digits, end);
        break;
    }
    default:
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        break;
    }
}

// The length of the compact text, exact for strings that are valid UTF-8 and close for the rest:
// a reply of megabytes is then written into one buffer instead of being copied at every doubling,
// and fresh memory is what such a reply costs most.
std::size_t measure(const Json &value) {
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t size = 2;
        for (const auto &[key, member] : value.get_ref<const Json::object_t &>())
            size += key.size() + 4 + measure(member);
        return size;
    }
    case Json::value_t::array: {
        std::size_t size = 2;
        for (const auto &element : value.get_ref<const Json::array_t &>())
            size += 1 + measure(element);
        return size;
    }
    case Json::value_t::string:
        return dumped_size(value.get_ref<const std::string &>());
    default:
        return 8;
    }
}

} // namespace

std::size_t dumped_size(std::string_view text) {
    auto escaped = [](char c) -> std::size_t {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' ||
            byte == '\t')
            return 1;
        return byte < 0x20 ? 5 : 0;
    };
    std::size_t size = text.size() + 2;
    std::size_t at = 0;
    // Eight bytes at a time past those that need no escape: a source of megabytes is measured before
    // it is written.
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        if (needs_escape(word))
            for (std::size_t i = 0; i < 8; ++i)
                size += escaped(text[at + i]);
    }
    for (; at < text.size(); ++at)
        size += escaped(text[at]);
    return size;
}

std::string dump(const Json &value) {
    std::string out;
    if (value.is_structured()) {
        out.reserve(measure(value));
        populate(out.data(), out.capacity());
    }
    write(out, value);
    return out;
}

} // namespace support
