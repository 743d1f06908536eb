// GMime's own look-ups of character-set labels, answered by the module. Part of the module
// "lanternix-mime.so".
//
// GMime reads labels wherever it finds a header section: encoded words and RFC 2231 parameters in
// the parts of a digest, in types written with comments or blanks, in sections whose first line
// is no field to us. Its answers would copy each label onto the stack (g_alloca, in
// g_mime_charset_iconv_name) and keep every label asked about in a table that never shrinks. It
// asks through these three functions, which it calls through its procedure linkage table (it is
// not linked to bind its own symbols), and the module defines them: the module comes before GMime
// in the scope the loader searches for GMime's calls (it is GMime that the module needs), so the
// calls arrive here, wherever GMime makes them. Labels resolve through the bounded tables of
// charsets.cpp, and converters come from the parse that runs or the idle ones (converters.cpp).
//
// What GMime still copies onto the stack itself (a word's label, an RFC 2231 label) it copies
// once, while the parse runs on a stack larger than the message (module.cpp).
#include <gmime/gmime.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/mime/charsets.h"
#include "platform/mime/converters.h"

namespace {

using namespace platform::mime;

iconv_t refused() {
    errno = EINVAL;
    return NO_CONVERTER;
}

} // namespace

#define LX_ANSWERS_GMIME extern "C" __attribute__((visibility("default")))

LX_ANSWERS_GMIME const char *g_mime_charset_iconv_name(const char *charset) {
    return charset ? answer_library(charset).name : nullptr;
}

// GMime's canonical names differ from the converter's only where a system names ISO sets its own
// way; ours are the same.
LX_ANSWERS_GMIME const char *g_mime_charset_canon_name(const char *charset) {
    return charset ? answer_library(charset).name : nullptr;
}

LX_ANSWERS_GMIME iconv_t g_mime_iconv_open(const char *to, const char *from) {
    if (!to || !from)
        return refused();
    // (GMime reads to UTF-8, and names it so, for every word it decodes.)
    const LibraryAnswer target =
        std::strcmp(to, UTF8_NAME) == 0 ? LibraryAnswer{UTF8_NAME, nullptr} : answer_library(to);
    const LibraryAnswer source = answer_library(from);
    if (target.name == UNKNOWN_NAME || source.name == UNKNOWN_NAME)
        return refused();
    // No converter of a set whose decoder holds output reaches GMime, whichever way it converts:
    // GMime's loops give a decoder more room for as long as it asks, and one that never gives up
    // what it holds would have them grow without end. GMime reads such a word as 8-bit text
    // instead: of what it decodes, the reader takes only a body's character-set name, which is
    // the same in any set that holds ASCII.
    for (const LibraryAnswer &side : {target, source})
        if (side.set && side.set->holds_output)
            return refused();
    // Reading: the set's converter, from the parse or the idle ones. GMime reads UTF-8 itself, but
    // asks for US-ASCII and UTF-8 converters in its fall-backs.
    if (target.name == UTF8_NAME && source.name != UTF8_NAME && source.name != ASCII_NAME)
        return open_for_library(*source.set);
    return iconv_open(target.name, source.name);
}

LX_ANSWERS_GMIME int g_mime_iconv_close(iconv_t convert) {
    if (convert == NO_CONVERTER) {
        errno = EBADF;
        return -1;
    }
    close_for_library(convert);
    return 0;
}
