// The message reader: the MIME parser's bodies and header fields, bounded and checked. Kept apart
// from the window side of the import so that the fuzz target links only this and the parser.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/build_info.h"
#include "editor/eml.h"
#include "platform/mime.h"
#include "support/text.h"
#include "support/utf8.h"

namespace eml {

namespace {

// The parser compares every line that starts with "--" against each boundary of the multiparts it
// is inside, up to its own nesting cap of 1024: a few megabytes of such lines under hundreds of
// nested boundaries keep it busy for minutes. A message whose boundary lines times its boundary
// declarations exceed this is not handed to it (real messages stay below it by orders of
// magnitude).
constexpr std::uint64_t BOUNDARY_WORK = 16'777'216;
constexpr std::uint64_t PARSER_NESTING = 1024;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && support::ascii_iequal(text.substr(0, prefix.size()), prefix);
}

// An upper bound of the parser's boundary comparisons.
bool parser_work_bounded(std::string_view bytes) {
    std::uint64_t boundary_lines = 0;
    std::uint64_t declarations = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto end = bytes.find('\n', at);
        if (end == std::string_view::npos)
            end = bytes.size();
        const auto line = bytes.substr(at, end - at);
        if (line.starts_with("--"))
            ++boundary_lines;
        at = end + 1;
    }
    // Found by the "y=" that ends each, not by every "=": a header of "=?" is full of those.
    for (std::string_view end : {"y=", "Y="})
        for (std::size_t found = 0; (found = bytes.find(end, found)) != std::string_view::npos; ++found)
            if (found >= 7 && starts_with_ci(bytes.substr(found - 7), "boundary"))
                ++declarations;
    return boundary_lines * std::min(declarations, PARSER_NESTING) <= BOUNDARY_WORK;
}

std::string utf8_of(const std::string &text) {
    return support::lossy_utf8(text);
}

// Header names of RFC 5322, 2045 and 2369 in their standard form.
constexpr std::array<std::string_view, 33> STANDARD_NAMES{
    // RFC 5322
    "Date", "From", "Sender", "Reply-To", "To", "Cc", "Bcc", "Message-ID", "In-Reply-To", "References",
    "Subject", "Comments", "Keywords", "Resent-Date", "Resent-From", "Resent-Sender", "Resent-To",
    "Resent-Cc", "Resent-Bcc", "Resent-Message-ID", "Return-Path", "Received",
    // RFC 2045
    "MIME-Version", "Content-Type", "Content-Transfer-Encoding", "Content-ID", "Content-Description",
    // RFC 2369
    "List-Help", "List-Unsubscribe", "List-Subscribe", "List-Post", "List-Owner", "List-Archive"};

std::string standard_name(std::string_view name) {
    for (auto standard : STANDARD_NAMES)
        if (support::ascii_iequal(standard, name))
            return std::string(standard);
    return std::string(name);
}

// The length of an mbox envelope line ("From " and a line break) that some saved messages begin
// with; zero when there is none.
std::size_t envelope_length(std::string_view source) {
    if (!source.starts_with("From "))
        return 0;
    const auto end = source.find('\n');
    return end == std::string_view::npos ? source.size() : end + 1;
}

bool is_field_line(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    auto name = line.substr(0, colon);
    // Blanks between a name and its colon are an obsolete form still met in old messages.
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 32 && c < 127; });
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

struct Line {
    std::string_view text; // without its line break
    std::size_t next = 0;  // where the next line starts
    bool crlf = false;
};

Line line_at(std::string_view source, std::size_t at) {
    const auto end = source.find('\n', at);
    Line line{source.substr(at, (end == std::string_view::npos ? source.size() : end) - at),
              end == std::string_view::npos ? source.size() : end + 1};
    if (line.text.ends_with('\r')) {
        line.text.remove_suffix(1);
        line.crlf = end != std::string_view::npos;
    }
    return line;
}

// Where the header section ends: after the blank line that ends it, at the first line that is
// neither a field nor a field's continuation (a body that follows its headers directly), or at the
// end of the source.
std::size_t header_end(std::string_view source) {
    std::size_t at = envelope_length(source);
    bool fields = false;
    while (at < source.size()) {
        const Line line = line_at(source, at);
        if (line.text.empty())
            return line.next;
        if (is_blank(line.text.front()) ? !fields : !is_field_line(line.text))
            return at;
        fields = true;
        at = line.next;
    }
    return at;
}

