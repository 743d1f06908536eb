#include "platform/mime/charsets.h"

#include <gconv.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform::mime {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Bytes go to the decoder a window at a time, with room for sixteen times what a window holds:
// more than any of the C library's decoders makes of so many bytes (TSCII makes up to four code
// points, twelve bytes, of one). So the output never fills in the middle of a character, where the
// C library keeps the rest of it pending (its JISX0213 decoders then never give it up), and nor
// do the buffers between the steps of a conversion.
constexpr std::size_t WINDOW = 512;
constexpr std::size_t ROOM = 16 * WINDOW;
// What one conversion may write for each byte it is given, beyond what a decoder held from the
// bytes before: more than any decoder makes of them.
constexpr std::size_t GROWTH = 16;
constexpr std::size_t HELD = 64;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Letters, digits and the marks that registered names and the C library's use ("ISO_8859-1:1987",
// "ANSI_X3.4-1968", "ISO-10646/UCS2"). Blanks, controls, quotes, "=", "?" and the like name no set.
bool in_label(char c) {
    return is_alnum(c) || std::string_view("!#$%&'+-^_`{}~.:/").find(c) != std::string_view::npos;
}

// The label in lower case without surrounding blanks; none when it is too long or not a name.
std::optional<std::string> label_of(std::string_view label) {
    const auto first = label.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::nullopt;
    label = label.substr(first, label.find_last_not_of(" \t\r\n") - first + 1);
    if (label.size() > LABEL_LIMIT)
        return std::nullopt;
    std::string out(label.size(), '\0');
    for (std::size_t i = 0; i < label.size(); ++i) {
        out[i] = ascii_lower(label[i]);
        if (!in_label(out[i]))
            return std::nullopt;
    }
    return out;
}

// What names one set: the letters and digits of a name up to its first "/" (the C library reads
// what follows as options). Names that differ only in case and separators name the same set.
std::string id_of(std::string_view name) {
    std::string id;
    for (char c : name.substr(0, name.find('/')))
        if (is_alnum(ascii_lower(c)))
            id.push_back(ascii_lower(c));
    return id;
}

struct Known {
    std::string_view label;
    std::string_view name;
};

// The names GMime gives some labels before it asks the C library, kept so that messages read as
// they always have.
constexpr std::array<Known, 35> KNOWN{{
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"iso-10646-1", "UCS-2BE"},
    {"iso_10646-1", "UCS-2BE"},
    {"iso10646-1", "UCS-2BE"},
    {"iso-10646", "UCS-2BE"},
    {"iso_10646", "UCS-2BE"},
    {"iso10646", "UCS-2BE"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"5601", "EUC-KR"},
    {"ksc-5601", "EUC-KR"},
    {"ksc-5601-1987", "EUC-KR"},
    {"ksc-5601_1987", "EUC-KR"},
    {"ks_c_5861-1992", "EUC-KR"},
    {"euckr-0", "EUC-KR"},
    {"big5-0", "BIG5"},
    {"big5.eten-0", "BIG5"},
    {"big5hkscs-0", "BIG5HKSCS"},
    {"gb2312", "GBK"},
    {"gb-2312", "GBK"},
    {"gb2312-0", "GBK"},
    {"gb2312-80", "GBK"},
    {"gb2312.1980-0", "GBK"},
    {"euc-cn", "GBK"},
    {"gbk-0", "GBK"},
    {"gb18030-0", "gb18030"},
    {"eucjp-0", "eucJP"},
    {"ujis-0", "ujis"},
    {"shift_jis", "shift-jis"},
    {"sjis", "shift-jis"},
    {"shift_jis-2004", "shift-jis"},
    {"shift_jisx0213", "shift-jis"},
    {"jisx0208.1983-0", "shift-jis"},
    {"jisx0212.1990-0", "shift-jis"},
    {"pck", "shift-jis"},
}};

