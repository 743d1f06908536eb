#pragma once
// Converters from the character sets of messages to UTF-8, kept open while they serve and between
// messages, keyed by the set a label resolves to. Part of the module "lanternix-mime.so".
//
// The C library unloads a conversion module a few closes after its last user went, so a converter
// opened and closed per word costs a module load for every word once the words cycle through a
// handful of sets: milliseconds each, an hour for a message of the size accepted.
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mime/charsets.h"
#include "support/cpu_budget.h"

namespace platform::mime {

// Bytes in a labelled set (a body's "charset" parameter, its token outside comments; none: not
// given) as valid UTF-8. A label that names no set leaves the bytes to be read as UTF-8, with
// U+FFFD for what is not. The bytes are converted a slice at a time, and no slice more once the
// text passes `limit` bytes or the budget is spent: a text cut so is longer than `limit`, or the
// budget says why it stopped.
std::string to_utf8(std::string_view bytes, const char *label, std::size_t limit, support::CpuBudget &budget);

// What GMime is told a label names (answered_name), and the set the label resolves to.
struct LibraryAnswer {
    const char *name;
    Set set;
};

// A label GMime asks about, answered. GMime asks two or three times for each word it decodes (its
// name, then a converter by that name), so the parse running on this thread remembers the answers
// for the rest of it. Any thread.
LibraryAnswer answer_library(const char *label);

// Converters that GMime opens and closes itself (library_charsets.cpp), to UTF-8 from a set: taken
// from the idle ones and given back to them as ours are, so that GMime's decoding of a header full
// of words pays no module loads either. NO_CONVERTER for `utf8`. Any thread.
iconv_t open_for_library(const CharacterSet &set);
// Closes a converter GMime holds: one opened by open_for_library goes back to the idle ones, or
// to the parse running on this thread.
void close_for_library(iconv_t convert);

// What GMime asks and gives back on this thread while a parse runs there, kept for the rest of the
// parse, bounded as Converters is for a section: the answers about labels, and the converters it
// closes, one per set. GMime opens and closes a converter for every word it decodes itself, and
// words cycling through more sets than the idle ones hold would otherwise close a set's converter
// (and unload its module) for nearly every word. When the parse ends the converters go back to
// the idle ones: they stay open until the next parse ends, which takes those it needs, and then
// only the few last given back stay. So a run of messages naming hundreds of sets loads each
// set's module once, and what stays open between messages is at most what one message named.
// One per parse, on the thread that runs it: parses on other threads keep their own.
class ParseConverters {
public:
    ParseConverters();
    ~ParseConverters();
    ParseConverters(const ParseConverters &) = delete;
    ParseConverters &operator=(const ParseConverters &) = delete;

    // The parse running on this thread; none outside a parse.
    static ParseConverters *here();

    LibraryAnswer answer(const char *label);
    // The set's converter, reset, if this parse keeps one, lent until it comes back; NO_CONVERTER
    // otherwise.
    iconv_t lend(const std::string &id);
    // A converter this parse lent, kept again; false for any other.
    bool take_back(iconv_t convert);
    // Keeps a converter of the set, reset, for this parse; false when it keeps one of the set
    // already or as many as it may.
    bool keep(const std::string &id, iconv_t convert);

private:
    struct LabelHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view label) const { return std::hash<std::string_view>{}(label); }
    };
    std::unordered_map<std::string, LibraryAnswer, LabelHash, std::equal_to<>> answers_;
    // The names GMime was answered with, which it asks about again by the same pointer: they live
    // as long as the process.
    std::unordered_map<const char *, LibraryAnswer> names_;
    // By set id; NO_CONVERTER while the set's converter is lent. An entry stays once made, so
    // that a word costs no allocation.
    std::unordered_map<std::string, iconv_t> kept_;
    using Entry = std::pair<const std::string, iconv_t>;
    // The converters kept, lent or not, and their set's entry in kept_ (which stays where it is).
    std::unordered_map<iconv_t, Entry *> own_;
    std::pair<iconv_t, Entry *> last_lent_{NO_CONVERTER, nullptr};
    ParseConverters *outer_;
};

// A converter held for as long as someone uses it.
using Converter = std::shared_ptr<void>;

// The converters of the encoded words of one header section, open until the section is read.
class Converters {
public:
    // The set a label names. Words name a few sets over and over, so the answers are remembered
    // for the section.
    Set set_of(const std::string &label);

    // A converter of the set in its first state; none for `utf8` (the text is read as UTF-8). One
    // per set serves the whole section; a set whose decoder learns a byte order gets a new one
    // each time.
    Converter converter_for(const Set &set);

private:
    std::unordered_map<std::string, Set> sets_;
    std::unordered_map<std::string, Converter> open_; // by set id
    std::array<std::pair<std::string, Set>, 8> recent_;
    std::size_t next_recent_ = 0;
};

} // namespace platform::mime
