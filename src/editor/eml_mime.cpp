// The message reader: the MIME parser's bodies and header fields, bounded and checked. Kept apart
// from the window side of the import so that the fuzz target links only this and the parser.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/build_info.h"
#include "editor/eml.h"
#include "editor/eml_limits.h"
#include "editor/eml_shaping.h"
#include "editor/eml_testing.h"
#include "platform/mime.h"
#include "support/cpu_budget.h"
#include "support/json.h"
#include "support/text.h"
#include "support/utf8.h"

namespace eml {

namespace {
namespace lx_editor_eml_mime {

// What an import's JSON holds besides its texts (which are weighed with their quotes): its keys,
// their quotes, colons and commas, the braces, two nulls at most and a boolean, 73 bytes.
constexpr std::uint64_t IMPORT_FRAME = 80;

// The parser's nesting cap: a multipart this deep takes no boundary, an attached message this deep
// is read as an opaque part.
constexpr std::size_t PARSER_NESTING = 1024;

// What the parser may make reading Content-Type values for the reader (those it reads itself:
// parameters in RFC 2231 form, in 8-bit text or in encoded words), per unit of PARSE_LIMIT: an
// object of a few hundred bytes for each encoded word and parameter, let go once the value is
// read. A real value holds a few.
constexpr std::size_t READ_OBJECTS = 4;

std::string utf8_of(std::string text) {
    if (support::is_utf8(text))
        return text;
    return support::lossy_utf8(text);
}

// Header names of RFC 5322, 2045 and 2369 in their standard form.
constexpr std::array<std::string_view, 33> STANDARD_NAMES{
    // RFC 5322
    "Date", "From", "Sender", "Reply-To", "To", "Cc", "Bcc", "Message-ID", "In-Reply-To", "References",
    "Subject", "Comments", "Keywords", "Resent-Date", "Resent-From", "Resent-Sender", "Resent-To",
    "Resent-Cc", "Resent-Bcc", "Resent-Message-ID", "Return-Path", "Received",
    // RFC 2045
    "MIME-Version", "Content-Type", "Content-Transfer-Encoding", "Content-ID", "Content-Description",
    // RFC 2369
    "List-Help", "List-Unsubscribe", "List-Subscribe", "List-Post", "List-Owner", "List-Archive"};

std::string standard_name(std::string_view name) {
    for (auto standard : STANDARD_NAMES)
        if (support::ascii_iequal(standard, name))
            return std::string(standard);
    return std::string(name);
}

// The length of an mbox envelope line ("From " and a line break) that some saved messages begin
// with; zero when there is none.
std::size_t envelope_length(std::string_view source) {
    if (!source.starts_with("From "))
        return 0;
    const auto end = source.find('\n');
    return end == std::string_view::npos ? source.size() : end + 1;
}

bool is_field_line(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    auto name = line.substr(0, colon);
    // Blanks between a name and its colon are an obsolete form still met in old messages.
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c > 32 && c < 127; });
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

struct Line {
    std::string_view text; // without its line break
    std::size_t next = 0;  // where the next line starts
    bool crlf = false;
};

Line line_at(std::string_view source, std::size_t at) {
    const auto end = source.find('\n', at);
    Line line{source.substr(at, (end == std::string_view::npos ? source.size() : end) - at),
              end == std::string_view::npos ? source.size() : end + 1};
    if (line.text.ends_with('\r')) {
        line.text.remove_suffix(1);
        line.crlf = end != std::string_view::npos;
    }
    return line;
}

// Where the header section ends: after the blank line that ends it, at the first line that is
// neither a field nor a field's continuation (a body that follows its headers directly), or at the
// end of the source.
std::size_t header_end(std::string_view source) {
    std::size_t at = envelope_length(source);
    bool fields = false;
    while (at < source.size()) {
        const Line line = line_at(source, at);
        if (line.text.empty())
            return line.next;
        if (is_blank(line.text.front()) ? !fields : !is_field_line(line.text))
            return at;
        fields = true;
        at = line.next;
    }
    return at;
}

// The header section without an envelope line, up to the blank line or the first line that
// cannot belong to it.
std::string_view header_section(std::string_view source) {
    const auto start = envelope_length(source);
    return source.substr(start, header_end(source) - start);
}

// Whether a header section holds more than SECTION_FIELD_LIMIT fields; counted up to the first
// field past it, so that a section of millions costs no more than one at the limit.
bool too_many_fields(std::string_view section) {
    const std::size_t limit = limits::section_fields.load();
    std::size_t fields = 0;
    for (std::size_t at = 0; at < section.size();) {
        const Line line = line_at(section, at);
        if (!line.text.empty() && !is_blank(line.text.front()) && ++fields > limit)
            return true;
        at = line.next;
    }
    return false;
}

// A message whose lines end in a lone CR, with LFs there instead: the parser and the section
// readers here know only LF line ends. None for any other message.
std::optional<std::string> lf_line_ends(std::string_view bytes) {
    if (bytes.find('\n') != std::string_view::npos || bytes.find('\r') == std::string_view::npos)
        return std::nullopt;
    std::string lf(bytes);
    std::replace(lf.begin(), lf.end(), '\r', '\n');
    return lf;
}

// A line the parser takes for a field: a name without control bytes, blanks only between it and
// the colon. The parser reads any such line at the start of a message's header section as a
// field; the reader here takes fewer (the bytes of a name are printable ASCII), as other readers do.
bool parser_reads_as_field(std::string_view line) {
    bool blank = false;
    for (char c : line) {
        if (c == ':')
            return true;
        const auto byte = static_cast<unsigned char>(c);
        if (is_blank(c))
            blank = true;
        else if (blank || byte < 32 || byte == 127)
            return false;
    }
    return false;
}

// An mbox "From " line, or one a writer escaped as ">From ": the parser passes over such lines
// before the first field of a message.
bool is_from_line(std::string_view line) {
    if (line.starts_with('>'))
        line.remove_prefix(1);
    return line.starts_with("From ");
}

bool is_rfc822(std::string_view subtype) {
    for (std::string_view message : {"rfc822", "rfc2822", "global", "news"})
        if (support::ascii_iequal(subtype, message))
            return true;
    return false;
}

// The fields of one header section that shape the bodies, as the parser uses them: the last
// Content-Type (its type, character set and boundary), the last Content-Disposition (whether it
// says "attachment"), and the first and last Content-Transfer-Encoding (the first decides whether
// an attached message is read as one, the last is the part's encoding).
struct ShapingFields {
    std::optional<std::string> type; // its lines joined
    std::string_view type_field;     // the same as written, folds and all
    std::optional<std::string> disposition;
    std::optional<std::string> first_encoding;
    std::optional<std::string> last_encoding;
    // The type's character set and boundary as the parser reads them, where they shape the bodies.
    platform::mime::ContentParameters parameters;

