#pragma once
// Saved e-mail messages (.eml) brought into editor windows. A message dropped on a window is
// imported into that window; one opened from the desktop gets an e-mail window of its own
// ("eml-window-" plus a UUID, at most 24 open at once). Decoding picks the HTML and plain-text
// bodies and keeps the source; every problem becomes an error import with a short reason. Imports
// wait per window until its page takes them; e-mail windows close through a handshake with their
// page, and those that left untitled work come back at the next start.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
struct WindowEvent;
} // namespace shell

namespace eml {

inline constexpr std::uint64_t MESSAGE_LIMIT = 33'554'432; // bytes of a message
inline constexpr std::size_t BODY_LIMIT = 2'097'152;       // bytes of a decoded body
inline constexpr int WINDOW_LIMIT = 24;                    // e-mail windows open at once
inline constexpr int RESTORE_LIMIT = 24;                   // e-mail windows restored at start-up
// Header fields of the section the header list answers: each costs the list (its fields, its
// answer, the reply written from it) about a kilobyte, and millions of short ones fit in
// MESSAGE_LIMIT. Past this the list is refused before anything is read.
inline constexpr std::size_t SECTION_FIELD_LIMIT = 100'000;
// What the MIME parser may build of one message: it keeps every header field it reads and every
// part it makes at hundreds of bytes to a few kilobytes each, and a message of a few bytes a field
// or a part holds millions. The reader hands it only the fields that shape the bodies, a few to a
// part, so this counts parts and the fields among them (and, for a field the reader did not write,
// the pieces its value splits into); past it the parse is stopped and the message refused. The
// reader's own readings of those fields through the parser are weighed the same way, against a
// limit of the same size.
inline constexpr std::size_t PARSE_LIMIT = 100'000;
// The bytes the parser's comparisons of lines with boundaries may read: it compares every line
// that starts with "--" with each boundary of the multiparts it is inside (up to its nesting cap
// of 1024), reading up to the boundary's length each time and, where the line starts with the
// boundary, on to the first byte that is not white space, so that a few megabytes of such lines
// under hundreds of boundaries keep it busy for minutes. Real messages compare a few kilobytes.
inline constexpr std::uint64_t BOUNDARY_WORK = 268'435'456;
// What an answer may hold as the interface receives it (its JSON text): a message at the byte
// limit answers up to three times its size when every byte of it is read as a replacement
// character, and line breaks, tabs and quotes escape to two bytes; control bytes escape to six and
// would make an answer of a few megabytes a few hundred.
inline constexpr std::uint64_t ANSWER_LIMIT = 3 * MESSAGE_LIMIT;
// What a window's queue may hold, weighed as the answers it will make: two answers at the limit,
// dozens of ordinary messages. Past it a dropped message is refused ("too-large") rather than
// held, so that a page busy elsewhere cannot make the queues grow without end.
inline constexpr std::uint64_t QUEUE_LIMIT = 2 * ANSWER_LIMIT;

// The processor time one read of a message may take (an import, a header list), on the clock of
// the thread reading it, in nanoseconds: READ_TIME_BASE, and READ_TIME_PER_MIB for every mebibyte
// of the message. The counts above bound what the parser builds; this bounds what it does, however
// the message is shaped, since it is checked where the parser reads its input and in every loop of
// the reader's own. Measured on a virtual server core, quiet and shared with busy neighbours: real
// mail reads at 2 to 9 ms a mebibyte (the 2,600-message digest, the 2,100-message forward, a
// message with a 31 MiB attachment), a 31 MiB digest of KOI8-R messages in 8-bit text at 25 to 40
// (each letter a replacement character in the source's text), and the header list of a field of
// 31 MiB of 8-bit bytes at 28 to 38: at 31 MiB the budget is 4.9 s, four to six times what the
// slowest of them take and twenty times and more what ordinary mail takes, which leaves room for a
// machine a few times slower. It stops a read no message needs after 1.1 s at 1 MiB and 5 s at 32
// MiB, where GMime alone, given a thousand multiparts nested under one boundary and lines of blanks
// after it, works for over half a second a mebibyte.
inline constexpr std::uint64_t READ_TIME_BASE = 1'000'000'000;
inline constexpr std::uint64_t READ_TIME_PER_MIB = 125'000'000;

inline constexpr std::string_view IMPORTS_EVENT = "lanternix:eml-imports";
inline constexpr std::string_view CLOSE_EVENT = "lanternix:close-eml-window";

// One import: a decoded message (`kind` "email") or a refusal (`kind` "error" with a reason:
// "read", "too-large", "no-body", "window-limit").
struct Import {
    enum class Kind { email, error };
    Kind kind = Kind::email;
    std::string name;
    std::optional<std::string> raw; // none: the key is left out
    std::optional<std::string> html;
    std::optional<std::string> text;
    bool newWindow = false;
    std::string reason;

