#pragma once
// The MIME parser (GMime, in the module "lanternix-mime.so" beside the executable, loaded on first
// use: the roles that never read a message never map it or GLib). Texts come back as the parser
// gives them, decoded to UTF-8 where it could; callers still treat them as untrusted bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cpu_budget.h"
#include "support/result.h"

namespace platform::mime {

// Every reading below takes the processor time budget of the read it serves, checks it where the
// parser reads its input and in its own loops, and stops once it is spent: what it answers then is
// no answer about the message, and the caller, which asks the budget, refuses it. Work the module
// hands to a thread of its own counts against the same budget.
using support::CpuBudget;

// The first text/html and text/plain parts that are not attachments, decoded and converted to
// UTF-8. A body whose text passes the limit the reading was given is converted only a little past
// it: the caller refuses it by its size and never holds the rest.
struct Bodies {
    std::optional<std::string> html;
    std::optional<std::string> text;
};

struct Field {
    std::string name;  // as written
    std::string value; // encoded words decoded, folded lines joined, as unstructured text
};

// How the lines of a message handed over end: `cr` for a message whose lines ended in a lone CR,
// handed over with LFs in their place, so that a body carried without transfer encoding gets its
// CRs back.
enum class LineEnds { lf, cr };

// What the parser made of a message, within a limit on what it builds.
struct Parsed {
    enum class Outcome {
        bodies,     // the message's bodies, in `bodies`
        no_message, // the parser finds no message
        past_limit, // the parser would build more than the limit allows; it was stopped there
        past_time,  // the budget of processor time was spent; the parse was stopped there
    };
    Outcome outcome = Outcome::no_message;
    // Past the limit: whether the parts the parser made, rather than the fields it read, took it
    // there.
    bool by_parts = false;
    Bodies bodies;
};

// The parameters of a Content-Type value that shape the bodies, exactly as the parser reads them
// for a part: the value unfolded, its encoded words decoded (8-bit text taken as the parser takes
// it), then its parameter list read, RFC 2231 sections joined and converted from their character
// set. A value is UTF-8 unless the parser kept one whose conversion failed as it was; `charset`
// of a parameter is the character set its RFC 2231 form named, as the parser names it.
struct Parameter {
    std::string value;
    std::optional<std::string> charset;
};
struct ContentParameters {
    std::optional<Parameter> boundary;
    std::optional<Parameter> charset;
    // The objects the parser makes reading the value: one for each encoded word in it, and one for
    // each parameter (each ";" once its words are decoded). Past the limit it was given, the
    // parameters are not read (and none is answered).
    std::size_t objects = 0;
};

// What reading one field costs the parser, in the units of the limit `message_bodies` takes: one
// for the field, and one more for every few of the bytes where it may split the value into pieces
// that it keeps apart (words, addresses, parameters, encoded words).
inline std::size_t field_weight(std::string_view value) {
    constexpr std::size_t SPLITS_PER_EVENT = 4;
    constexpr std::string_view SPLITS = " \t\r\n()<>@,;:\\\"/[]?=";
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    std::size_t splits = 0;
    for (char c : value)
        splits += SPLITS.find(c) != std::string_view::npos;
    return 1 + splits / SPLITS_PER_EVENT;
}

// The bodies of a whole message, leaf parts taken depth-first without going into attached
// messages. The parser builds an object for every header field it reads and every part it makes,
// at hundreds of bytes each, and a message of a few bytes a field or a part holds millions of
// them: it is stopped once they pass `limit` (a field counts one, and one more for every few of
// the bytes its value could be split at; a part counts one), and the answer says so; so it is once
// the budget is spent. A body is converted up to a little past `body_limit` bytes. An error,
// saying why, when the parser could not run: the module does not load, or the parse finds no
// stack to run on.
Result<Parsed> message_bodies(std::string_view message, LineEnds ends, std::size_t limit,
                              std::size_t body_limit, CpuBudget &budget);

// The fields of a header section in order; none when the parser finds no part there. Reading stops
// where the budget is spent, and what was read by then is answered: the caller asks the budget.
Result<std::optional<std::vector<Field>>> header_fields(std::string_view section, CpuBudget &budget);

// A Content-Type value's boundary and character set as the parser reads them (the text after the
// colon, folded or not), unless the parser would make more than `limit` objects of it; an error,
// saying why, when the parser could not run. The parser's reading of one value is one step: the
// budget counts it (on whichever thread it ran) and is checked after it.
Result<ContentParameters> content_parameters(std::string_view value, std::size_t limit, CpuBudget &budget);

// The label a "charset" parameter names: its first token, outside the RFC 822 comments that may
// stand around it ("ISO-8859-2 (Latin 2)", "iso-8859-15(euro)", "(c)iso-8859-1"); what follows the
// token is not part of it. Empty when there is none, or when a comment before it never closes.
// Header-only: the core and the module both read labels so.
inline std::string_view charset_token(std::string_view value) {
    std::size_t at = 0;
    while (at < value.size()) {
        const char c = value[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++at;
            continue;
        }
        if (c != '(')
            break;
        // Comments nest, and a backslash takes the character after it as it is.
        std::size_t depth = 0;
        for (; at < value.size(); ++at) {
            if (value[at] == '\\')
                ++at;
            else if (value[at] == '(')
                ++depth;
            else if (value[at] == ')' && --depth == 0)
                break;
        }
        if (at >= value.size())
            return {};
        ++at;
    }
    const auto end = value.find_first_of(" \t\r\n(", at);
    return value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// What the module provides.
struct Reader {
    Result<Parsed> (*bodies)(std::string_view message, LineEnds ends, std::size_t limit,
                             std::size_t body_limit, CpuBudget &budget);
    std::optional<std::vector<Field>> (*header_fields)(std::string_view section, CpuBudget &budget);
    Result<ContentParameters> (*content_parameters)(std::string_view value, std::size_t limit,
                                                    CpuBudget &budget);
};

} // namespace platform::mime
