#pragma once
// The fields that shape a message's bodies (Content-Type, Content-Transfer-Encoding,
// Content-Disposition) read as the MIME parser reads them: comments and blanks around the type and
// its slash, the parameter list as its loose reader takes it, the encoding's first word. The
// message reader hands the parser these fields rewritten from what is read here, so that a header
// section the parser reads is always one the reader wrote, and what it reads there is what the
// message said. Values are the field's text after its colon, lines joined.
#include <optional>
#include <string>
#include <string_view>

namespace eml::shaping {

struct MediaType {
    std::string type;    // as written; may be empty ("/plain")
    std::string subtype; // as written
};

// The type and subtype at the start of a Content-Type value; none where the parser reads none (it
// then takes the part for text/plain, or for an attached message in a digest, and gives the part
// no parameters).
std::optional<MediaType> media_type(std::string_view value);

// A parameter of a Content-Type value, in any of the forms the parser reads: plain, RFC 2231
// extended ("charset*=us-ascii'en'iso-8859-1") or cut into sections ("boundary*0=a; boundary*1=b",
// joined in number order). The parameter written first wins, and the list ends where the parser's
// reader gives up (a parameter without "=" ends it). A value is never decoded as an encoded word.
// None when it is not there or the type is not read.
std::optional<std::string> parameter(std::string_view value, std::string_view wanted);

enum class Encoding { other, seven_bit, eight_bit, binary, base64, quoted_printable, uuencode };

// The encoding a Content-Transfer-Encoding value names: its first word, after blanks.
Encoding transfer_encoding(std::string_view value);
// The name the parser reads back as that encoding ("x-other" for none it knows).
std::string_view encoding_name(Encoding encoding);

// Whether a Content-Disposition value says "attachment": its text before any ";", without the
// white space around it.
bool is_attachment(std::string_view value);

} // namespace eml::shaping