    static Import error(std::string reason);
    bool operator==(const Import &) const = default;
};
void to_json(support::Json &json, const Import &import);
// The same, its texts moved into the value rather than copied: a source of tens of megabytes.
void to_json(support::Json &json, Import &&import);

struct EmailHeader {
    std::string name;
    std::string value;
    bool operator==(const EmailHeader &) const = default;
};
void to_json(support::Json &json, const EmailHeader &header);

// One window's queued imports in arrival order, each with the size of its answer, and their sum.
struct Queue {
    struct Queued {
        Import import;
        std::uint64_t size = 0;
    };
    std::deque<Queued> imports;
    std::uint64_t size = 0;
};

// The managed state: queued imports per window and the windows whose page listens for them.
struct Windows {
    std::map<std::string, Queue, std::less<>> queues;
    std::set<std::string, std::less<>> listening;
};
struct EmailImports {
    support::Guarded<Windows> windows;
};

// ---- The message reader (eml_mime.cpp)

// What a reader answers when the parser could not run at all (its module did not load, its stack
// could not be had), followed by ": " and why: a failure, never an answer about the message.
inline constexpr std::string_view READ_FAILURE = "Could not read email";
inline constexpr std::string_view HEADERS_FAILURE = "Could not read email headers";
// What the readers answer for a message past SECTION_FIELD_LIMIT (the header list) or PARSE_LIMIT
// (the bodies) by its fields, past PARSE_LIMIT by its parts or past BOUNDARY_WORK, for an answer
// past ANSWER_LIMIT, and for a read that spent its processor time; a file is "too-large" for each.
inline constexpr std::string_view TOO_MANY_FIELDS = "Email has too many header fields";
inline constexpr std::string_view TOO_MANY_PARTS = "Email has too many parts";
inline constexpr std::string_view TOO_LARGE = "Email is too large";
inline constexpr std::string_view TOO_COMPLEX = "Email is too complex to read";

// The import made of a message's bytes: its first HTML and plain-text bodies, the source while
// raw sources are on. A message the parser cannot find is "no-body", a body over BODY_LIMIT
// "too-large"; a message of which the parser would build more than PARSE_LIMIT is the error
// TOO_MANY_FIELDS or TOO_MANY_PARTS (whichever it would build more of), one whose boundaries would
// cost the parser more than BOUNDARY_WORK TOO_MANY_PARTS, an answer past ANSWER_LIMIT TOO_LARGE
// (weighed before each piece of it is made: the source's text before it is written), a read past
// its processor time TOO_COMPLEX, and a parser that could not run is an error (READ_FAILURE and
// why).
Result<Import> decode(std::string_view bytes, std::string name, bool new_window);
// The header section's fields in order, names in their standard form where one exists, values
// decoded, unfolded and trimmed. HEADERS_FAILURE when the parser finds no message, and followed by
// why when it could not run; TOO_MANY_FIELDS past SECTION_FIELD_LIMIT, TOO_LARGE past ANSWER_LIMIT,
// TOO_COMPLEX past its processor time.
Result<std::vector<EmailHeader>> read_headers(std::string_view source);
// The size of an import as the interface receives it (its JSON text).
std::uint64_t answer_size(const Import &import);

// ---- Commands

Result<std::vector<EmailHeader>> email_headers(std::string_view source);
Result<Import> parse_eml_source(std::string_view source, std::string name);
// The window's queued imports in order, as many as one answer carries within ANSWER_LIMIT (the
// first always); the rest stay queued, and the window hears "lanternix:eml-imports" again once
// this answer is given, so that its page comes back for them.
Result<std::vector<Import>> take_eml_imports(shell::App &app, std::string_view window, EmailImports &state);
// The imports as the command answers them, each moved into the value.
support::Json imports_json(std::vector<Import> imports);
Status close_eml_window(shell::App &app, std::string_view window);

// ---- Windows, drops and opened files (main thread unless said otherwise)

// Window labels that take part: `main`, and project, e-mail and detached-tab windows of kinds on
// in this build.
bool takes_part(std::string_view label);
// Drops of messages onto the window are imported into it.
bool accepts_drop(std::string_view label);
// A drop (not an enter, move or leave) onto a window that accepts it: its .eml paths are imported
// there. The event is left as it was, for the image import.
void handle_drop(shell::App &app, const shell::WindowEvent &event);
// Imports the .eml files among `paths`, each read on the blocking pool and posted back on its own:
// into `target`, or, without one, each into an e-mail window of its own.
void dispatch(shell::App &app, std::optional<std::string> target, std::vector<std::filesystem::path> paths);
// The file URLs among opened documents, as paths: what dispatch takes from the run event.
std::vector<std::filesystem::path> opened_paths(const std::vector<std::string> &urls);
// Close requests of listening e-mail windows are held for their page; destroyed windows forgotten.
void handle_window(shell::App &app, shell::WindowEvent &event);
// Appends to the window's queue; with a poisoned state the import is dropped. A message that would
// take the queue past QUEUE_LIMIT is queued as the error import "too-large" in its place.
void queue(shell::App &app, std::string_view label, Import import);
// The import of one file (any thread): "read", "too-large" (its bytes, a body, its header
// fields, its parts, its answer or its processor time past their limits) or the decoded message.
// A file whose message the parser could not run on is "read" too, and why is written to standard
// error.
Import read_email(const std::filesystem::path &path, bool new_window);

// Start-up: the e-mail windows that left untitled work behind (a recovery file
// "untitled-eml-window-<uuid>.json") open again under their old labels and recover it themselves.
void restore(shell::App &app);

} // namespace eml