    // The field's value, where the section's reader keeps its lines; none for a field that does
    // not shape the bodies.
    std::string *value_of(std::string_view name) {
        if (support::ascii_iequal(name, "Content-Type"))
            return &type.emplace();
        if (support::ascii_iequal(name, "Content-Disposition"))
            return &disposition.emplace();
        if (support::ascii_iequal(name, "Content-Transfer-Encoding"))
            return first_encoding ? &last_encoding.emplace() : &first_encoding.emplace();
        return nullptr;
    }

    std::optional<shaping::MediaType> media() const {
        return type ? shaping::media_type(*type) : std::nullopt;
    }

    // These fields as the parser is given them, each on one line in a form of its own that reads
    // to it as the field did, with nothing else for it to keep or decode.
    std::string written(std::string_view line_break) const {
        std::string out;
        if (type) {
            out += "Content-Type:";
            if (const auto read = media()) {
                out += read->type + "/" + read->subtype;
                // A label that is not UTF-8 holds bytes no name of a set has, and reads as none
                // does: it is left out.
                if (const auto label = parameters.charset
                                           ? platform::mime::charset_token(parameters.charset->value)
                                           : std::string_view();
                    !label.empty() && support::is_utf8(label))
                    out += shaping::written_parameter("charset", {std::string(label), std::nullopt});
                if (parameters.boundary)
                    out += shaping::written_parameter("boundary", *parameters.boundary);
            }
            out += line_break;
        }
        if (first_encoding) {
            const auto first = shaping::transfer_encoding(*first_encoding);
            out.append("Content-Transfer-Encoding:").append(shaping::encoding_name(first)).append(line_break);
            if (last_encoding && shaping::transfer_encoding(*last_encoding) != first)
                out.append("Content-Transfer-Encoding:")
                    .append(shaping::encoding_name(shaping::transfer_encoding(*last_encoding)))
                    .append(line_break);
        }
        if (disposition && shaping::is_attachment(*disposition))
            out.append("Content-Disposition:attachment").append(line_break);
        return out;
    }