// GMime's name for a label in lower case: "iso" names with their numbers written out again (so
// that "iso8859_2" and "iso-8859-2-x1" both become "iso-8859-2"), "windows-" and "microsoft-" names
// as code pages, and the few names of its own table.
std::string library_name(const std::string &label) {
    for (const auto &[known, name] : KNOWN)
        if (label == known)
            return std::string(name);
    if (label.starts_with("iso")) {
        const char *at = label.c_str() + 3;
        if (*at == '-' || *at == '_')
            ++at;
        char *end = nullptr;
        const unsigned long iso = std::strtoul(at, &end, 10);
        if (end == at)
            return label;
        if (iso == 10646)
            return "iso-10646";
        at = end;
        if (*at == '-' || *at == '_')
            ++at;
        const unsigned long page = std::strtoul(at, &end, 10);
        // (The library prints both numbers as 32-bit ones.)
        std::string name = "iso-" + std::to_string(static_cast<unsigned>(iso)) + "-";
        return end > at ? name + std::to_string(static_cast<unsigned>(page)) : name + at;
    }
    for (std::string_view prefix : {"windows-", "microsoft-"})
        if (label.starts_with(prefix)) {
            std::string_view page = std::string_view(label).substr(prefix.size());
            if (page.starts_with("cp"))
                page.remove_prefix(2);
            return "cp" + std::string(page);
        }
    return label;
}

std::string locale_label() {
    const char *locale = g_mime_locale_charset();
    return label_of(locale ? locale : "").value_or("utf-8");
}

