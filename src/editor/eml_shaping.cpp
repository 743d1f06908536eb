#include "editor/eml_shaping.h"

#include <algorithm>

#include "support/text.h"
#include "support/utf8.h"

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
    return byte > 32 && byte != 127 &&
           std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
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
// the next ";", less the blanks before it. False (the reader left where it was) when there is no
// name, no "=" or no value. The name is left in `name`, the value in `value` when `keep` says the
// name is wanted (an unwanted value is passed over without a copy).
template <class Keep>
bool read_parameter(Reader &in, std::string_view text, std::string_view &name, std::string &value,
                    Keep keep) {
    Reader at = in;
    at.skip_cfws();
    name = at.token();
    if (name.empty())
        return false;
    at.skip_cfws();
    if (at.peek() != '=')
        return false;
    at.next();
    at.skip_cfws();
    if (at.peek() == '"') {
        std::string read = quoted(at, text);
        if (keep(name))
            value = std::move(read);
    } else {
        const std::size_t start = at.at();
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        at.move_to(end);
        while (end > start && is_lwsp(text[end - 1]))
            --end;
        if (end == start)
            return false;
        if (keep(name))
            value.assign(text.substr(start, end - start));
    }
    in = at;
    return true;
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

// A value the parser reads as plain ASCII: its decoding of encoded words and 8-bit text leaves it
// as it is, and it names no RFC 2231 parameter.
bool is_plain(std::string_view value) {
    return value.find("=?") == std::string_view::npos && std::all_of(value.begin(), value.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte >= 32 && byte < 127 && c != '*';
           });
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

std::optional<platform::mime::ContentParameters> plain_parameters(std::string_view value) {
    if (!is_plain(value))
        return std::nullopt;
    platform::mime::ContentParameters read;
    const auto start = parameters_start(value);
    if (!start)
        return read;
    Reader in(value, *start);
    in.skip_cfws();
    std::string_view name;
    std::string found;
    // The parameter written first wins; a parameter the reader cannot take ends the list, unless
    // nothing came before the ";".
    for (;;) {
        auto wanted = [&](std::string_view candidate) {
            return (!read.boundary && support::ascii_iequal(candidate, "boundary")) ||
                   (!read.charset && support::ascii_iequal(candidate, "charset"));
        };
        if (read_parameter(in, value, name, found, wanted)) {
            if (wanted(name))
                (support::ascii_iequal(name, "boundary") ? read.boundary : read.charset) =
                    platform::mime::Parameter{std::move(found), std::nullopt};
            found.clear();
        }
        in.skip_cfws();
        if (in.peek() != ';')
            break;
        in.next();
    }
    return read;
}

std::string written_parameter(std::string_view name, const platform::mime::Parameter &parameter) {
    // A byte an RFC 2231 value takes as it is (its attribute-char).
    auto as_is = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 32 && byte < 127 &&
               std::string_view("()<>@,;:\\\"/[]?=*'%").find(c) == std::string_view::npos;
    };
    const std::string_view value = parameter.value;
    if (!value.empty() && std::all_of(value.begin(), value.end(), as_is))
        return ";" + std::string(name) + "=" + std::string(value);
    std::string escaped;
    constexpr char HEX[] = "0123456789ABCDEF";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (as_is(c)) {
            escaped.push_back(c);
        } else {
            escaped.push_back('%');
            escaped.push_back(HEX[byte >> 4]);
            escaped.push_back(HEX[byte & 15]);
        }
    }
    std::string out = ";" + std::string(name);
    if (support::is_utf8(value))
        return out + "*=utf-8''" + escaped;
    if (!parameter.charset)
        return out + "*0*=" + escaped;
    const std::string_view charset = *parameter.charset;
    if (std::all_of(charset.begin(), charset.end(), as_is))
        return out + "*=" + std::string(charset) + "''" + escaped;
    // A set's name of other bytes (blanks, separators) is given in quotes, which the parser takes
    // off before it reads the name up to the first "'"; the escapes need none.
    out += "*=\"";
    for (char c : charset) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "''" + escaped + "\"";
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