    bool encoded() const {
        if (!first_encoding)
            return false;
        const auto encoding = shaping::transfer_encoding(*first_encoding);
        return encoding == shaping::Encoding::base64 || encoding == shaping::Encoding::quoted_printable ||
               encoding == shaping::Encoding::uuencode;
    }
};

// Why the reader stopped before the parser was given the message.
enum class Stop { none, fields, parts, time, failure };

// The message as the parser is given it. Every header section the parser reads (the message's own
// and those of its parts and attached messages) is one written here: the fields that shape the
// bodies in a form of their own and nothing else, ended by a blank line. The parser builds an
// object for each field it reads, and a message holds millions of small ones; here they cost a
// copy of the message and no more. The sections are found as the parser finds them, following the
// types and boundaries it reads, down to its nesting cap; a boundary is the one the parser reads
// (the parser's own reading of the field, platform::mime::content_parameters) and is written in a
// form it reads back unchanged. A section ends at the first line that is neither a field nor a
// continuation, as other readers end it, and the parser is told so; lines it passes over before
// the first field stay as they are.
//
// The parser compares each line that starts with "--" with the boundaries in force, innermost
// first, until one matches: a boundary is compared when the line is at least as long as it with
// its dashes, reading up to that length, once as a closing and once as an opening boundary, and
// where the line starts with the boundary, on to the first byte after it that is not white space.
// Those bytes are counted here as the lines are met, with the same boundaries, and the reading
// stops past the limit on them: the parser's comparisons, and this reader's, stay within it. The
// reading stops too where its budget of processor time is spent.
class ParserInput {
public:
    struct Limits {
        std::size_t parts;           // parts opened
        std::size_t objects;         // the parser makes, reading fields for this reader
        std::uint64_t boundary_work; // bytes compared with boundaries
    };

    ParserInput(std::string_view source, Limits limits, support::CpuBudget &budget)
        : source_(source), limits_(limits), budget_(budget) {
        out_.reserve(source.size() + 64);
    }

    // The message as the parser is given it; none once a limit is passed or a reading through the
    // parser failed (stopped() says which, failure() why).
    std::optional<std::string> take() && {
        std::size_t at = envelope_length(source_);
        std::optional<Section> next = Section{.top = true};
        std::size_t opened = 0;
        while (at < source_.size() && stop_ == Stop::none) {
            if (next) {
                at = section(at, *next, next);
                continue;
            }
            const Line line = line_at(source_, at);
            if (out_of_time(line.next - at))
                break;
            out_.append(source_.substr(at, line.next - at));
            at = line.next;
            next = boundary(line.text);
            if (next && ++opened > limits_.parts)
                stop_ = Stop::parts;
        }
        if (stop_ != Stop::none)
            return std::nullopt;
        return std::move(out_);
    }

