// GMime behind platform::mime, built as the module "lanternix-mime.so": the parser on a memory
// stream, on a stack of its own, header sections read here, character sets converted with the C
// library's iconv (charsets.cpp, converters.cpp), and GMime's own look-ups of labels answered from
// the same tables (library_charsets.cpp). It uses nothing of the core but header-only types and the
// UTF-8 repair of support/utf8.cpp, compiled in.
#include <gmime/gmime.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/mime.h"
#include "platform/mime/converters.h"
#include "support/utf8.h"

namespace platform::mime {

namespace {

GMimeParserOptions *body_options = nullptr;

void start_gmime() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        // The bodies never need a decoded header, and the library's lenient reading of encoded
        // words, which it applies to the Subject, the Date and more as it builds the message,
        // searches the rest of a header at every "=?": minutes for a megabyte of them. The strict
        // reading looks at whole words only.
        body_options = g_mime_parser_options_new();
        g_mime_parser_options_set_rfc2047_compliance_mode(body_options, GMIME_RFC_COMPLIANCE_STRICT);
    });
}

struct Unref {
    void operator()(void *object) const {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using Owned = std::unique_ptr<T, Unref>;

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

// Inline, unlike the library's: it runs for every character of every label.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool carried_as_is(GMimeContentEncoding encoding) {
    return encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
           encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY;
}

// The content as stored in the message, still in its transfer encoding.
std::string encoded_content(GMimeDataWrapper *content) {
    GMimeStream *source = g_mime_data_wrapper_get_stream(content);
    if (!source)
        return {};
    Owned<GMimeStream> copy(g_mime_stream_mem_new());
    g_mime_stream_reset(source);
    g_mime_stream_write_to_stream(source, copy.get());
    g_mime_stream_reset(source);
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(copy.get()));
    return array ? std::string(reinterpret_cast<const char *>(array->data), array->len) : std::string();
}

bool is_base64_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Base64 content whose writer left out the closing "=": the library's decoder keeps the last two
// or three digits back waiting for a fourth, and drops them at the end. Padded here, so that they
// make their one or two bytes.
std::optional<std::string> padded_base64(std::string_view encoded) {
    std::size_t digits = 0;
    for (char c : encoded) {
        if (c == '=')
            return std::nullopt; // padded already, or broken in a way the decoder has its own answer to
        digits += is_base64_digit(c);
    }
    if (digits % 4 < 2)
        return std::nullopt;
    std::string padded(encoded);
    padded.append(4 - digits % 4, '=');
    return padded;
}

