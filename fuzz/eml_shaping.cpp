// The reader of the fields that shape an e-mail's bodies, held to GMime itself: whatever the value,
// the type, the boundary and the character set read here are the ones the parser reads, where the
// reader means to read as it does (it never decodes an encoded word or converts an RFC 2231 value,
// and the parser converts a value that is not UTF-8), and the encoding and disposition likewise.
#include <gmime/gmime.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "editor/eml_shaping.h"

namespace {

bool read_alike(std::string_view value) {
    return value.find("=?") == std::string_view::npos && value.find('*') == std::string_view::npos &&
           value.find('\0') == std::string_view::npos &&
           std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

void check(bool same) {
    if (!same)
        __builtin_trap();
}

std::string_view text(const char *value) {
    return value ? std::string_view(value) : std::string_view();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool started = (g_mime_init(), true);
    (void)started;
    const std::string value(reinterpret_cast<const char *>(data), size);
    const auto media = eml::shaping::media_type(value);
    const auto boundary = eml::shaping::parameter(value, "boundary");
    const auto charset = eml::shaping::parameter(value, "charset");
    (void)eml::shaping::is_attachment(value);
    (void)eml::shaping::transfer_encoding(value);
    if (!read_alike(value))
        return 0;
    GMimeContentType *type = g_mime_content_type_parse(nullptr, value.c_str());
    if (media) {
        check(text(g_mime_content_type_get_media_type(type)) == media->type);
        check(text(g_mime_content_type_get_media_subtype(type)) == media->subtype);
        const char *their_boundary = g_mime_content_type_get_parameter(type, "boundary");
        check(boundary ? their_boundary && *boundary == their_boundary : !their_boundary);
        const char *their_charset = g_mime_content_type_get_parameter(type, "charset");
        check(charset ? their_charset && *charset == their_charset : !their_charset);
    } else {
        check(!boundary && !charset);
    }
    g_object_unref(type);
    const auto encoding = eml::shaping::transfer_encoding(value);
    check(eml::shaping::transfer_encoding(eml::shaping::encoding_name(encoding)) == encoding);
    switch (g_mime_content_encoding_from_string(value.c_str())) {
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
    GMimeContentDisposition *disposition = g_mime_content_disposition_parse(nullptr, value.c_str());
    check(g_mime_content_disposition_is_attachment(disposition) == eml::shaping::is_attachment(value));
    g_object_unref(disposition);
    return 0;
}