    Stop stopped() const { return stop_; }
    const std::string &failure() const { return failure_; }

private:
    // Where a header section stands.
    struct Section {
        std::size_t depth = 0;
        bool top = false;       // the message's own
        bool in_digest = false; // a part of a multipart/digest: an attached message unless typed
        bool message = false;   // an attached message's
    };

    struct Bound {
        std::string boundary;
        std::size_t depth; // of the multipart's own section
        bool digest;
    };

    enum class Mark { none, opening, closing };

    // Where the white space from a position of a line ends, kept for the last position asked:
    // boundaries of one length, nested, ask it of the same position again and again.
    struct Blanks {
        std::string_view line;
        std::size_t from = std::string_view::npos;
        std::size_t end = 0;
        std::size_t to(std::size_t at) {
            if (at != from) {
                from = at;
                end = std::min(line.find_first_not_of(" \t\r\n", at), line.size());
            }
            return end;
        }
    };

    // What the line is to one boundary, and the bytes the parser's two comparisons of the line with
    // it read (added to `work`): up to the boundary's length with its dashes, as a closing then as
    // an opening boundary, and past a match on to the first byte that is not white space.
    static Mark compare(Blanks &blanks, std::string_view boundary, std::uint64_t &work) {
        const std::string_view line = blanks.line;
        const std::size_t opening = boundary.size() + 2;
        work += 1 + (line.size() >= opening ? opening : 0) + (line.size() >= opening + 2 ? opening + 2 : 0);
        if (line.size() < opening || !line.starts_with("--") || line.substr(2, boundary.size()) != boundary)
            return Mark::none;
        auto blank_to = [&](std::size_t from) {
            const std::size_t end = blanks.to(from);
            work += end - from;
            return end;
        };
        if (line.substr(opening).starts_with("--") && blank_to(opening + 2) == line.size())
            return Mark::closing;
        return blank_to(opening) == line.size() ? Mark::opening : Mark::none;
    }

    // The innermost boundary in force that the line is, counting the comparisons that find it;
    // bounds_.size() when none is.
    std::size_t match(std::string_view line, Mark &mark) {
        mark = Mark::none;
        if (!line.starts_with("--"))
            return bounds_.size();
        Blanks blanks{line};
        for (std::size_t i = bounds_.size(); i-- > 0;) {
            const std::uint64_t before = work_;
            mark = compare(blanks, bounds_[i].boundary, work_);
            if (work_ > limits_.boundary_work) {
                stop_ = Stop::parts;
                mark = Mark::none;
                return bounds_.size();
            }
            if (out_of_time(work_ - before)) {
                mark = Mark::none;
                return bounds_.size();
            }
            if (mark != Mark::none)
                return i;
        }
        return bounds_.size();
    }

    // Counts work against the budget of processor time; past it the reading stops.
    bool out_of_time(std::uint64_t units) {
        if (!budget_.spend(units))
            return false;
        stop_ = Stop::time;
        return true;
    }

    // Whether the line is a boundary in force, the innermost first: an opening one starts a part
    // (its section is the answer), a closing one ends its multipart.
    std::optional<Section> boundary(std::string_view line) {
        Mark mark;
        const std::size_t i = match(line, mark);
        if (mark == Mark::none)
            return std::nullopt;
        if (mark == Mark::closing) {
            bounds_.resize(i);
            return std::nullopt;
        }
        bounds_.resize(i + 1);
        return Section{.depth = bounds_[i].depth + 1, .in_digest = bounds_[i].digest};
    }

    bool is_boundary(std::string_view line) {
        Mark mark;
        match(line, mark);
        return mark != Mark::none;
    }