// A text part's body decoded and converted, at its full length up to a little past `limit`: the
// library's own text accessor answers a C string, which ends at the first NUL of the body. Under
// `LineEnds::cr` the message's lone CRs were handed to the parser as LFs, and a body carried as is
// gets them back.
std::string text_of(GMimeObject *part, LineEnds ends, std::size_t limit, CpuBudget &budget) {
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    if (!content)
        return {};
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    Owned<GMimeDataWrapper> repaired;
    if (encoding == GMIME_CONTENT_ENCODING_BASE64)
        if (auto padded = padded_base64(encoded_content(content))) {
            Owned<GMimeStream> stream(g_mime_stream_mem_new());
            g_mime_stream_write(stream.get(), padded->data(), padded->size());
            g_mime_stream_reset(stream.get());
            repaired.reset(g_mime_data_wrapper_new_with_stream(stream.get(), encoding));
            content = repaired.get();
        }
    Owned<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    if (!array)
        return {};
    // Read where the decoder wrote it (the stream's own array), not copied.
    auto *bytes = reinterpret_cast<char *>(array->data);
    if (ends == LineEnds::cr && carried_as_is(encoding))
        std::replace(bytes, bytes + array->len, '\n', '\r');
    budget.spend(array->len);
    return to_utf8({bytes, array->len}, g_mime_object_get_content_type_parameter(part, "charset"), limit,
                   budget);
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

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The next place at or after a position where a needle (or, with `any`, one of its characters)
// occurs, for positions that only grow: an answer still ahead of the position is the answer again,
// so the text is searched once over in all.
class Ahead {
public:
    Ahead(std::string_view text, std::string_view needle, bool any = false)
        : text_(text), needle_(needle), any_(any) {}
    std::size_t from(std::size_t at) {
        if (!searched_ || at < asked_ || (found_ != std::string_view::npos && at > found_)) {
            found_ = any_ ? text_.find_first_of(needle_, at) : text_.find(needle_, at);
            asked_ = at;
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view text_;
    std::string_view needle_;
    bool any_;
    bool searched_ = false;
    std::size_t asked_ = 0;
    std::size_t found_ = std::string_view::npos;
};

struct EncodedWord {
    std::size_t end = 0; // just past the closing "?="
    std::string charset; // lower case, without a language
    char encoding = 'Q'; // 'B' or 'Q'
    std::string bytes;   // decoded, not yet converted
};

// Finds the encoded words of one value. The search for each one's end goes on past the 75
// characters a writer may use, since mailers write longer ones and blanks inside them, yet every
// search starts where the last one stopped, so that a value full of "=?" costs one pass. A "?"
// before the end makes it no word: the "?=" found ends a later one, or none (other readers keep
// such text as written).
class EncodedWords {
public:
    explicit EncodedWords(std::string_view text)
        : text_(text), question_(text, "?"), close_(text, "?="), mark_(text, "?") {}

    // An RFC 2047 encoded word starting at `at`, if one is there. Calls come with growing `at`.
    std::optional<EncodedWord> at(std::size_t at) {
        if (text_.compare(at, 2, "=?") != 0)
            return std::nullopt;
        const auto charset_end = question_.from(at + 2);
        if (charset_end == std::string_view::npos || charset_end + 2 >= text_.size() ||
            text_[charset_end + 2] != '?')
            return std::nullopt;
        const char encoding = static_cast<char>(g_ascii_toupper(text_[charset_end + 1]));
        const auto data_start = charset_end + 3;
        const auto data_end = close_.from(data_start);
        if (data_end == std::string_view::npos)
            return std::nullopt;
        if (mark_.from(data_start) < data_end)
            return std::nullopt;
        std::string charset(text_.substr(at + 2, charset_end - at - 2));
        if (auto language = charset.find('*'); language != std::string::npos)
            charset.resize(language); // RFC 2231 language suffix
        const auto data = text_.substr(data_start, data_end - data_start);
        std::optional<std::string> bytes;
        if (encoding == 'B')
            bytes = from_base64(data);
        else if (encoding == 'Q')
            bytes = from_q(data);
        if (!bytes)
            return std::nullopt;
        for (char &c : charset)
            c = ascii_lower(c);
        return EncodedWord{data_end + 2, std::move(charset), encoding, std::move(*bytes)};
    }

private:
    std::string_view text_;
    Ahead question_, close_, mark_;
};
// Raw 8-bit text in a header, word by word as the library reads it: a word that is UTF-8 stays, any
// other is read as Latin-1. Words end at blanks and before a "=?".
void append_plain(std::string &out, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at + 1;
        const bool blanks = is_blank(text[at]);
        while (end < text.size() && is_blank(text[end]) == blanks &&
               (blanks || text.compare(end, 2, "=?") != 0))
            ++end;
        const auto word = text.substr(at, end - at);
        if (support::is_utf8(word)) {
            out += word;
        } else {
            out.reserve(out.size() + 2 * word.size());
            for (unsigned char c : word) {
                if (c < 0x80) {
                    out.push_back(static_cast<char>(c));
                } else {
                    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                }
            }
        }
        at = end;
    }
}

bool starts_with_byte_order_mark(std::string_view bytes) {
    return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
           bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4));
}

// Neighbouring encoded words whose labels name one set, whatever their spelling and encoding,
// read as one text: writers cut their text into words by bytes and may leave a character's bytes
// in two. UTF-8 and labels that name no set are read as UTF-8 together, as other readers do.
class WordRun {
public:
    WordRun(std::string &out, Converters &converters) : out_(out), converters_(converters) {}
    ~WordRun() { finish(); }

