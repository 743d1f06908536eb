// The message reader: GMime on a memory stream. Kept apart from the window side of the import so
// that the fuzz target links only this and GMime.
#include <gmime/gmime.h>

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <array>
#include <memory>
#include <mutex>

#include "context/build_info.h"
#include "editor/eml.h"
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

void start_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
    void operator()(void *object) const {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using Owned = std::unique_ptr<T, Unref>;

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
    for (std::size_t found = 0; (found = bytes.find('=', found)) != std::string_view::npos; ++found)
        if (found >= 8 && starts_with_ci(bytes.substr(found - 8), "boundary"))
            ++declarations;
    return boundary_lines * std::min(declarations, PARSER_NESTING) <= BOUNDARY_WORK;
}

GMimeStream *memory_stream(std::string_view bytes) {
    return g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
}

std::string utf8_of(const char *text) {
    return text ? support::lossy_utf8(text) : std::string();
}

bool is_attachment(GMimeObject *part) {
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(part);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

bool has_type(GMimeObject *part, const char *type, const char *subtype) {
    GMimeContentType *content_type = g_mime_object_get_content_type(part);
    if (!content_type)
        return false;
    const char *t = g_mime_content_type_get_media_type(content_type);
    const char *s = g_mime_content_type_get_media_subtype(content_type);
    return t && s && support::ascii_iequal(t, type) && support::ascii_iequal(s, subtype);
}

bool names_utf8(std::string_view charset) {
    for (std::string_view plain : {"utf-8", "utf8", "us-ascii", "ascii"})
        if (support::ascii_iequal(charset, plain))
            return true;
    return false;
}

// Bytes in a declared character set as UTF-8. What the set cannot convert becomes U+FFFD, as in
// raw sources, so that a loss shows instead of text silently vanishing; US-ASCII is read as UTF-8
// (mislabelled UTF-8 is the common case) and an unknown set leaves the bytes to the same rule.
std::string to_utf8(std::string_view bytes, const char *charset) {
    if (!charset || names_utf8(charset))
        return support::lossy_utf8(bytes);
    iconv_t convert = g_mime_iconv_open("UTF-8", charset);
    if (convert == reinterpret_cast<iconv_t>(-1))
        return support::lossy_utf8(bytes);
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char buffer[4096];
    auto *in = const_cast<char *>(bytes.data());
    std::size_t in_left = bytes.size();
    while (true) {
        char *at = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t done = in_left ? iconv(convert, &in, &in_left, &at, &room)
                                         : iconv(convert, nullptr, nullptr, &at, &room);
        const int error = errno;
        out.append(buffer, static_cast<std::size_t>(at - buffer));
        if (done != static_cast<std::size_t>(-1)) {
            if (in_left == 0)
                break;
            continue;
        }
        if (error == E2BIG)
            continue;
        out.append(REPLACEMENT);
        if (error == EILSEQ && in_left > 0) {
            ++in;
            --in_left;
            continue;
        }
        // An incomplete sequence at the end, or a failure that is neither.
        in_left = 0;
    }
    g_mime_iconv_close(convert);
    return support::lossy_utf8(out);
}

// A text part's body decoded and converted, at its full length: the library's own text accessor
// answers a C string, which ends at the first NUL of the body.
std::string text_of(GMimeObject *part) {
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    if (!content)
        return {};
    Owned<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    if (!array)
        return {};
    std::string_view bytes(reinterpret_cast<const char *>(array->data), array->len);
    return to_utf8(bytes, g_mime_object_get_content_type_parameter(part, "charset"));
}

// Folded lines joined: a line break followed by a blank is removed, the blank kept.
std::string unfolded(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r' || c == '\n')
            continue;
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> from_base64(std::string_view text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+')
            digit = 62;
        else if (c == '/')
            digit = 63;
        else if (c == '=')
            break;
        else
            return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string from_q(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out.push_back(' ');
        } else if (text[i] == '=' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

struct EncodedWord {
    std::size_t length = 0; // of the whole "=?charset?e?text?=" form
    std::string text;       // decoded and converted
};

// An RFC 2047 encoded word at the start of `text`, if one is there.
std::optional<EncodedWord> encoded_word(std::string_view text) {
    if (!text.starts_with("=?"))
        return std::nullopt;
    const auto charset_end = text.find('?', 2);
    if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() || text[charset_end + 2] != '?')
        return std::nullopt;
    const char encoding = text[charset_end + 1];
    const auto data_start = charset_end + 3;
    const auto data_end = text.find("?=", data_start);
    if (data_end == std::string_view::npos)
        return std::nullopt;
    const auto data = text.substr(data_start, data_end - data_start);
    if (data.find_first_of(" \t") != std::string_view::npos)
        return std::nullopt;
    std::string charset(text.substr(2, charset_end - 2));
    if (auto language = charset.find('*'); language != std::string::npos)
        charset.resize(language); // RFC 2231 language suffix
    if (charset.empty())
        return std::nullopt;
    std::optional<std::string> bytes;
    if (encoding == 'B' || encoding == 'b')
        bytes = from_base64(data);
    else if (encoding == 'Q' || encoding == 'q')
        bytes = from_q(data);
    if (!bytes)
        return std::nullopt;
    return EncodedWord{data_end + 2, to_utf8(*bytes, charset.c_str())};
}

// A header value as unstructured text: folded lines joined and encoded words decoded at their full
// length (a NUL inside one no longer ends the value), blanks between two encoded words dropped.
// Runs of plain text go to the library's own decoder, which reads raw 8-bit text as it always has.
std::string unstructured(const char *raw) {
    if (!raw)
        return {};
    const std::string text = unfolded(raw);
    std::string out;
    std::string plain;
    bool after_word = false;
    auto flush_plain = [&] {
        if (plain.empty())
            return;
        char *decoded = g_mime_utils_header_decode_text(nullptr, plain.c_str());
        out += decoded ? support::lossy_utf8(decoded) : support::lossy_utf8(plain);
        g_free(decoded);
        plain.clear();
    };
    std::size_t at = 0;
    while (at < text.size()) {
        if (auto word = encoded_word(std::string_view(text).substr(at))) {
            if (after_word && plain.find_first_not_of(" \t") == std::string::npos)
                plain.clear();
            flush_plain();
            out += word->text;
            at += word->length;
            after_word = true;
            continue;
        }
        plain.push_back(text[at++]);
        if (plain.back() != ' ' && plain.back() != '\t')
            after_word = false;
    }
    flush_plain();
    return out;
}

// The leaf parts in the order met depth-first, without going into attached messages. Our own
// stack, not recursion: the parser's nesting cap is deep enough to matter on a worker's stack.
std::vector<GMimeObject *> body_parts(GMimeMessage *message) {
    std::vector<GMimeObject *> parts;
    std::vector<GMimeObject *> stack;
    if (GMimeObject *top = g_mime_message_get_mime_part(message))
        stack.push_back(top);
    while (!stack.empty()) {
        GMimeObject *part = stack.back();
        stack.pop_back();
        if (GMIME_IS_MULTIPART(part)) {
            auto *multipart = GMIME_MULTIPART(part);
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
                if (GMimeObject *child = g_mime_multipart_get_part(multipart, i))
                    stack.push_back(child);
        } else if (GMIME_IS_PART(part)) {
            parts.push_back(part);
        }
    }
    return parts;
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

struct HeaderEnd {
    std::size_t at = 0;   // where the body starts
    bool blank = false;   // ended by a blank line (included before `at`)
    bool crlf = false;    // the line before `at` ended with CR LF
    bool fields = false;  // at least one field came before `at`
};

// Where the header section ends: after the blank line that ends it, at the first line that is
// neither a field nor a field's continuation (a body that follows its headers directly), or at the
// end of the source.
HeaderEnd header_end(std::string_view source) {
    std::size_t at = envelope_length(source);
    bool fields = false;
    bool crlf = false;
    while (at < source.size()) {
        auto end = source.find('\n', at);
        const auto next = end == std::string_view::npos ? source.size() : end + 1;
        auto line = source.substr(at, (end == std::string_view::npos ? source.size() : end) - at);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            return {next, true, crlf, fields};
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (continuation ? !fields : !is_field_line(line))
            return {at, false, crlf, fields};
        fields = true;
        crlf = end != std::string_view::npos && end > at && source[end - 1] == '\r';
        at = next;
    }
    return {source.size(), false, crlf, fields};
}

// The header section without an envelope line, up to the blank line or the first line that
// cannot belong to it.
std::string_view header_section(std::string_view source) {
    const auto start = envelope_length(source);
    return source.substr(start, header_end(source).at - start);
}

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

Import decode(std::string_view bytes, std::string name, bool new_window) {
    if (!parser_work_bounded(bytes))
        return Import::error("no-body");
    start_gmime();
    // A body that follows the headers without a blank line would be read as more headers and
    // lost: the parser is given the blank line the message left out.
    std::string repaired;
    std::string_view parsed = bytes;
    if (const auto end = header_end(bytes); end.fields && !end.blank && end.at < bytes.size()) {
        repaired.reserve(bytes.size() + 2);
        repaired.append(bytes.substr(0, end.at)).append(end.crlf ? "\r\n" : "\n").append(bytes.substr(end.at));
        parsed = repaired;
    }
    Owned<GMimeStream> stream(memory_stream(parsed));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return Import::error("no-body");

    std::optional<std::string> html, text;
    for (GMimeObject *part : body_parts(message.get())) {
        if (!GMIME_IS_TEXT_PART(part) || is_attachment(part))
            continue;
        if (!html && has_type(part, "text", "html"))
            html = text_of(part);
        else if (!text && has_type(part, "text", "plain"))
            text = text_of(part);
        if (html && text)
            break;
    }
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

std::optional<std::vector<EmailHeader>> read_headers(std::string_view source) {
    start_gmime();
    // Only the header section goes to the parser; the body is never looked at.
    Owned<GMimeStream> stream(memory_stream(header_section(source)));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeObject> part(g_mime_parser_construct_part(parser.get(), nullptr));
    if (!part)
        return std::nullopt;
    std::vector<EmailHeader> headers;
    GMimeHeaderList *list = g_mime_object_get_header_list(part.get());
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
        if (!header)
            continue;
        // The value as unstructured text: encoded words decoded, folded lines joined, never
        // reinterpreted as addresses or dates.
        headers.push_back({standard_name(utf8_of(g_mime_header_get_name(header))),
                           trimmed(unstructured(g_mime_header_get_raw_value(header)))});
    }
    return headers;
}

Result<std::vector<EmailHeader>> email_headers(std::string_view source) {
    for (const char *key :
         {"workspace.emlImport.enabled", "workspace.emlImport.rawSource", "workspace.emlImport.headers"})
        if (!build_info::enabled(key))
            return fail("Email import is disabled in this build");
    if (source.size() > MESSAGE_LIMIT)
        return fail("Email is too large");
    auto headers = read_headers(source);
    if (!headers)
        return fail("Could not read email headers");
    return std::move(*headers);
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