    // The character set and boundary of the section's type as the parser reads them, where they
    // shape the bodies: a text part's character set, a multipart's boundary. A plain value is read
    // here in one pass; any other by the parser itself, which makes an object of each parameter
    // and encoded word in it: past the limit on those, the reading stops.
    void read_parameters(ShapingFields &shaping, const std::optional<shaping::MediaType> &media) {
        if (!media)
            return;
        const bool text = support::ascii_iequal(media->type, "text");
        const bool multipart = support::ascii_iequal(media->type, "multipart");
        if (!text && !multipart)
            return;
        auto read = [&]() -> Result<platform::mime::ContentParameters> {
            if (auto plain = shaping::plain_parameters(*shaping.type))
                return std::move(*plain);
            return platform::mime::content_parameters(shaping.type_field, limits_.objects - objects_,
                                                      budget_);
        }();
        if (out_of_time(shaping.type->size()))
            return;
        if (read && (objects_ += read->objects) > limits_.objects) {
            stop_ = Stop::fields;
            return;
        }
        if (!read) {
            failure_ = read.error();
            stop_ = Stop::failure;
            return;
        }
        if (text)
            shaping.parameters.charset = std::move(read->charset);
        if (multipart)
            shaping.parameters.boundary = std::move(read->boundary);
    }

    // Writes the header section at `at` and answers where its content starts; `next` is the
    // section of an attached message that the content is, if it is one. `where` is a copy: the
    // caller's is the one `next` holds, which ends at the reset below.
    std::size_t section(std::size_t at, Section where, std::optional<Section> &next) {
        next.reset();
        if (where.top)
            for (Line line; at < source_.size() && !is_field_line((line = line_at(source_, at)).text) &&
                            is_from_line(line.text) && !out_of_time(line.next - at);
                 at = line.next)
                out_.append(source_.substr(at, line.next - at));
        // The parser makes no message of an attached message whose content is a boundary.
        if (stop_ != Stop::none ||
            (where.message && at < source_.size() && is_boundary(line_at(source_, at).text)))
            return at;
        // Before the first field of a part or an attached message, it passes over the lines it
        // cannot take for one (boundaries too).
        if (!where.top)
            for (Line line; at < source_.size() && !(line = line_at(source_, at)).text.empty() &&
                            !is_field_line(line.text) && !parser_reads_as_field(line.text) &&
                            !out_of_time(line.next - at);
                 at = line.next)
                out_.append(source_.substr(at, line.next - at));
        ShapingFields shaping;
        std::string *value = nullptr; // of the field being read, when it shapes the bodies
        bool in_type = false;         // the field being read is a Content-Type
        std::size_t type_start = 0;   // where its value starts
        bool fields = false, crlf = false, blank_line = false;
        std::optional<Line> first;
        while (at < source_.size() && stop_ == Stop::none) {
            const Line line = line_at(source_, at);
            if (out_of_time(line.next - at))
                break;
            if (!first)
                first = line;
            if (line.text.empty()) {
                blank_line = true;
                crlf = line.crlf;
                break;
            }
            const bool continuation = is_blank(line.text.front());
            if (is_boundary(line.text) || (continuation ? !fields : !is_field_line(line.text)))
                break;
            if (continuation) {
                if (value)
                    value->append(line.text);
                if (in_type)
                    shaping.type_field = source_.substr(type_start, at + line.text.size() - type_start);
            } else {
                fields = true;
                const auto colon = line.text.find(':');
                const auto name = support::trim_blanks(line.text.substr(0, colon));
                value = shaping.value_of(name);
                if (value)
                    value->append(line.text.substr(colon + 1));
                in_type = support::ascii_iequal(name, "Content-Type");
                if (in_type) {
                    type_start = at + colon + 1;
                    shaping.type_field = source_.substr(type_start, line.text.size() - colon - 1);
                }
            }
            crlf = line.crlf;
            at = line.next;
        }
        if (stop_ != Stop::none)
            return at;
        const auto media = shaping.media();
        read_parameters(shaping, media);
        if (stop_ != Stop::none)
            return at;
        const std::string_view line_break = crlf ? "\r\n" : "\n";
        if (blank_line) {
            out_.append(shaping.written(line_break));
            const Line line = line_at(source_, at);
            out_.append(source_.substr(at, line.next - at));
            at = line.next;
        } else if (fields) {
            out_.append(shaping.written(line_break)).append(line_break);
        } else if (first && (!where.top || parser_reads_as_field(first->text))) {
            // No fields here, though the parser would read on for them: it is told so.
            out_.append(first->crlf ? "\r\n" : "\n");
        }
        if (media && support::ascii_iequal(media->type, "multipart")) {
            if (shaping.parameters.boundary && where.depth < PARSER_NESTING)
                bounds_.push_back({shaping.parameters.boundary->value, where.depth,
                                   support::ascii_iequal(media->subtype, "digest")});
        } else if (media ? support::ascii_iequal(media->type, "message") && is_rfc822(media->subtype)
                         : where.in_digest) {
            if (where.depth < PARSER_NESTING && !shaping.encoded())
                next = Section{.depth = where.depth + 2, .message = true};
        }
        return at;
    }

