// The message reader: GMime on a memory stream. Kept apart from the window side of the import so
// that the fuzz target links only this and GMime.
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "context/build_info.h"
#include "editor/eml.h"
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

void start_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
    void operator()(void *object) const {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using Owned = std::unique_ptr<T, Unref>;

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

GMimeStream *memory_stream(std::string_view bytes) {
    return g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
}

std::string utf8_of(const char *text) {
    return text ? support::lossy_utf8(text) : std::string();
}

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
    return t && s && support::ascii_iequal(t, type) && support::ascii_iequal(s, subtype);
}

std::string text_of(GMimeObject *part) {
    char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    std::string out = utf8_of(text);
    g_free(text);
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

// The header section and the blank line that ends it; the whole source when none ends it.
std::string_view header_section(std::string_view source) {
    std::size_t at = 0;
    while (at < source.size()) {
        auto end = source.find('\n', at);
        if (end == std::string_view::npos)
            return source;
        auto line = source.substr(at, end - at);
        if (line.empty() || line == "\r")
            return source.substr(0, end + 1);
        at = end + 1;
    }
    return source;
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
    start_gmime();
    Owned<GMimeStream> stream(memory_stream(bytes));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return Import::error("no-body");

    std::optional<std::string> html, text;
    for (GMimeObject *part : body_parts(message.get())) {
        if (!GMIME_IS_TEXT_PART(part) || is_attachment(part))
            continue;
        if (!html && has_type(part, "text", "html"))
            html = text_of(part);
        else if (!text && has_type(part, "text", "plain"))
            text = text_of(part);
        if (html && text)
            break;
    }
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
    start_gmime();
    // Only the header section goes to the parser; the body is never looked at.
    Owned<GMimeStream> stream(memory_stream(header_section(source)));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeObject> part(g_mime_parser_construct_part(parser.get(), nullptr));
    if (!part)
        return std::nullopt;
    std::vector<EmailHeader> headers;
    GMimeHeaderList *list = g_mime_object_get_header_list(part.get());
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
        if (!header)
            continue;
        // The value as unstructured text: encoded words decoded, folded lines joined, never
        // reinterpreted as addresses or dates.
        headers.push_back({standard_name(utf8_of(g_mime_header_get_name(header))),
                           trimmed(utf8_of(g_mime_header_get_value(header)))});
    }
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
