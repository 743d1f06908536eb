#pragma once
// The MIME parser (GMime, in the module "lanternix-mime.so" beside the executable, loaded on first
// use: the roles that never read a message never map it or GLib). Texts come back as the parser
// gives them, decoded to UTF-8 where it could; callers still treat them as untrusted bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace platform::mime {

struct Bodies {
    std::optional<std::string> html; // the first text/html part that is not an attachment
    std::optional<std::string> text; // the first text/plain part that is not an attachment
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
    };
    Outcome outcome = Outcome::no_message;
    Bodies bodies;
};

// The bodies of a whole message, leaf parts taken depth-first without going into attached
// messages. The parser builds an object for every header field it reads and every part it makes,
// at hundreds of bytes each, and a message of a few bytes a field or a part holds millions of
// them: it is stopped once they pass `limit` (a field counts one, and one more for every few of
// the bytes its value could be split at; a part counts one), and the answer says so. An error,
// saying why, when the parser could not run: the module does not load, or the parse finds no
// stack to run on.
Result<Parsed> message_bodies(std::string_view message, LineEnds ends, std::size_t limit);

// The fields of a header section in order; none when the parser finds no part there.
Result<std::optional<std::vector<Field>>> header_fields(std::string_view section);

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
    Result<Parsed> (*bodies)(std::string_view message, LineEnds ends, std::size_t limit);
    std::optional<std::vector<Field>> (*header_fields)(std::string_view section);
};

} // namespace platform::mime
