#pragma once
// Character-set labels as messages write them ("ISO_8859-2", "latin-1", "x-unknown"), resolved to
// the sets the C library converts. Part of the module "lanternix-mime.so".
//
// No label is handed to GMime's look-up, which copies each name onto the stack (a label of
// megabytes ends the process) and keeps every name ever asked in a table that never shrinks: its
// naming rules are applied here instead, and GMime's own questions are answered here too
// (library_charsets.cpp). The C library is asked only for names of a bounded length, and what is
// remembered of the answers is bounded too.
#include <iconv.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::mime {

// No real label is longer than 40 characters; a longer one names no set.
inline constexpr std::size_t LABEL_LIMIT = 64;

inline const iconv_t NO_CONVERTER = reinterpret_cast<iconv_t>(-1);

struct CharacterSet {
    enum class Kind {
        utf8,      // UTF-8, US-ASCII, or a label that names no set: the bytes are read as UTF-8
        converted, // read through a converter that a reset returns to its first state
        marked,    // its decoder learns a byte order from a mark and keeps it through a reset
    };
    Kind kind = Kind::utf8;
    // The same for every spelling of one name ("ISO_8859-2", "iso-8859-2-x1", "iso8859_2"):
    // converters are kept and shared by it. Empty for `utf8`.
    std::string id;
    std::string name; // what the C library is asked to open
    // Its decoder may write more than one code point for one character, and keeps the rest
    // pending when the output fills after the first: two of the C library's then write it again
    // on every call without reading on. Such a converter is never lent to GMime, whose loops grow
    // their output for as long as the decoder asks for room.
    bool holds_output = false;
    // (`marked`) A converter of the set held open and never used, so that the C library keeps the
    // set's module loaded while a new decoder is opened for each text that carries a mark.
    std::shared_ptr<void> keeper;
};
using Set = std::shared_ptr<const CharacterSet>;

// The set a label names; `utf8` for a label longer than LABEL_LIMIT or outside the syntax of
// charset names. Any thread.
Set resolve(std::string_view label);

// A new converter from the set to UTF-8, in its first state; NO_CONVERTER for `utf8`.
iconv_t open_converter(const CharacterSet &set);

// Bytes through a converter whose state goes on from what it was given before, appended to `out`
// as UTF-8 (or what the set makes of them: callers repair the text). What the set cannot convert
// becomes U+FFFD, so that a loss shows instead of text silently vanishing. An incomplete character
// at the end is left for more bytes to finish (its length is the answer) unless the text is
// `complete`, when it becomes U+FFFD too and the converter returns to its first state. It ends
// whatever the decoder does: one that stops reading is reset past where it stopped, and one that
// writes more than any set makes of its bytes is stopped there, each loss marked with U+FFFD.
std::size_t convert_into(iconv_t convert, std::string_view bytes, std::string &out, bool complete);

// The name GMime is answered with when it asks about a label (library_charsets.cpp): "UTF-8" and
// "us-ascii" for theirs, the name of the set for a label that names one, UNKNOWN_NAME for any
// other. Each name answered stays valid for the life of the process, as GMime's own answers do,
// and there are at most as many as the C library has sets. Any thread.
const char *answered_name(std::string_view label);
inline constexpr const char *UTF8_NAME = "UTF-8";
inline constexpr const char *ASCII_NAME = "us-ascii";
// (A registered label for text in an unknown 8-bit set, which the C library does not convert.)
inline constexpr const char *UNKNOWN_NAME = "unknown-8bit";

} // namespace platform::mime