    // Adds a word; `adjacent` when only blanks part it from the word before.
    void add(const EncodedWord &word, bool adjacent) {
        Set set = converters_.set_of(word.charset);
        if (!adjacent || !set_ || set->id != set_->id) {
            start(std::move(set));
        } else if (held_.empty() && convert_) {
            // The last word ended between two characters. A word with a mark of its own starts
            // the text again, in a decoder that has learnt no order; any other word of a set with
            // shift states (ISO-2022-JP, UTF-7) starts in the first state, as each word is written
            // to, rather than in the shift the last one left, which would read it as other text.
            // What the decoder still holds of the last word is written out first: those of
            // CP1258, CP1255 and TCVN hold a word's last letter until they see whether a mark
            // follows it.
            if (set_->kind == CharacterSet::Kind::marked && starts_with_byte_order_mark(word.bytes))
                start(set_);
            else if (set_->kind == CharacterSet::Kind::converted)
                convert_into(convert_.get(), {}, out_, true);
        }
        if (!convert_) {
            held_ += word.bytes; // UTF-8 is read when the run ends
            return;
        }
        if (held_.empty()) {
            const std::size_t left = convert_into(convert_.get(), word.bytes, out_, false);
            held_.assign(word.bytes, word.bytes.size() - left);
            return;
        }
        held_ += word.bytes;
        const std::size_t left = convert_into(convert_.get(), held_, out_, false);
        held_.erase(0, held_.size() - left);
    }

    void finish() {
        if (!set_)
            return;
        if (convert_)
            convert_into(convert_.get(), held_, out_, true);
        else
            out_ += support::lossy_utf8(held_);
        held_.clear();
        convert_.reset();
        set_.reset();
    }

private:
    // A run starts with a converter in its first state: new, or reset as the last run ended.
    void start(Set set) {
        finish();
        convert_ = converters_.converter_for(set);
        set_ = std::move(set);
    }

    std::string &out_;
    Converters &converters_;
    Set set_;           // none: no run is open
    Converter convert_; // none: read as UTF-8
    std::string held_;  // UTF-8 not yet read, or the start of a character the next word ends
};