// The names tried for a label, in order: as GMime names it, then with underscores as hyphens, then
// without separators (labels are written with separators in every form, and the C library knows
// only some of them). Each ends at its first "/", where the C library would read options.
std::vector<std::string> names_of(const std::string &label) {
    std::vector<std::string> names;
    auto add = [&](const std::string &spelling) {
        // GMime reads "x-unknown" as the set of the locale.
        std::string name = library_name(spelling == "x-unknown" ? locale_label() : spelling);
        name.resize(std::min(name.find('/'), name.size()));
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    add(label);
    if (label.find_first_of("-_") != std::string::npos) {
        std::string spelling = label;
        std::replace(spelling.begin(), spelling.end(), '_', '-');
        add(spelling);
        std::erase(spelling, '-');
        add(spelling);
    }
    return names;
}

// The conversion's steps as the C library describes them (<gconv.h>); none when it describes them in a
// way this does not know.
const __gconv_info *described(iconv_t convert) {
    const auto *conversion = static_cast<const __gconv_info *>(static_cast<void *>(convert));
    constexpr std::size_t STEPS_LIMIT = 8;
    if (conversion->__nsteps == 0 || conversion->__nsteps > STEPS_LIMIT || !conversion->__steps)
        return nullptr;
    return conversion;
}

// The bytes of the smallest character the set's decoder reads: two for UTF-16 and UCS-2, four for
// UTF-32 and UCS-4, one for any set whose characters may start at any byte.
std::size_t unit_of(iconv_t convert) {
    const auto *conversion = described(convert);
    const int unit = conversion ? conversion->__steps[0].__min_needed_from : 1;
    return unit >= 1 && unit <= 4 ? static_cast<std::size_t>(unit) : 1;
}

// What a decoder makes of a few bytes, for comparing two decoders.
std::string probe_read(iconv_t convert, std::string_view bytes) {
    std::string out;
    if (convert_into(convert, bytes, out, false) > 0)
        out += REPLACEMENT; // an incomplete character at the end
    return out;
}

// Whether the set's decoder may write more than one code point for one character: asked of the
// conversion's steps as the C library describes them (<gconv.h>), where the step that decodes the
// set into the library's own UCS-4 says how much it writes at most for one character. No list of
// names can miss a set so, or an alias of one. A conversion described in a way this does not know
// is taken to hold output, which costs the reader nothing (library_charsets.cpp).
bool holds_output(iconv_t convert) {
    const auto *conversion = described(convert);
    if (!conversion)
        return true;
    for (std::size_t i = 0; i < conversion->__nsteps; ++i) {
        const __gconv_step &step = conversion->__steps[i];
        if (step.__to_name && std::strcmp(step.__to_name, "INTERNAL") == 0)
            return step.__min_needed_to != 4 || step.__max_needed_to > step.__min_needed_to;
    }
    return false; // a set the library holds as UCS-4 already: one code point each
}

void close_converter(void *convert) {
    iconv_close(static_cast<iconv_t>(convert));
}

// Whether the set's decoder, once it has read a byte order mark, reads the same text differently
// after a reset than a new decoder does (the C library's UTF-16, UTF-32 and UNICODE, under any of
// their names). Asked of the set itself, so that no list of names can miss an alias. When it does,
// the decoder that learnt the order is answered as the set's keeper.
bool learns_order(const std::string &name, std::shared_ptr<void> &keeper) {
    static constexpr std::string_view TEXT("\0\0\0A\0\0\0B", 8);
    static constexpr std::array<std::string_view, 4> MARKS{
        std::string_view("\xFF\xFE", 2), std::string_view("\xFE\xFF", 2), std::string_view("\xFF\xFE\0\0", 4),
        std::string_view("\0\0\xFE\xFF", 4)};
    iconv_t fresh = iconv_open("UTF-8", name.c_str());
    if (fresh == NO_CONVERTER)
        return false;
    const std::string unmarked = probe_read(fresh, TEXT);
    iconv_close(fresh);
    for (std::string_view mark : MARKS) {
        iconv_t convert = iconv_open("UTF-8", name.c_str());
        if (convert == NO_CONVERTER)
            continue;
        probe_read(convert, mark);
        iconv(convert, nullptr, nullptr, nullptr, nullptr);
        if (probe_read(convert, TEXT) != unmarked) {
            keeper = std::shared_ptr<void>(convert, close_converter);
            return true;
        }
        iconv_close(convert);
    }
    return false;
}

// A map that forgets: once LIMIT keys have come since the last time, those before them go, so that
// it holds at most twice LIMIT however many keys arrive, while the keys asked again stay.
template <class Value, std::size_t LIMIT> class Forgetful {
public:
    std::optional<Value> find(const std::string &key) {
        if (auto found = now_.find(key); found != now_.end())
            return found->second;
        auto found = before_.find(key);
        if (found == before_.end())
            return std::nullopt;
        Value value = found->second;
        put(key, value);
        return value;
    }

    void put(const std::string &key, Value value) {
        if (now_.size() >= LIMIT) {
            before_ = std::move(now_);
            now_.clear();
        }
        now_.insert_or_assign(key, std::move(value));
    }

private:
    std::unordered_map<std::string, Value> now_, before_;
};

// Sets whose names GMime has been answered with (answered_name).
constexpr std::size_t ANSWERED_LIMIT = 4096;

const Set &utf8_set() {
    static const Set *set = new Set(std::make_shared<CharacterSet>());
    return *set;
}

// The C library's answers, remembered: whether it knows a name, and what the set of an id is.
// Asking it again costs only time, so both tables forget.
class Resolver {
public:
    static Resolver &shared() {
        static auto *resolver = new Resolver; // never destroyed: sets may be let go at exit
        return *resolver;
    }

    Set resolve(const std::string &label) {
        std::lock_guard lock(mutex_);
        for (const std::string &name : names_of(label))
            if (Set set = known(name))
                return set;
        return utf8_set();
    }

private:
    // The set the C library opens under a name; none when it knows no such set.
    Set known(const std::string &name) {
        if (auto found = names_.find(name))
            return *found;
        Set set;
        if (iconv_t convert = iconv_open("UTF-8", name.c_str()); convert != NO_CONVERTER) {
            // (Held open while the set is described, so that its module stays loaded meanwhile.)
            const std::shared_ptr<void> held(convert, close_converter);
            const std::string id = id_of(name);
            if (auto found = sets_.find(id)) {
                set = *found;
            } else {
                auto described = std::make_shared<CharacterSet>();
                described->id = id;
                described->name = name;
                described->holds_output = holds_output(convert);
                described->kind = learns_order(name, described->keeper) ? CharacterSet::Kind::marked
                                                                        : CharacterSet::Kind::converted;
                set = std::move(described);
                sets_.put(id, set);
            }
        }
        names_.put(name, set);
        return set;
    }

    std::mutex mutex_;
    Forgetful<Set, 2048> names_;
    Forgetful<Set, 2048> sets_;
};

} // namespace

