// The reader of the fields that shape an e-mail's bodies, held to GMime itself, for any bytes:
// - a Content-Type's boundary and character set, read through the module, are the ones GMime's
//   parser keeps for a part whose header holds that field (its value unfolded, encoded words and
//   8-bit text decoded, RFC 2231 sections joined and converted), bytes over 127 and all;
// - what the reader writes for the parser in their place reads back to the parser as the same;
// - the type, subtype, encoding and disposition read here are GMime's, where the reader means to
//   read as it does (a type is read from the field as written, without decoding).
#include <gmime/gmime.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "editor/eml_shaping.h"
#include "platform/mime.h"
#include "support/utf8.h"

namespace {

GMimeParserOptions *options() {
    // The options the message reader parses with (module.cpp): strict encoded words.
    static GMimeParserOptions *const strict = [] {
        g_mime_init();
        GMimeParserOptions *made = g_mime_parser_options_new();
        g_mime_parser_options_set_rfc2047_compliance_mode(made, GMIME_RFC_COMPLIANCE_STRICT);
        return made;
    }();
    return strict;
}

void check(bool same) {
    if (!same)
        __builtin_trap();
}

std::string_view text(const char *value) {
    return value ? std::string_view(value) : std::string_view();
}

bool read_alike(std::string_view value) {
    return value.find("=?") == std::string_view::npos && value.find('*') == std::string_view::npos &&
           value.find('\0') == std::string_view::npos && std::all_of(value.begin(), value.end(), [](char c) {
               return static_cast<unsigned char>(c) < 128;
           });
}

struct Read {
    std::optional<std::string> boundary;
    std::optional<std::string> charset;
};

std::optional<std::string> parameter(GMimeObject *part, const char *name) {
    if (const char *value = g_mime_object_get_content_type_parameter(part, name))
        return std::string(value);
    return std::nullopt;
}

// The parameters GMime's parser keeps for the top part of a message whose only field is this
// Content-Type (its value as the field's text after the colon, folds and all).
std::optional<Read> parsed(const std::string &value) {
    const std::string message = "Content-Type:" + value + "\n\n";
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *built = g_mime_parser_construct_message(parser, options());
    std::optional<Read> read;
    GMimeObject *part = built ? g_mime_message_get_mime_part(built) : nullptr;
    if (part)
        read = Read{parameter(part, "boundary"), parameter(part, "charset")};
    if (built)
        g_object_unref(built);
    g_object_unref(parser);
    g_object_unref(stream);
    return read;
}

// A field's value the parser takes whole: a line break inside it continues the field only when a
// blank follows, as in a folded field.
std::string as_field(std::string_view bytes) {
    std::string value(bytes);
    auto blank = [&](std::size_t at) { return at < value.size() && (value[at] == ' ' || value[at] == '\t'); };
    for (std::size_t i = 0; i < value.size(); ++i)
        if ((value[i] == '\n' && !blank(i + 1)) ||
            (value[i] == '\r' && !(i + 1 < value.size() && value[i + 1] == '\n' && blank(i + 2))))
            value[i] = ' ';
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    (void)options();
    const std::string input(reinterpret_cast<const char *>(data), size);

    // Parameters, whatever their bytes.
    const std::string field = as_field(input);
    support::CpuBudget unbounded(UINT64_MAX);
    const auto ours = platform::mime::content_parameters(field, SIZE_MAX, unbounded);
    check(ours.has_value());
    if (const auto theirs = parsed(field)) {
        check((ours->boundary ? std::optional(ours->boundary->value) : std::nullopt) == theirs->boundary);
        check((ours->charset ? std::optional(ours->charset->value) : std::nullopt) == theirs->charset);
        // What is written in their place reads back the same.
        if (ours->boundary) {
            const auto back =
                parsed("multipart/mixed" + eml::shaping::written_parameter("boundary", *ours->boundary));
            check(back && back->boundary == ours->boundary->value);
        }
        // (A label that is not UTF-8 names no set, and the reader leaves it out.)
        if (const std::string label(ours->charset ? platform::mime::charset_token(ours->charset->value) : "");
            !label.empty() && support::is_utf8(label)) {
            const auto back =
                parsed("text/plain" + eml::shaping::written_parameter("charset", {label, std::nullopt}));
            check(back && back->charset == label);
        }
    }

    // The type, the encoding and the disposition.
    const auto media = eml::shaping::media_type(input);
    (void)eml::shaping::is_attachment(input);
    (void)eml::shaping::transfer_encoding(input);
    if (!read_alike(input))
        return 0;
    GMimeContentType *type = g_mime_content_type_parse(nullptr, input.c_str());
    if (media) {
        check(text(g_mime_content_type_get_media_type(type)) == media->type);
        check(text(g_mime_content_type_get_media_subtype(type)) == media->subtype);
    }
    g_object_unref(type);
    const auto encoding = eml::shaping::transfer_encoding(input);
    check(eml::shaping::transfer_encoding(eml::shaping::encoding_name(encoding)) == encoding);
    switch (g_mime_content_encoding_from_string(input.c_str())) {
    case GMIME_CONTENT_ENCODING_7BIT:
        check(encoding == eml::shaping::Encoding::seven_bit);
        break;
    case GMIME_CONTENT_ENCODING_8BIT:
        check(encoding == eml::shaping::Encoding::eight_bit);
        break;
    case GMIME_CONTENT_ENCODING_BINARY:
        check(encoding == eml::shaping::Encoding::binary);
        break;
    case GMIME_CONTENT_ENCODING_BASE64:
        check(encoding == eml::shaping::Encoding::base64);
        break;
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
        check(encoding == eml::shaping::Encoding::quoted_printable);
        break;
    case GMIME_CONTENT_ENCODING_UUENCODE:
        check(encoding == eml::shaping::Encoding::uuencode);
        break;
    default:
        check(encoding == eml::shaping::Encoding::other);
    }
    GMimeContentDisposition *disposition = g_mime_content_disposition_parse(nullptr, input.c_str());
    check(g_mime_content_disposition_is_attachment(disposition) == eml::shaping::is_attachment(input));
    g_object_unref(disposition);
    return 0;
}