// A header value as unstructured text: folded lines joined, encoded words decoded at their full
// length (a NUL inside one no longer ends the value) and blanks between two encoded words dropped.
// A "=?" that starts no word leaves the text up to the next blank as written, as other readers
// leave it. Words are converted one by one; the reading stops where the budget is spent (what it
// answers then is cut short, and the caller refuses it).
std::string unstructured(std::string_view raw, Converters &converters, CpuBudget &budget) {
    const std::string text = unfolded(raw);
    EncodedWords words(text);
    Ahead blanks(text, " \t", true);
    std::string out;
    out.reserve(text.size());
    WordRun run(out, converters);
    std::size_t at = 0;
    std::size_t plain = 0;   // where the text not yet written starts
    std::size_t counted = 0; // the text up to here is counted against the budget
    bool after_word = false;
    // No word can start at or after the last "?=".
    const auto last_close = text.rfind("?=");
    for (std::size_t opening; last_close != std::string::npos &&
                              (opening = text.find("=?", at)) != std::string::npos && opening < last_close;) {
        // (A word costs a converter's work beside its bytes.)
        if (budget.spend(opening - counted + 64))
            break;
        counted = opening;
        auto word = words.at(opening);
        if (!word) {
            at = std::min(blanks.from(opening), text.size());
            continue;
        }
        const auto between = std::string_view(text).substr(plain, opening - plain);
        const bool adjacent = after_word && std::all_of(between.begin(), between.end(), is_blank);
        plain = at = word->end;
        if (!adjacent) {
            run.finish();
            append_plain(out, between);
        }
        run.add(*word, adjacent);
        after_word = true;
    }
    run.finish();
    append_plain(out, std::string_view(text).substr(plain));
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

// What one parse may still build. GMime makes an object for every header field it reads (and
// decodes the field's value piece by piece as it keeps it) and for every part it makes, at hundreds
// of bytes to a few kilobytes each; the count stops it where they would pass the limit, whatever
// spelling led it there. Fields are counted as GMime reports each one; parts as GMime makes them
// (g_mime_object_new_type below), not by a reading of the boundaries that open them, so that a
// boundary however spelled or converted opens no part that goes uncounted.
struct Budget {
    std::size_t limit = 0;
    CpuBudget *cpu = nullptr;
    std::size_t fields = 0;
    std::size_t parts = 0;

    bool past() const { return fields + parts > limit; }
    // Whether the parse is to stop: past the limit, or out of time.
    bool stopped() const { return past() || cpu->spent(); }
    void add(std::size_t &count, std::size_t events) {
        const std::size_t spent = std::min(fields + parts, limit + 1);
        count += std::min(events, limit + 1 - spent);
    }
};

// The parse running on this thread, whose parts GMime's object factory counts.
thread_local Budget *counting = nullptr;

struct Counting {
    explicit Counting(Budget &budget) : outer(std::exchange(counting, &budget)) {}
    ~Counting() { counting = outer; }
    Counting(const Counting &) = delete;
    Counting &operator=(const Counting &) = delete;
    Budget *outer;
};

using NewType = GMimeObject *(*)(GMimeParserOptions *, const char *, const char *);

// GMime's own definition of its factory of parts.
NewType gmime_new_type() {
    static const NewType real = [] {
        void *library = dlopen("libgmime-3.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
        void *symbol = library ? dlsym(library, "g_mime_object_new_type") : nullptr;
        if (library)
            dlclose(library);
        if (!symbol)
            symbol = dlsym(RTLD_NEXT, "g_mime_object_new_type");
        return reinterpret_cast<NewType>(symbol);
    }();
    return real;
}

// GMime's own report of each field it read, before it keeps the field on the part. Past the limit
// the field's value is emptied in place (it is GMime's own copy, handed over writable), so that the
// field that ends the parse costs no more than an empty one.
void on_field(GMimeParser *, const char *, const char *value, gint64, gpointer data) {
    auto *budget = static_cast<Budget *>(data);
    if (!budget->past())
        budget->add(budget->fields, field_weight(value));
    if (budget->past())
        const_cast<char *>(value)[0] = '\0';
}

// The message as GMime reads it: a memory stream that gives GMime no more once the budget is
// spent, so that the parse ends there (GMime reads a few kilobytes at a time, and what it builds
// of them is counted as it builds it). Each read looks at the clock: what GMime does with the few
// kilobytes it is given (compare each line with every boundary it is inside, to the line's end)
// is not bounded by their size, and is bounded so by the time between two reads. The views of it
// that the parts keep are plain memory streams.
struct CountedStream {
    GMimeStreamMem parent;
    Budget *budget;
};
struct CountedStreamClass {
    GMimeStreamMemClass parent;
};

ssize_t (*memory_read)(GMimeStream *, char *, size_t) = nullptr;

ssize_t counted_read(GMimeStream *stream, char *buffer, size_t length) {
    Budget *budget = reinterpret_cast<CountedStream *>(stream)->budget;
    if (budget->stopped() || budget->cpu->check())
        return 0;
    return memory_read(stream, buffer, length);
}

GType counted_stream_type() {
    static const GType type = g_type_register_static_simple(
        GMIME_TYPE_STREAM_MEM, "LanternixCountedStream", sizeof(CountedStreamClass),
        [](gpointer klass, gpointer) {
            auto *stream_class = GMIME_STREAM_CLASS(klass);
            memory_read = stream_class->read;
            stream_class->read = counted_read;
        },
        sizeof(CountedStream), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

// The caller's bytes, lent to GMime without a copy: it only reads them. The array is taken back
// (without freeing the bytes) once the stream and every view of it are gone, and then let go.
struct LentBytes {
    GByteArray *array;
    explicit LentBytes(std::string_view bytes)
        : array(g_byte_array_new_take(reinterpret_cast<guint8 *>(const_cast<char *>(bytes.data())),
                                      bytes.size())) {}
    ~LentBytes() {
        g_byte_array_steal(array, nullptr);
        g_byte_array_unref(array);
    }
    LentBytes(const LentBytes &) = delete;
    LentBytes &operator=(const LentBytes &) = delete;
};

Owned<GMimeStream> counted_stream(LentBytes &bytes, Budget &budget) {
    auto *stream = static_cast<CountedStream *>(g_object_new(counted_stream_type(), nullptr));
    stream->budget = &budget;
    g_mime_stream_mem_set_byte_array(&stream->parent, bytes.array);
    return Owned<GMimeStream>(GMIME_STREAM(stream));
}

Parsed parsed_bodies(std::string_view bytes, LineEnds ends, std::size_t limit, std::size_t body_limit,
                     CpuBudget &cpu) {
    start_gmime();
    // Declared first, so that the converters GMime closes as the message is let go stay with it.
    ParseConverters converters;
    Budget budget{limit, &cpu};
    LentBytes lent(bytes);
    Owned<GMimeStream> stream(counted_stream(lent, budget));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_header_regex(parser.get(), "", on_field, &budget);
    Owned<GMimeMessage> message;
    {
        const Counting count(budget);
        message.reset(g_mime_parser_construct_message(parser.get(), body_options));
    }
    Parsed parsed;
    // A parse stopped for its time may have ended anywhere: what GMime made of the part it read is
    // no message, however whole it looks.
    if (cpu.check()) {
        parsed.outcome = Parsed::Outcome::past_time;
        return parsed;
    }
    if (budget.past()) {
        parsed.outcome = Parsed::Outcome::past_limit;
        parsed.by_parts = budget.parts > budget.fields;
        return parsed;
    }
    if (!message)
        return parsed;
    parsed.outcome = Parsed::Outcome::bodies;
    Bodies &found = parsed.bodies;
    for (GMimeObject *part : body_parts(message.get())) {
        if (cpu.spend(1))
            break;
        if (!GMIME_IS_TEXT_PART(part) || is_attachment(part))
            continue;
        if (!found.html && has_type(part, "text", "html"))
            found.html = text_of(part, ends, body_limit, cpu);
        else if (!found.text && has_type(part, "text", "plain"))
            found.text = text_of(part, ends, body_limit, cpu);
        if (found.html && found.text)
            break;
    }
    if (cpu.check())
        parsed = Parsed{.outcome = Parsed::Outcome::past_time};
    return parsed;
}

// GMime copies the label of each encoded word and RFC 2231 parameter it reads onto the stack, in
// every section it takes for a header section, however the core narrowed the message: a label is
// at most as long as the message, so the parse runs with twice the message's size (room for a
// second copy) of stack below it, above what any parse needs besides. On the caller's stack when
// it has that room (most messages, on any thread), otherwise on a thread of its own whose stack is
// mapped for the one parse and unmapped after it, so that what a label touched is given back at
// once; it costs address space, not memory, until a label fills it.
constexpr std::size_t PARSE_STACK_BASE = 16 * 1024 * 1024;
// What a parse needs besides the labels on a stack it shares with its caller: GMime's frames for a
// multipart nested as deep as it nests them take well under a megabyte.
constexpr std::size_t PARSE_STACK_MARGIN = 4 * 1024 * 1024;

// How much of this thread's stack lies below the caller; none when the thread cannot say.
std::size_t stack_below_here() {
    // The lowest address of this thread's stack, asked once per thread (for the main thread the
    // C library reads it from the process's maps).
    thread_local const std::uintptr_t bottom = [] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0)
            return std::uintptr_t{0};
        void *low = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
        pthread_attr_destroy(&attributes);
        return known ? reinterpret_cast<std::uintptr_t>(low) : std::uintptr_t{0};
    }();
    // (The frame, not a local: a sanitizer may keep locals elsewhere.)
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return bottom != 0 && here > bottom ? here - bottom : 0;
}

// A piece of work handed to a thread with a stack of its own, and what it threw.
struct OnStack {
    std::function<void()> work;
    std::exception_ptr failed;
};

void *run_on_stack(void *argument) {
    auto *job = static_cast<OnStack *>(argument);
    try {
        job->work();
    } catch (...) {
        job->failed = std::current_exception();
    }
    return nullptr;
}

std::string system_error_text(int code) {
    return std::generic_category().message(code);
}

// A thread's stack mapped for one parse, with an inaccessible page below it that an overrun
// faults on.
class ParseStack {
public:
    explicit ParseStack(std::size_t size) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        size_ = (size + page_ - 1) / page_ * page_;
        void *mapped = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) {
            error_ = errno;
            return;
        }
        mapped_ = static_cast<char *>(mapped);
        if (mprotect(mapped_, page_, PROT_NONE) != 0) {
            error_ = errno;
            munmap(mapped_, size_ + page_);
            mapped_ = nullptr;
        }
    }
    ~ParseStack() {
        if (mapped_)
            munmap(mapped_, size_ + page_);
    }
    ParseStack(const ParseStack &) = delete;
    ParseStack &operator=(const ParseStack &) = delete;

    // Runs the work on a thread with this stack and waits for it; why it could not start
    // otherwise.
    Status run(OnStack &job) {
        if (!mapped_)
            return fail("no room for the parser's stack of " + std::to_string((size_ + page_) >> 20) +
                        " MiB (" + system_error_text(error_) + ")");
        pthread_attr_t attributes;
        int error = pthread_attr_init(&attributes);
        if (error != 0)
            return fail("the parser's thread could not start (" + system_error_text(error) + ")");
        pthread_t thread;
        error = pthread_attr_setstack(&attributes, mapped_ + page_, size_);
        if (error == 0)
            error = pthread_create(&thread, &attributes, run_on_stack, &job);
        pthread_attr_destroy(&attributes);
        if (error != 0)
            return fail("the parser's thread could not start (" + system_error_text(error) + ")");
        pthread_join(thread, nullptr);
        return {};
    }

private:
    std::size_t page_;
    std::size_t size_ = 0;
    char *mapped_ = nullptr;
    int error_ = 0; // why the stack could not be mapped
};