Set resolve(std::string_view label) {
    const auto normal = label_of(label);
    if (!normal)
        return utf8_set();
    const std::string id = id_of(*normal);
    if (id == "utf8" || id == "usascii" || id == "ascii")
        return utf8_set(); // mislabelled UTF-8 is the common case, so US-ASCII is read as UTF-8 too
    return Resolver::shared().resolve(*normal);
}

const char *answered_name(std::string_view label) {
    // Names GMime was given come back to it (it opens converters by them): they answer at once.
    for (const char *answered : {UTF8_NAME, ASCII_NAME, UNKNOWN_NAME})
        if (label.data() == answered)
            return answered;
    const auto normal = label_of(label);
    if (!normal)
        return UNKNOWN_NAME;
    const std::string id = id_of(*normal);
    if (id == "utf8")
        return UTF8_NAME;
    if (id == "usascii" || id == "ascii")
        return ASCII_NAME;
    const Set set = Resolver::shared().resolve(*normal);
    if (set->kind == CharacterSet::Kind::utf8)
        return UNKNOWN_NAME;
    // One name per set, kept for good: GMime may hold the pointer as long as it likes. The C
    // library knows about a thousand sets; past the bound, which no real set list reaches, the
    // set reads as unknown.
    static std::mutex mutex;
    static auto *names = new std::unordered_map<std::string, std::string>;
    std::lock_guard lock(mutex);
    auto found = names->find(set->id);
    if (found == names->end()) {
        if (names->size() >= ANSWERED_LIMIT)
            return UNKNOWN_NAME;
        found = names->emplace(set->id, set->name).first;
    }
    return found->second.c_str();
}

std::size_t convert_into(iconv_t convert, std::string_view bytes, std::string &out, bool complete) {
    char buffer[ROOM];
    auto *in = const_cast<char *>(bytes.data());
    const char *const end = bytes.data() + bytes.size();
    std::size_t written = 0;
    std::size_t window = WINDOW;
    const char *stalled = nullptr; // where the decoder last stopped reading
    while (in < end) {
        const char *const from = in;
        std::size_t in_left = std::min<std::size_t>(window, static_cast<std::size_t>(end - in));
        const bool last = from + in_left == end;
        char *at = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t done = iconv(convert, &in, &in_left, &at, &room);
        const int error = errno;
        window = WINDOW;
        const auto made = static_cast<std::size_t>(at - buffer);
        if (done == static_cast<std::size_t>(-1) && error == E2BIG && in == from) {
            // It asks for more room than any character takes and reads nothing: it has stopped. A
            // reset drops what it held; where it stops again after one, the byte is passed over.
            iconv(convert, nullptr, nullptr, nullptr, nullptr);
            if (stalled == from)
                ++in;
            else
                out.append(REPLACEMENT);
            stalled = from;
            continue;
        }
        if (written + made > GROWTH * bytes.size() + HELD) {
            // Far more than its bytes make in any set: the rest is given up.
            out.append(REPLACEMENT);
            iconv(convert, nullptr, nullptr, nullptr, nullptr);
            return 0;
        }
        out.append(buffer, made);
        written += made;
        if (done != static_cast<std::size_t>(-1) || error == E2BIG)
            continue;
        if (error == EINVAL && !last) {
            // A character cut by the window: the next one starts with it (and holds the rest).
            if (in == from)
                window = static_cast<std::size_t>(end - in);
            continue;
        }
        if (error == EINVAL && !complete)
            return static_cast<std::size_t>(end - in);
        out.append(REPLACEMENT);
        if (error != EILSEQ)
            break; // an incomplete character at the end, or a failure that is neither
        // Past the character it cannot read: in a set of two- or four-byte units, past the whole
        // unit, as one byte would put every unit after it out of step.
        in += std::min(unit_of(convert), static_cast<std::size_t>(end - in));
    }
    if (complete) {
        char *at = buffer;
        std::size_t room = sizeof buffer;
        iconv(convert, nullptr, nullptr, &at, &room);
        out.append(buffer, static_cast<std::size_t>(at - buffer));
    }
    return 0;
}

iconv_t open_converter(const CharacterSet &set) {
    if (set.kind == CharacterSet::Kind::utf8)
        return NO_CONVERTER;
    return iconv_open("UTF-8", set.name.c_str());
}

} // namespace platform::mime