    std::string_view source_;
    Limits limits_;
    support::CpuBudget &budget_;
    std::string out_;
    std::vector<Bound> bounds_;
    std::uint64_t work_ = 0;  // bytes compared with boundaries
    std::size_t objects_ = 0; // the parser made, reading fields for this reader
    Stop stop_ = Stop::none;
    std::string failure_;
};

// Trimmed in place: a value may be tens of megabytes.
std::string trimmed(std::string text) {
    constexpr std::string_view SPACE = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string::npos)
        return {};
    text.erase(text.find_last_not_of(SPACE) + 1);
    text.erase(0, first);
    return text;
}

} // namespace lx_editor_eml_mime
using namespace lx_editor_eml_mime;
} // namespace

Import Import::error(std::string reason) {
    Import import;
    import.kind = Kind::error;
    import.reason = std::move(reason);
    return import;
}

void to_json(support::Json &json, const Import &import) {
    to_json(json, Import(import));
}

support::Json imports_json(std::vector<Import> imports) {
    support::Json json = support::Json::array();
    json.get_ref<support::Json::array_t &>().reserve(imports.size());
    for (auto &import : imports)
        json.push_back(support::Json(std::move(import)));
    return json;
}

void to_json(support::Json &json, const EmailHeader &header) {
    json = support::Json::object();
    json["name"] = header.name;
    json["value"] = header.value;
}

void to_json(support::Json &json, Import &&import) {
    json = support::Json::object();
    // Room for every key at once: a key added past it copies those before it, the source with them.
    json.get_ref<support::Json::object_t &>().reserve(6);
    if (import.kind == Import::Kind::error) {
        json["kind"] = "error";
        json["reason"] = std::move(import.reason);
        return;
    }
    json["kind"] = "email";
    json["name"] = std::move(import.name);
    if (import.raw)
        json["raw"] = std::move(*import.raw);
    json["html"] = import.html ? support::Json(std::move(*import.html)) : support::Json();
    json["text"] = import.text ? support::Json(std::move(*import.text)) : support::Json();
    json["newWindow"] = import.newWindow;
}

std::uint64_t answer_size(const Import &import) {
    std::uint64_t size =
        IMPORT_FRAME + support::dumped_size(import.name) + support::dumped_size(import.reason);
    for (const auto *text : {&import.raw, &import.html, &import.text})
        if (*text)
            size += support::dumped_size(**text);
    return size;
}

