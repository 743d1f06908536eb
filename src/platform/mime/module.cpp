// GMime behind platform::mime, built as the module "lanternix-mime.so": the parser on a memory
// stream, character sets converted with its iconv. It uses nothing of the core but header-only
// types and the UTF-8 repair of support/utf8.cpp, compiled in.
#include <gmime/gmime.h>

#include <cerrno>
#include <iconv.h>
#include <memory>
#include <mutex>

#include "platform/mime.h"
#include "support/utf8.h"

namespace platform::mime {

namespace {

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

GMimeStream *memory_stream(std::string_view bytes) {
    return g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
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
    return t && s && g_ascii_strcasecmp(t, type) == 0 && g_ascii_strcasecmp(s, subtype) == 0;
}

bool names_utf8(std::string_view charset) {
    const std::string name(charset);
    for (const char *plain : {"utf-8", "utf8", "us-ascii", "ascii"})
        if (g_ascii_strcasecmp(name.c_str(), plain) == 0)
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
    if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() ||
        text[charset_end + 2] != '?')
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

std::optional<Bodies> bodies(std::string_view bytes) {
    start_gmime();
    Owned<GMimeStream> stream(memory_stream(bytes));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return std::nullopt;
    Bodies found;
    for (GMimeObject *part : body_parts(message.get())) {
        if (!GMIME_IS_TEXT_PART(part) || is_attachment(part))
            continue;
        if (!found.html && has_type(part, "text", "html"))
            found.html = text_of(part);
        else if (!found.text && has_type(part, "text", "plain"))
            found.text = text_of(part);
        if (found.html && found.text)
            break;
    }
    return found;
}

std::optional<std::vector<Field>> fields(std::string_view section) {
    start_gmime();
    Owned<GMimeStream> stream(memory_stream(section));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeObject> part(g_mime_parser_construct_part(parser.get(), nullptr));
    if (!part)
        return std::nullopt;
    std::vector<Field> out;
    GMimeHeaderList *list = g_mime_object_get_header_list(part.get());
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
        if (!header)
            continue;
        // The value as unstructured text: encoded words decoded, folded lines joined, never
        // reinterpreted as addresses or dates.
        const char *name = g_mime_header_get_name(header);
        out.push_back(
            {name ? std::string(name) : std::string(), unstructured(g_mime_header_get_raw_value(header))});
    }
    return out;
}

constexpr Reader READER{bodies, fields};

} // namespace

} // namespace platform::mime

extern "C" __attribute__((visibility("default"))) const platform::mime::Reader *lanternix_mime_reader() {
    return &platform::mime::READER;
}