// The header section without an envelope line, up to the blank line or the first line that
// cannot belong to it.
std::string_view header_section(std::string_view source) {
    const auto start = envelope_length(source);
    return source.substr(start, header_end(source) - start);
}

// Whether a header section holds more than SECTION_FIELD_LIMIT fields; counted up to the first
// field past it, so that a section of millions costs no more than one at the limit.
bool too_many_fields(std::string_view section) {
    std::size_t fields = 0;
    for (std::size_t at = 0; at < section.size();) {
        const Line line = line_at(section, at);
        if (!line.text.empty() && !is_blank(line.text.front()) && ++fields > SECTION_FIELD_LIMIT)
            return true;
        at = line.next;
    }
    return false;
}

// A message whose lines end in a lone CR, with LFs there instead: the parser and the section
// readers here know only LF line ends. None for any other message.
std::optional<std::string> lf_line_ends(std::string_view bytes) {
    if (bytes.find('\n') != std::string_view::npos || bytes.find('\r') == std::string_view::npos)
        return std::nullopt;
    std::string lf(bytes);
    std::replace(lf.begin(), lf.end(), '\r', '\n');
    return lf;
}

std::string_view trimmed_view(std::string_view text) {
    while (!text.empty() && (is_blank(text.front()) || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

struct Parameter {
    std::string_view name;
    std::string value; // unquoted
};

// The parameters of a Content-Type or Content-Disposition value in order, quoted or not.
std::vector<Parameter> parameters_of(std::string_view value) {
    std::vector<Parameter> out;
    std::size_t at = value.find(';');
    while (at != std::string_view::npos && at < value.size()) {
        ++at;
        const auto equals = value.find_first_of("=;", at);
        if (equals == std::string_view::npos || value[equals] == ';') {
            at = equals;
            continue;
        }
        Parameter parameter{trimmed_view(value.substr(at, equals - at)), {}};
        at = equals + 1;
        while (at < value.size() && is_blank(value[at]))
            ++at;
        if (at < value.size() && value[at] == '"') {
            for (++at; at < value.size() && value[at] != '"'; ++at) {
                if (value[at] == '\\' && at + 1 < value.size())
                    ++at;
                parameter.value.push_back(value[at]);
            }
            at = value.find(';', at);
        } else {
            const auto end = value.find(';', at);
            parameter.value =
                trimmed_view(value.substr(at, end == std::string_view::npos ? value.npos : end - at));
            at = end;
        }
        out.push_back(std::move(parameter));
    }
    return out;
}

// An RFC 2231 extended value: "%XX" escapes decoded, and in the first section the character set
// and language before it ("us-ascii'en'") dropped.
std::string extended_value(std::string_view text, bool first) {
    if (first)
        if (const auto charset_end = text.find('\''); charset_end != std::string_view::npos)
            if (const auto language_end = text.find('\'', charset_end + 1);
                language_end != std::string_view::npos)
                text.remove_prefix(language_end + 1);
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

// A parameter in any of the forms the parser reads: plain ("boundary=b"), RFC 2231 extended
// ("charset*=us-ascii'en'iso-8859-1") or cut into sections ("boundary*0="XY"; boundary*1="Z"",
// each section extended or not). The form written first wins, as with the parser. None when it is
// not there.
std::optional<std::string> parameter(std::string_view value, std::string_view wanted) {
    const auto parameters = parameters_of(value);
    for (const auto &first : parameters) {
        if (!starts_with_ci(first.name, wanted))
            continue;
        const auto form = first.name.substr(wanted.size());
        if (form.empty())
            return first.value;
        if (form == "*")
            return extended_value(first.value, true);
        if (form.size() < 2 || form[0] != '*' || form[1] < '0' || form[1] > '9')
            continue;
        // Sections 0, 1, 2... in number order, up to the first missing one.
        std::map<unsigned, std::pair<std::string_view, bool>> sections;
        for (const auto &section : parameters) {
            if (!starts_with_ci(section.name, wanted) || section.name.size() < wanted.size() + 2 ||
                section.name[wanted.size()] != '*')
                continue;
            auto number = section.name.substr(wanted.size() + 1);
            const bool extended = number.ends_with('*');
            if (extended)
                number.remove_suffix(1);
            unsigned n = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
            if (error == std::errc() && end == number.data() + number.size() && !number.empty())
                sections.try_emplace(n, section.value, extended);
        }
        std::string joined;
        for (unsigned n = 0; sections.contains(n); ++n) {
            const auto &[text, extended] = sections.at(n);
            joined += extended ? extended_value(text, n == 0) : std::string(text);
        }
        return joined;
    }
    return std::nullopt;
}

// A parameter that shapes the bodies, as the parser is given it: the boundary byte for byte, the
// character set as the label its value names (its token outside RFC 822 comments, as in
// "ISO-8859-2 (Latin 2)"). None when it is not there, or when a line break would cut it.
std::optional<std::string> shaping_parameter(std::string_view value, std::string_view wanted) {
    auto found = parameter(value, wanted);
    if (!found || found->find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    if (support::ascii_iequal(wanted, "charset"))
        return std::string(platform::mime::charset_token(*found));
    return found;
}

// The fields the parser needs to find the bodies. Every other field, of the message and of its
// parts and attached messages, reaches it with its name only, so that it has nothing to decode
// there: it converts encoded words one by one, and a value full of them in a Subject or a
// Content-Description would cost it seconds.
bool shapes_the_body(std::string_view name) {
    for (std::string_view shaping :
         {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition", "MIME-Version"})
        if (support::ascii_iequal(name, shaping))
            return true;
    return false;
}

std::string parameter_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + '"';
}

// Whether the library would decode a part of a Content-Type or Content-Disposition value with a
// label of the message's own: an encoded word (in a "name=" or "filename=" parameter, mostly) or
// an RFC 2231 parameter ("name*=", "boundary*0=").
bool names_charsets(std::string_view value) {
    if (value.find("=?") != std::string_view::npos)
        return true;
    const auto parameters = parameters_of(value);
    return std::any_of(parameters.begin(), parameters.end(),
                       [](const Parameter &p) { return p.name.find('*') != std::string_view::npos; });
}

// Such a field cut down to what shapes the bodies, in plain parameters: the type with its
// character set and boundary, whatever forms they were written in, or the disposition alone.
std::string shaping_form(std::string_view name, std::string_view value, std::string_view line_break) {
    std::string out = std::string(name) + ": ";
    out += trimmed_view(value.substr(0, value.find(';')));
    if (support::ascii_iequal(name, "Content-Type"))
        for (std::string_view wanted : {"charset", "boundary"})
            if (auto found = shaping_parameter(value, wanted); found && !found->empty()) {
                // The parser decodes what looks like an encoded word in a plain value; a boundary
                // holding "=?" (RFC 2046 allows both) is given as the first section of an RFC 2231
                // value without a character set, which it takes as written.
                const bool as_section = wanted == "boundary" && found->find("=?") != std::string::npos;
                out.append("; ")
                    .append(wanted)
                    .append(as_section ? "*0=" : "=")
                    .append(parameter_quoted(*found));
            }
    return out.append(line_break);
}

// The message as the parser is given it. Every header section, the message's own and those of its
// parts and attached messages, ends at the first line that is neither a field nor a continuation:
// the parser would read what follows as broken fields and drop it, so it is given the blank line
// the section left out. The sections are found as the parser finds them, following the boundaries
// of the multiparts in force.
class ParserInput {
public:
    explicit ParserInput(std::string_view source) : source_(source) { out_.reserve(source.size() + 64); }

    // None when a header section holds more than SECTION_FIELD_LIMIT fields, or all of them more
    // than MESSAGE_FIELD_LIMIT: the parser is not given it.
    std::optional<std::string> take() && {
        std::size_t at = envelope_length(source_);
        bool headers = true;
        while (at < source_.size()) {
            if (headers) {
                at = section(at, headers);
                if (too_many_)
                    return std::nullopt;
                continue;
            }
            const Line line = line_at(source_, at);
            out_.append(source_.substr(at, line.next - at));
            at = line.next;
            headers = boundary(line.text);
        }
        return std::move(out_);
    }

private:
    enum class Mark { none, opening, closing };

    static Mark mark_of(std::string_view line, std::string_view boundary) {
        if (line.size() < boundary.size() + 2 || !line.starts_with("--") ||
            line.substr(2, boundary.size()) != boundary)
            return Mark::none;
        auto rest = line.substr(boundary.size() + 2);
        const bool closing = rest.starts_with("--");
        if (closing)
            rest.remove_prefix(2);
        if (!std::all_of(rest.begin(), rest.end(), is_blank))
            return Mark::none;
        return closing ? Mark::closing : Mark::opening;
    }

    // Whether the line is a boundary in force, the innermost first; an opening one starts a part
    // (the answer is true), a closing one ends its multipart.
    bool boundary(std::string_view line) {
        if (!line.starts_with("--"))
            return false;
        for (std::size_t i = bounds_.size(); i-- > 0;) {
            const Mark mark = mark_of(line, bounds_[i]);
            if (mark == Mark::none)
                continue;
            bounds_.resize(mark == Mark::opening ? i + 1 : i);
            return mark == Mark::opening;
        }
        return false;
    }

    bool is_boundary(std::string_view line) const {
        if (!line.starts_with("--"))
            return false;
        return std::any_of(bounds_.begin(), bounds_.end(),
                           [&](const std::string &b) { return mark_of(line, b) != Mark::none; });
    }

    // Copies the header section at `at` and answers where its content starts; `headers` says
    // whether the content is itself a header section (an attached message). Stops at the first field
    // past a limit, with `too_many_` set.
    std::size_t section(std::size_t at, bool &headers) {
        std::string content_type;
        bool fields = false, keep = false, type_field = false, crlf = false;
        std::size_t count = 0;
        std::string_view name;
        std::string value;        // the kept field's value, lines joined
        std::size_t kept_at = 0;  // where the kept field starts in the source
        std::size_t kept_end = 0; // and where it ends
        auto end_field = [&] {
            if (!keep)
                return;
            const auto written = source_.substr(kept_at, kept_end - kept_at);
            if ((type_field || support::ascii_iequal(name, "Content-Disposition")) && names_charsets(value))
                out_.append(shaping_form(name, value, crlf ? "\r\n" : "\n"));
            else
                out_.append(written);
            keep = false;
        };
        while (at < source_.size()) {
            const Line line = line_at(source_, at);
            if (line.text.empty()) {
                end_field();
                out_.append(source_.substr(at, line.next - at));
                at = line.next;
                break;
            }
            if (is_boundary(line.text))
                break; // a part without content
            const bool continuation = is_blank(line.text.front());
            if (continuation ? !fields : !is_field_line(line.text)) {
                end_field();
                if (fields)
                    out_.append(crlf ? "\r\n" : "\n");
                break;
            }
            auto text = line.text;
            if (!continuation) {
                if (++count > SECTION_FIELD_LIMIT || ++message_fields_ > MESSAGE_FIELD_LIMIT) {
                    too_many_ = true;
                    return source_.size();
                }
                end_field();
                fields = true;
                const auto colon = line.text.find(':');
                name = trimmed_view(line.text.substr(0, colon));
                keep = shapes_the_body(name);
                type_field = support::ascii_iequal(name, "Content-Type");
                if (type_field)
                    content_type.clear();
                text = line.text.substr(colon + 1);
                value.clear();
                kept_at = at;
                if (!keep) // the name and the line break
                    out_.append(source_.substr(at, colon + 1))
                        .append(source_.substr(at + line.text.size(), line.next - at - line.text.size()));
            }
            if (type_field)
                content_type += text;
            if (keep)
                value += text;
            crlf = line.crlf;
            at = kept_end = line.next;
        }
        end_field();
        const auto type = trimmed_view(std::string_view(content_type).substr(0, content_type.find(';')));
        headers = false;
        if (starts_with_ci(type, "multipart/")) {
            // The boundary the parser is given (see shaping_form).
            if (auto b = shaping_parameter(content_type, "boundary");
                b && !b->empty() && bounds_.size() < PARSER_NESTING)
                bounds_.push_back(std::move(*b));
        } else {
            headers = support::ascii_iequal(type, "message/rfc822") ||
                      support::ascii_iequal(type, "message/global") ||
                      support::ascii_iequal(type, "message/news");
        }
        return at;
    }

    std::string_view source_;
    std::string out_;
    std::vector<std::string> bounds_;
    std::size_t message_fields_ = 0;
    bool too_many_ = false;
};

std::string trimmed(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(SPACE) - first + 1));
}

} // namespace

Import Import::error(std::string reason) {
    Import import;
    import.kind = Kind::error;
    import.reason = std::move(reason);
    return import;
}

void to_json(support::Json &json, const Import &import) {
    json = support::Json::object();
    if (import.kind == Import::Kind::error) {
        json["kind"] = "error";
        json["reason"] = import.reason;
        return;
    }
    json["kind"] = "email";
    json["name"] = import.name;
    if (import.raw)
        json["raw"] = *import.raw;
    json["html"] = import.html ? support::Json(*import.html) : support::Json();
    json["text"] = import.text ? support::Json(*import.text) : support::Json();
    json["newWindow"] = import.newWindow;
}

void to_json(support::Json &json, const EmailHeader &header) {
    json = support::Json::object();
    json["name"] = header.name;
    json["value"] = header.value;
}

Result<Import> decode(std::string_view bytes, std::string name, bool new_window) {
    const auto lf = lf_line_ends(bytes);
    const std::string_view source = lf ? std::string_view(*lf) : bytes;
    if (!parser_work_bounded(source))
        return Import::error("no-body");
    auto input = ParserInput(source).take();
    if (!input)
        return fail(std::string(TOO_MANY_FIELDS));
    auto found = platform::mime::message_bodies(*input, lf ? platform::mime::LineEnds::cr
                                                           : platform::mime::LineEnds::lf);
    if (!found)
        return fail(std::string(READ_FAILURE) + ": " + found.error());
    if (!*found)
        return Import::error("no-body");
    std::optional<std::string> html, text;
    if ((*found)->html)
        html = utf8_of(*(*found)->html);
    if ((*found)->text)
        text = utf8_of(*(*found)->text);
    const bool raw_sources = build_info::enabled("workspace.emlImport.rawSource");
    if (!html && !text && !raw_sources)
        return Import::error("no-body");
    if ((html && html->size() > BODY_LIMIT) || (text && text->size() > BODY_LIMIT))
        return Import::error("too-large");

    Import import;
    import.name = std::move(name);
    if (raw_sources)
        import.raw = support::lossy_utf8(bytes);
    import.html = std::move(html);
    import.text = std::move(text);
    import.newWindow = new_window;
    return import;
}

Result<std::vector<EmailHeader>> read_headers(std::string_view source) {
    // Only the header section goes to the parser; the body is never looked at.
    const auto lf = lf_line_ends(source);
    const auto section = header_section(lf ? std::string_view(*lf) : source);
    if (too_many_fields(section))
        return fail(std::string(TOO_MANY_FIELDS));
    auto fields = platform::mime::header_fields(section);
    if (!fields)
        return fail(std::string(HEADERS_FAILURE) + ": " + fields.error());
    if (!*fields)
        return fail(std::string(HEADERS_FAILURE));
    std::vector<EmailHeader> headers;
    headers.reserve((*fields)->size());
    for (const auto &field : **fields)
        headers.push_back({standard_name(utf8_of(field.name)), trimmed(utf8_of(field.value))});
    return headers;
}

Result<std::vector<EmailHeader>> email_headers(std::string_view source) {
    for (const char *key :
         {"workspace.emlImport.enabled", "workspace.emlImport.rawSource", "workspace.emlImport.headers"})
        if (!build_info::enabled(key))
            return fail("Email import is disabled in this build");
    if (source.size() > MESSAGE_LIMIT)
        return fail("Email is too large");
    return read_headers(source);
}

Result<Import> parse_eml_source(std::string_view source, std::string name) {
    for (const char *key :
         {"workspace.emlImport.enabled", "workspace.emlImport.rawSource", "workspace.emlImport.fileOpen"})
        if (!build_info::enabled(key))
            return fail("Email import is disabled in this build");
    if (source.size() > MESSAGE_LIMIT)
        return fail("Email is too large");
    return decode(source, std::move(name), false);
}

} // namespace eml