namespace {
namespace lx_editor_eml_mime {

// The budget of processor time of one read of `bytes` bytes.
support::CpuBudget read_budget(std::size_t bytes) {
    return support::CpuBudget(limits::read_time_for(bytes), limits::trip_at.load());
}

// The size of the source's text in an answer (lossy_utf8 of the bytes, written as JSON), measured
// without writing it: each byte the text escapes is one it keeps as it is.
std::uint64_t source_answer_size(std::string_view bytes) {
    return support::lossy_utf8_size(bytes) + (support::dumped_size(bytes) - bytes.size());
}

// A body as the answer carries it, none when it is past BODY_LIMIT.
std::optional<std::string> usable_body(std::string body) {
    // The reader makes valid UTF-8 of a body at least as long as what it is given.
    if (body.size() > BODY_LIMIT)
        return std::nullopt;
    body = utf8_of(std::move(body));
    if (body.size() > BODY_LIMIT)
        return std::nullopt;
    return body;
}

// The bodies the parser finds in the message, none when it finds no message; the reader's and the
// parser's refusals, and why the parser could not run. The copy of the message the parser was
// given is let go on return, before the answer is made.
Result<std::optional<platform::mime::Bodies>> bodies_of(std::string_view bytes, support::CpuBudget &budget) {
    const auto lf = lf_line_ends(bytes);
    const std::string_view source = lf ? std::string_view(*lf) : bytes;
    const std::size_t limit = limits::parse.load();
    ParserInput reader(
        source,
        {.parts = limit, .objects = READ_OBJECTS * limit, .boundary_work = limits::boundary_work.load()},
        budget);
    const auto input = std::move(reader).take();
    if (!input) {
        switch (reader.stopped()) {
        case Stop::fields:
            return fail(std::string(TOO_MANY_FIELDS));
        case Stop::time:
            return fail(std::string(TOO_COMPLEX));
        case Stop::failure:
            return fail(std::string(READ_FAILURE) + ": " + reader.failure());
        default:
            return fail(std::string(TOO_MANY_PARTS));
        }
    }
    auto parsed = platform::mime::message_bodies(
        *input, lf ? platform::mime::LineEnds::cr : platform::mime::LineEnds::lf, limit, BODY_LIMIT, budget);
    if (!parsed)
        return fail(std::string(READ_FAILURE) + ": " + parsed.error());
    using Outcome = platform::mime::Parsed::Outcome;
    switch (parsed->outcome) {
    case Outcome::past_time:
        return fail(std::string(TOO_COMPLEX));
    case Outcome::past_limit:
        return fail(std::string(parsed->by_parts ? TOO_MANY_PARTS : TOO_MANY_FIELDS));
    case Outcome::no_message:
        return std::optional<platform::mime::Bodies>();
    case Outcome::bodies:
        break;
    }
    return std::optional(std::move(parsed->bodies));
}

} // namespace lx_editor_eml_mime
} // namespace

Result<Import> decode(std::string_view bytes, std::string name, bool new_window) {
    support::CpuBudget budget = read_budget(bytes.size());
    const bool raw_sources = build_info::enabled("workspace.emlImport.rawSource");
    // The answer is weighed before each of its pieces is made: the source's text, the largest and
    // known from the bytes alone, before anything is read; a body once it is read, before the next.
    const std::uint64_t limit = limits::answer.load();
    std::uint64_t answer = IMPORT_FRAME + support::dumped_size(name);
    if (raw_sources && (answer += source_answer_size(bytes)) > limit)
        return fail(std::string(TOO_LARGE));
    auto bodies = LX_TRY(bodies_of(bytes, budget));
    if (!bodies)
        return Import::error("no-body");
    std::optional<std::string> html, text;
    for (auto [body, usable] : {std::pair{&bodies->html, &html}, std::pair{&bodies->text, &text}}) {
        if (!*body)
            continue;
        *usable = usable_body(std::move(**body));
        if (!*usable)
            return Import::error("too-large");
        if ((answer += support::dumped_size(**usable)) > limit)
            return fail(std::string(TOO_LARGE));
    }
    if (!html && !text && !raw_sources)
        return Import::error("no-body");

    Import import;
    import.name = std::move(name);
    if (raw_sources)
        import.raw = support::lossy_utf8(bytes);
    import.html = std::move(html);
    import.text = std::move(text);
    import.newWindow = new_window;
    // No answer is given once the budget is spent, whatever step spent it.
    if (budget.check())
        return fail(std::string(TOO_COMPLEX));
    return import;
}