// Runs GMime's reading of `bytes` where the stack is larger than any label in them (on this
// thread when it has the room); why not when no such stack can be had, which is no answer about
// the bytes. Work run on a thread of its own counts against the budget by that thread's clock.
Status with_room_for_labels(std::string_view bytes, CpuBudget &budget, const std::function<void()> &work) {
    if (bytes.size() > (SIZE_MAX - PARSE_STACK_BASE) / 4 || bytes.size() > G_MAXUINT)
        return fail("the message is larger than a parser's stack can be");
    if (stack_below_here() > PARSE_STACK_MARGIN + 2 * bytes.size()) {
        work();
        return {};
    }
    ParseStack stack(PARSE_STACK_BASE + 2 * bytes.size());
    OnStack job{[&] {
                    budget.resume();
                    struct Pause {
                        CpuBudget &budget;
                        ~Pause() { budget.pause(); }
                    } pause{budget};
                    work();
                },
                nullptr};
    budget.pause();
    const auto ran = stack.run(job);
    budget.resume();
    LX_TRY_VOID(ran);
    if (job.failed)
        std::rethrow_exception(job.failed);
    return {};
}

Result<Parsed> bodies(std::string_view bytes, LineEnds ends, std::size_t limit, std::size_t body_limit,
                      CpuBudget &budget) {
    Parsed parsed;
    LX_TRY_VOID(with_room_for_labels(
        bytes, budget, [&] { parsed = parsed_bodies(bytes, ends, limit, body_limit, budget); }));
    return parsed;
}

