#pragma once
// The fields that shape a message's bodies (Content-Type, Content-Transfer-Encoding,
// Content-Disposition) read as the MIME parser reads them: comments and blanks around the type and
// its slash, the encoding's first word, whether the disposition says "attachment". The message
// reader hands the parser these fields rewritten from what is read here, so that a header section
// the parser reads is always one the reader wrote, and what it reads there is what the message
// said. A type's parameters are read by the parser itself (platform::mime::content_parameters).
// Values are the field's text after its colon, lines joined.
#include <optional>
#include <string>
#include <string_view>

#include "platform/mime.h"

namespace eml::shaping {

struct MediaType {
    std::string type;    // as written; may be empty ("/plain")
    std::string subtype; // as written
};

// The type and subtype at the start of a Content-Type value; none where the parser reads none (it
// then takes the part for text/plain, or for an attached message in a digest, and gives the part
// no parameters).
std::optional<MediaType> media_type(std::string_view value);

// A Content-Type value's boundary and character set read in one pass, where the value is plain
// ASCII without "=?" or "*" (the parser's decoding of encoded words, 8-bit text and RFC 2231
// parameters leaves it alone): the parameter written first wins, and the list ends where the
// parser's loose reader gives up (a parameter without "=" ends it). None for any other value, which
// the parser itself reads (platform::mime::content_parameters). `value` is the field's text after
// its colon, lines joined.
std::optional<platform::mime::ContentParameters> plain_parameters(std::string_view value);

// ";name=value" as the parser is given it, in a form it reads back as exactly `parameter` (its value
// and, for a value it could not convert, its character set): plain when the value is a token,
// otherwise an RFC 2231 value of %XX escapes, which its decoding of encoded words and 8-bit text
// leaves alone. A value the parser kept unconverted names that set again, or none, so that the same
// conversion fails the same way.
std::string written_parameter(std::string_view name, const platform::mime::Parameter &parameter);

enum class Encoding { other, seven_bit, eight_bit, binary, base64, quoted_printable, uuencode };

// The encoding a Content-Transfer-Encoding value names: its first word, after blanks.
Encoding transfer_encoding(std::string_view value);
// The name the parser reads back as that encoding ("x-other" for none it knows).
std::string_view encoding_name(Encoding encoding);

// Whether a Content-Disposition value says "attachment": its text before any ";", without the
// white space around it.
bool is_attachment(std::string_view value);

} // namespace eml::shaping