Result<std::vector<EmailHeader>> read_headers(std::string_view source) {
    support::CpuBudget budget = read_budget(source.size());
    // Only the header section goes to the parser; the body is never looked at.
    const auto lf = lf_line_ends(source);
    const auto section = header_section(lf ? std::string_view(*lf) : source);
    if (too_many_fields(section))
        return fail(std::string(TOO_MANY_FIELDS));
    if (budget.spend(section.size()))
        return fail(std::string(TOO_COMPLEX));
    auto fields = platform::mime::header_fields(section, budget);
    // A reading stopped for its time answers what it read by then: no list of the message's fields.
    if (budget.check())
        return fail(std::string(TOO_COMPLEX));
    if (!fields)
        return fail(std::string(HEADERS_FAILURE) + ": " + fields.error());
    if (!*fields)
        return fail(std::string(HEADERS_FAILURE));
    // Weighed as the list is made, each value moved out of the parser's answer, not copied.
    const std::uint64_t limit = limits::answer.load();
    std::uint64_t answer = 2;
    std::vector<EmailHeader> headers;
    headers.reserve((*fields)->size());
    for (auto &field : **fields) {
        EmailHeader header{standard_name(utf8_of(field.name)), trimmed(utf8_of(std::move(field.value)))};
        if ((answer += 20 + support::dumped_size(header.name) + support::dumped_size(header.value)) > limit)
            return fail(std::string(TOO_LARGE));
        headers.push_back(std::move(header));
    }
    if (budget.check())
        return fail(std::string(TOO_COMPLEX));
    return headers;
}

namespace testing {

ScopedLimits::ScopedLimits(std::size_t section_fields, std::size_t parse, std::uint64_t boundary_work,
                           std::uint64_t answer)
    : section_fields_(limits::section_fields.exchange(std::min(section_fields, SECTION_FIELD_LIMIT))),
      parse_(limits::parse.exchange(std::min(parse, PARSE_LIMIT))),
      boundary_work_(limits::boundary_work.exchange(std::min(boundary_work, BOUNDARY_WORK))),
      answer_(limits::answer.exchange(std::min(answer, ANSWER_LIMIT))),
      // A queue holds as many answers at the lowered limit as it does at the real one.
      queue_(limits::queue.exchange(std::min(answer, ANSWER_LIMIT) * (QUEUE_LIMIT / ANSWER_LIMIT))) {}

ScopedLimits::~ScopedLimits() {
    limits::section_fields = section_fields_;
    limits::parse = parse_;
    limits::boundary_work = boundary_work_;
    limits::answer = answer_;
    limits::queue = queue_;
}

ScopedReadTime::ScopedReadTime(std::uint64_t nanoseconds, std::uint64_t trip_at)
    : read_time_(limits::read_time.exchange(nanoseconds)), trip_at_(limits::trip_at.exchange(trip_at)) {}

ScopedReadTime::~ScopedReadTime() {
    limits::read_time = read_time_;
    limits::trip_at = trip_at_;
}

} // namespace testing

Result<std::vector<EmailHeader>> email_headers(std::string_view source) {
    for (const char *key :
         {"workspace.emlImport.enabled", "workspace.emlImport.rawSource", "workspace.emlImport.headers"})
        if (!build_info::enabled(key))
            return fail("Email import is disabled in this build");
    if (source.size() > MESSAGE_LIMIT)
        return fail(std::string(TOO_LARGE));
    return read_headers(source);
}

Result<Import> parse_eml_source(std::string_view source, std::string name) {
    for (const char *key :
         {"workspace.emlImport.enabled", "workspace.emlImport.rawSource", "workspace.emlImport.fileOpen"})
        if (!build_info::enabled(key))
            return fail("Email import is disabled in this build");
    if (source.size() > MESSAGE_LIMIT)
        return fail(std::string(TOO_LARGE));
    return decode(source, std::move(name), false);
}

} // namespace eml
