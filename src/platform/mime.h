#pragma once
// The MIME parser (GMime, in the module "lanternix-mime.so" beside the executable, loaded on first
// use: the roles that never read a message never map it or GLib). Texts come back as the parser
// gives them, decoded to UTF-8 where it could; callers still treat them as untrusted bytes.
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

// The bodies of a whole message, leaf parts taken depth-first without going into attached
// messages; none when the parser finds no message. An error only when the module cannot load.
Result<std::optional<Bodies>> message_bodies(std::string_view message, LineEnds ends = LineEnds::lf);

// The fields of a header section in order; none when the parser finds no part there.
Result<std::optional<std::vector<Field>>> header_fields(std::string_view section);

// What the module provides.
struct Reader {
    std::optional<Bodies> (*bodies)(std::string_view message, LineEnds ends);
    std::optional<std::vector<Field>> (*header_fields)(std::string_view section);
};

} // namespace platform::mime