std::optional<Parameter> parameter_of(GMimeParamList *list, const char *name) {
    GMimeParam *found = list ? g_mime_param_list_get_parameter(list, name) : nullptr;
    if (!found || !g_mime_param_get_value(found))
        return std::nullopt;
    Parameter parameter{g_mime_param_get_value(found), std::nullopt};
    if (const char *charset = g_mime_param_get_charset(found))
        parameter.charset = charset;
    return parameter;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string_view::npos; at += needle.size())
        ++count;
    return count;
}

// A Content-Type value read as GMime reads the field of a part: GMime keeps the field's value
// unfolded and decoded as text (g_mime_header_get_value), and reads its type and parameters from
// that. What it makes of the value is counted before it is made: its encoded words before they are
// decoded, its parameters (the ";" of the decoded text) before they are read.
ContentParameters read_content_parameters(std::string_view value, std::size_t limit) {
    start_gmime();
    ParseConverters converters;
    const std::string text(value.substr(0, value.find('\0')));
    ContentParameters read;
    read.objects = occurrences(text, "=?");
    if (read.objects > limit)
        return read;
    std::unique_ptr<char, decltype(&g_free)> unfolded(g_mime_utils_header_unfold(text.c_str()), g_free);
    std::unique_ptr<char, decltype(&g_free)> decoded(
        g_mime_utils_header_decode_text(body_options, unfolded ? unfolded.get() : ""), g_free);
    read.objects += occurrences(decoded ? decoded.get() : "", ";");
    if (read.objects > limit)
        return read;
    Owned<GMimeContentType> type(g_mime_content_type_parse(body_options, decoded ? decoded.get() : ""));
    GMimeParamList *list = type ? g_mime_content_type_get_parameters(type.get()) : nullptr;
    read.boundary = parameter_of(list, "boundary");
    read.charset = parameter_of(list, "charset");
    return read;
}

