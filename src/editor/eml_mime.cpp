// The message reader: the MIME parser's bodies and header fields, bounded and checked. Kept apart
// from the window side of the import so that the fuzz target links only this and the parser.
#include <algorithm>
#include <array>

#include "context/build_info.h"
#include "editor/eml.h"
#include "platform/mime.h"
#include "support/text.h"
#include "support/utf8.h"

namespace eml {

namespace {

// The parser compares every line that starts with "--" against each boundary of the multiparts it
// is inside, up to its own nesting cap of 1024: a few megabytes of such lines under hundreds of
// nested boundaries keep it busy for minutes. A message whose boundary lines times its boundary
// declarations exceed this is not handed to it (real messages stay below it by orders of
// magnitude).
constexpr std::uint64_t BOUNDARY_WORK = 16'777'216;
constexpr std::uint64_t PARSER_NESTING = 1024;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && support::ascii_iequal(text.substr(0, prefix.size()), prefix);
}

// An upper bound of the parser's boundary comparisons.
bool parser_work_bounded(std::string_view bytes) {
    std::uint64_t boundary_lines = 0;
    std::uint64_t declarations = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto end = bytes.find('\n', at);
        if (end == std::string_view::npos)
            end = bytes.size();
        const auto line = bytes.substr(at, end - at);
        if (line.starts_with("--"))
            ++boundary_lines;
        at = end + 1;
    }
    for (std::size_t found = 0; (found = bytes.find('=', found)) != std::string_view::npos; ++found)
        if (found >= 8 && starts_with_ci(bytes.substr(found - 8), "boundary"))
            ++declarations;
    return boundary_lines * std::min(declarations, PARSER_NESTING) <= BOUNDARY_WORK;
}

std::string utf8_of(const std::string &text) {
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

struct HeaderEnd {
    std::size_t at = 0;  // where the body starts
    bool blank = false;  // ended by a blank line (included before `at`)
    bool crlf = false;   // the line before `at` ended with CR LF
    bool fields = false; // at least one field came before `at`
};

// Where the header section ends: after the blank line that ends it, at the first line that is
// neither a field nor a field's continuation (a body that follows its headers directly), or at the
// end of the source.
HeaderEnd header_end(std::string_view source) {
    std::size_t at = envelope_length(source);
    bool fields = false;
    bool crlf = false;
    while (at < source.size()) {
        auto end = source.find('\n', at);
        const auto next = end == std::string_view::npos ? source.size() : end + 1;
        auto line = source.substr(at, (end == std::string_view::npos ? source.size() : end) - at);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            return {next, true, crlf, fields};
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (continuation ? !fields : !is_field_line(line))
            return {at, false, crlf, fields};
        fields = true;
        crlf = end != std::string_view::npos && end > at && source[end - 1] == '\r';
        at = next;
    }
    return {source.size(), false, crlf, fields};
}

// The header section without an envelope line, up to the blank line or the first line that
// cannot belong to it.
std::string_view header_section(std::string_view source) {
    const auto start = envelope_length(source);
    return source.substr(start, header_end(source).at - start);
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view SPACE = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(SPACE) - first + 1));
}

} // namespace

Import Import::error(std::string reason) {
    Import import;
    import.kind = Kind::error;
    import.reason = std::move(reason);
    return import;
}

void to_json(support::Json &json, const Import &import) {
    json = support::Json::object();
    if (import.kind == Import::Kind::error) {
        json["kind"] = "error";
        json["reason"] = import.reason;
        return;
    }
    json["kind"] = "email";
    json["name"] = import.name;
    if (import.raw)
        json["raw"] = *import.raw;
    json["html"] = import.html ? support::Json(*import.html) : support::Json();
    json["text"] = import.text ? support::Json(*import.text) : support::Json();
    json["newWindow"] = import.newWindow;
}

void to_json(support::Json &json, const EmailHeader &header) {
    json = support::Json::object();
    json["name"] = header.name;
    json["value"] = header.value;
}

Import decode(std::string_view bytes, std::string name, bool new_window) {
    if (!parser_work_bounded(bytes))
        return Import::error("no-body");
    // A body that follows the headers without a blank line would be read as more headers and
    // lost: the parser is given the blank line the message left out.
    std::string repaired;
    std::string_view parsed = bytes;
    if (const auto end = header_end(bytes); end.fields && !end.blank && end.at < bytes.size()) {
        repaired.reserve(bytes.size() + 2);
        repaired.append(bytes.substr(0, end.at))
            .append(end.crlf ? "\r\n" : "\n")
            .append(bytes.substr(end.at));
        parsed = repaired;
    }
    auto found = platform::mime::message_bodies(parsed);
    if (!found)
        return Import::error(found.error());
    if (!*found)
        return Import::error("no-body");
    std::optional<std::string> html, text;
    if ((*found)->html)
        html = utf8_of(*(*found)->html);
    if ((*found)->text)
        text = utf8_of(*(*found)->text);
    const bool raw_sources = build_info::enabled("workspace.emlImport.rawSource");
    if (!html && !text && !raw_sources)
        return Import::error("no-body");
    if ((html && html->size() > BODY_LIMIT) || (text && text->size() > BODY_LIMIT))
        return Import::error("too-large");

    Import import;
    import.name = std::move(name);
    if (raw_sources)
        import.raw = support::lossy_utf8(bytes);
    import.html = std::move(html);
    import.text = std::move(text);
    import.newWindow = new_window;
    return import;
}

std::optional<std::vector<EmailHeader>> read_headers(std::string_view source) {
    // Only the header section goes to the parser; the body is never looked at.
    auto fields = platform::mime::header_fields(header_section(source));
    if (!fields || !*fields)
        return std::nullopt;
    std::vector<EmailHeader> headers;
    for (const auto &field : **fields)
        headers.push_back({standard_name(utf8_of(field.name)), trimmed(field.value)});
    return headers;
}

Result<std::vector<EmailHeader>> email_headers(std::string_view source) {
    for (const char *key :
         {"workspace.emlImport.enabled", "workspace.emlImport.rawSource", "workspace.emlImport.headers"})
        if (!build_info::enabled(key))
            return fail("Email import is disabled in this build");
    if (source.size() > MESSAGE_LIMIT)
        return fail("Email is too large");
    auto headers = read_headers(source);
    if (!headers)
        return fail("Could not read email headers");
    return std::move(*headers);
}

Result<Import> parse_eml_source(std::string_view source, std::string name) {
    for (const char *key :
         {"workspace.emlImport.enabled", "workspace.emlImport.rawSource", "workspace.emlImport.fileOpen"})
        if (!build_info::enabled(key))
            return fail("Email import is disabled in this build");
    if (source.size() > MESSAGE_LIMIT)
        return fail("Email is too large");
    return decode(source, std::move(name), false);
}

} // namespace eml
