#include "editor/eml_shaping.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "support/text.h"

namespace eml::shaping {

namespace {

// The parser's values are C strings: whatever follows a NUL is not there for it.
std::string_view as_read(std::string_view value) {
    return value.substr(0, value.find('\0'));
}

bool is_lwsp(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A byte of an RFC 2045 token, as the parser's table has it: bytes above 127 count.
bool is_token(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 32 && byte != 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

class Reader {
public:
    explicit Reader(std::string_view text, std::size_t at = 0) : text_(text), at_(at) {}

    std::size_t at() const { return at_; }
    void move_to(std::size_t at) { at_ = at; }
    bool at_end() const { return at_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[at_]; }
    void next() { ++at_; }

    void skip_lwsp() {
        while (!at_end() && is_lwsp(text_[at_]))
            ++at_;
    }

    // Blanks and comments (which nest, a backslash taking the byte after it as it is). A comment
    // that never closes leaves the position where it was.
    void skip_cfws() {
        std::size_t at = at_;
        while (at < text_.size() && is_lwsp(text_[at]))
            ++at;
        while (at < text_.size() && text_[at] == '(') {
            int depth = 1;
            for (++at; at < text_.size() && depth > 0; ++at) {
                if (text_[at] == '\\' && at + 1 < text_.size())
                    ++at;
                else if (text_[at] == '(')
                    ++depth;
                else if (text_[at] == ')')
                    --depth;
            }
            if (depth > 0)
                return;
            while (at < text_.size() && is_lwsp(text_[at]))
                ++at;
        }
        at_ = at;
    }

    std::string_view token(bool star = true) {
        const std::size_t start = at_;
        while (!at_end() && is_token(text_[at_]) && (star || text_[at_] != '*'))
            ++at_;
        return text_.substr(start, at_ - start);
    }

private:
    std::string_view text_;
    std::size_t at_;
};

struct Parameter {
    std::string name;
    int section = -1;      // RFC 2231 "name*N"; -1 for none
    bool extended = false; // RFC 2231 "name*" or "name*N*": %XX escapes, a character set first
    std::string value;
};

// A quoted string, the backslashes taken out; one that never closes runs to the end, its opening
// quote and all.
std::string quoted(Reader &in, std::string_view text) {
    const std::size_t start = in.at();
    in.next();
    bool escaped = false;
    while (!in.at_end() && in.peek() != '"') {
        const bool backslash = in.peek() == '\\';
        in.next();
        if (backslash && !in.at_end()) {
            escaped = true;
            in.next();
        }
    }
    std::string_view inside;
    if (!in.at_end()) {
        inside = text.substr(start + 1, in.at() - start - 1);
        in.next();
    } else {
        inside = text.substr(start, in.at() - start);
    }
    if (!escaped)
        return std::string(inside);
    std::string out;
    for (std::size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] == '\\')
            ++i;
        if (i < inside.size())
            out.push_back(inside[i]);
    }
    return out;
}

// "name=value" at the reader, as the parser's loose reader takes it: a value not in quotes runs to
// the next ";", less the blanks before it. None (the reader left where it was) when there is no
// name, no "=" or no value.
std::optional<Parameter> read_parameter(Reader &in, std::string_view text) {
    Reader at = in;
    at.skip_cfws();
    Parameter parameter;
    parameter.name = std::string(at.token(false));
    if (parameter.name.empty())
        return std::nullopt;
    at.skip_cfws();
    if (at.peek() == '*') {
        at.next();
        at.skip_cfws();
        if (at.peek() == '=') {
            parameter.extended = true;
        } else {
            at.skip_cfws();
            int number = 0;
            while (!at.at_end() && at.peek() >= '0' && at.peek() <= '9') {
                const int digit = at.peek() - '0';
                if (number > (INT_MAX - digit) / 10) {
                    while (!at.at_end() && at.peek() >= '0' && at.peek() <= '9')
                        at.next();
                    break;
                }
                number = number * 10 + digit;
                at.next();
            }
            parameter.section = number;
            at.skip_cfws();
            if (at.peek() == '*') {
                at.next();
                parameter.extended = true;
                at.skip_cfws();
            }
        }
    }
    if (at.peek() != '=')
        return std::nullopt;
    at.next();
    at.skip_cfws();
    if (at.peek() == '"') {
        parameter.value = quoted(at, text);
    } else {
        const std::size_t start = at.at();
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        at.move_to(end);
        while (end > start && is_lwsp(text[end - 1]))
            --end;
        if (end == start)
            return std::nullopt;
        parameter.value = std::string(text.substr(start, end - start));
        at.move_to(end);
    }
    in = at;
    return parameter;
}

// Where the parameter list starts: after the first ";" that follows the type, when anything does.
std::optional<std::size_t> parameters_start(std::string_view text) {
    Reader in(text);
    in.skip_cfws();
    in.token();
    in.skip_cfws();
    if (in.peek() != '/')
        return std::nullopt;
    in.next();
    in.skip_cfws();
    if (in.token().empty())
        return std::nullopt;
    in.skip_cfws();
    const std::size_t semicolon = text.find(';', in.at());
    if (semicolon == std::string_view::npos || semicolon + 1 >= text.size())
        return std::nullopt;
    return semicolon + 1;
}

std::vector<Parameter> parameters(std::string_view text) {
    std::vector<Parameter> out;
    const auto start = parameters_start(text);
    if (!start)
        return out;
    Reader in(text, *start);
    in.skip_cfws();
    for (;;) {
        if (auto parameter = read_parameter(in, text)) {
            out.push_back(std::move(*parameter));
            in.skip_cfws();
        } else {
            // A parameter the reader cannot take ends the list, unless nothing came before the ";".
            in.skip_cfws();
        }
        if (in.peek() != ';')
            break;
        in.next();
    }
    return out;
}

// An RFC 2231 value: "%XX" escapes decoded, and, where it names one, the character set and
// language before it ("us-ascii'en'") dropped.
std::string extended_value(std::string_view text, bool names_charset) {
    if (names_charset)
        if (const auto charset_end = text.find('\''); charset_end != std::string_view::npos) {
            const auto language_end = text.find('\'', charset_end + 1);
            text.remove_prefix(language_end == std::string_view::npos ? text.size() : language_end + 1);
        }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && support::hex_value(text[i + 1]) >= 0 &&
            support::hex_value(text[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(support::hex_value(text[i + 1]) * 16 + support::hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

std::optional<MediaType> media_type(std::string_view value) {
    const auto text = as_read(value);
    Reader in(text);
    in.skip_cfws();
    MediaType type;
    type.type = std::string(in.token());
    in.skip_cfws();
    if (in.peek() != '/')
        return std::nullopt;
    in.next();
    in.skip_cfws();
    type.subtype = std::string(in.token());
    if (type.subtype.empty())
        return std::nullopt;
    return type;
}

std::optional<std::string> parameter(std::string_view value, std::string_view wanted) {
    const auto all = parameters(as_read(value));
    for (const auto &first : all) {
        if (!support::ascii_iequal(first.name, wanted))
            continue;
        if (first.section < 0)
            return first.extended ? extended_value(first.value, true) : first.value;
        // Every section of the name, in number order; the first one written names the character
        // set when it is extended.
        std::vector<std::pair<int, std::string>> sections;
        for (const auto &section : all)
            if (section.section >= 0 && support::ascii_iequal(section.name, wanted))
                sections.emplace_back(section.section, section.extended
                                                           ? extended_value(section.value, &section == &first)
                                                           : section.value);
        std::stable_sort(sections.begin(), sections.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::string joined;
        for (const auto &section : sections)
            joined += section.second;
        return joined;
    }
    return std::nullopt;
}

Encoding transfer_encoding(std::string_view value) {
    auto text = as_read(value);
    while (!text.empty() && is_lwsp(text.front()))
        text.remove_prefix(1);
    auto is = [&](std::string_view name) {
        return text.size() >= name.size() && support::ascii_iequal(text.substr(0, name.size()), name) &&
               (text.size() == name.size() || is_lwsp(text[name.size()]));
    };
    if (is("7bit") || is("7-bit"))
        return Encoding::seven_bit;
    if (is("8bit") || is("8-bit"))
        return Encoding::eight_bit;
    if (is("binary"))
        return Encoding::binary;
    if (is("base64"))
        return Encoding::base64;
    if (is("quoted-printable"))
        return Encoding::quoted_printable;
    if (is("uuencode") || is("x-uuencode") || is("x-uue"))
        return Encoding::uuencode;
    return Encoding::other;
}

std::string_view encoding_name(Encoding encoding) {
    switch (encoding) {
    case Encoding::seven_bit:
        return "7bit";
    case Encoding::eight_bit:
        return "8bit";
    case Encoding::binary:
        return "binary";
    case Encoding::base64:
        return "base64";
    case Encoding::quoted_printable:
        return "quoted-printable";
    case Encoding::uuencode:
        return "x-uuencode";
    case Encoding::other:
        break;
    }
    return "x-other";
}

bool is_attachment(std::string_view value) {
    auto text = as_read(value);
    text = text.substr(0, text.find(';'));
    constexpr std::string_view SPACE = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos)
        return false;
    return support::ascii_iequal(text.substr(first, text.find_last_not_of(SPACE) - first + 1), "attachment");
}

} // namespace eml::shaping