Result<ContentParameters> content_parameters(std::string_view value, std::size_t limit, CpuBudget &budget) {
    ContentParameters read;
    LX_TRY_VOID(with_room_for_labels(value, budget, [&] { read = read_content_parameters(value, limit); }));
    budget.spend(value.size());
    return read;
}

// The fields of a header section, read here rather than by the library, whose header values are C
// strings that end at a NUL. A field runs from its name to the next line that does not start with
// a blank; the section ends at a blank line or a line that is no field. Each field's value costs
// about its length to decode; the reading stops where the budget is spent.
std::optional<std::vector<Field>> fields(std::string_view section, CpuBudget &budget) {
    if (section.empty())
        return std::nullopt;
    start_gmime();
    std::vector<Field> out;
    Converters converters;
    std::size_t value_start = 0;
    auto finish = [&](std::size_t end) {
        if (out.empty() || budget.spend(end - value_start + 64))
            return;
        out.back().value = unstructured(section.substr(value_start, end - value_start), converters, budget);
        // A decoder may make more than Unicode has (UCS-4 past U+10FFFF).
        if (!support::is_utf8(out.back().value))
            out.back().value = support::lossy_utf8(out.back().value);
    };
    std::size_t at = 0;
    while (at < section.size() && !budget.spent()) {
        auto end = section.find('\n', at);
        if (end == std::string_view::npos)
            end = section.size();
        auto line = section.substr(at, end - at);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            break;
        if (is_blank(line.front())) {
            if (out.empty())
                break;
        } else {
            const auto colon = line.find(':');
            auto name = line.substr(0, colon);
            while (!name.empty() && is_blank(name.back()))
                name.remove_suffix(1);
            if (colon == std::string_view::npos || name.empty())
                break;
            finish(at);
            out.push_back({std::string(name), {}});
            value_start = at + colon + 1;
        }
        at = end == section.size() ? end : end + 1;
    }
    finish(at);
    return out;
}

constexpr Reader READER{bodies, fields, content_parameters};

} // namespace

} // namespace platform::mime

// GMime's factory of parts, which its parser calls through its procedure linkage table for every
// part it makes (a multipart, a leaf, an attached message): answered here, in the way
// library_charsets.cpp answers its look-ups of labels, so that the parse running on this thread
// counts each part as GMime makes it.
extern "C" __attribute__((visibility("default"))) GMimeObject *
g_mime_object_new_type(GMimeParserOptions *options, const char *type, const char *subtype) {
    using namespace platform::mime;
    if (Budget *budget = counting)
        budget->add(budget->parts, 1);
    return gmime_new_type()(options, type, subtype);
}

extern "C" __attribute__((visibility("default"))) const platform::mime::Reader *lanternix_mime_reader() {
    return &platform::mime::READER;
}
