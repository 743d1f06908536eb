// GMime behind platform::mime, built as the module "lanternix-mime.so": the parser on a memory
// stream. It uses nothing of the core but header-only types.
#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "platform/mime.h"

namespace platform::mime {

namespace {

// Both entry points call this before any other GMime call. Threads that arrive together wait in
// call_once until the one running g_mime_init has finished.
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
// Owns one reference, not the object itself: GMime objects are reference-counted, so one that
// something else still refers to outlives this pointer.
template <class T> using Owned = std::unique_ptr<T, Unref>;

GMimeStream *memory_stream(std::string_view bytes) {
    return g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
}

std::string text_or_empty(const char *text) {
    return text ? std::string(text) : std::string();
}

// A part without a Content-Disposition is no attachment, so plain messages that never send the
// field still give their bodies.
bool is_attachment(GMimeObject *part) {
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(part);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// Compares ASCII letters without regard to case, whatever the locale, so "Text/HTML" matches
// "text", "html".
bool has_type(GMimeObject *part, const char *type, const char *subtype) {
    GMimeContentType *content_type = g_mime_object_get_content_type(part);
    if (!content_type)
        return false;
    const char *t = g_mime_content_type_get_media_type(content_type);
    const char *s = g_mime_content_type_get_media_subtype(content_type);
    return t && s && g_ascii_strcasecmp(t, type) == 0 && g_ascii_strcasecmp(s, subtype) == 0;
}

// The part must already be known to be a text part, as bodies() checks before the call. GMime
// hands over an allocated string, so it is copied before g_free. A null text becomes an empty
// string, which still counts as a body found.
std::string text_of(GMimeObject *part) {
    char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    std::string out = text_or_empty(text);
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
            // Pushed last to first, since the stack gives back the newest entry: children A, B, C
            // go on as C, B, A, and A comes off first. If A is itself a multipart, its children
            // are all visited before B.
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
                if (GMimeObject *child = g_mime_multipart_get_part(multipart, i))
                    stack.push_back(child);
        } else if (GMIME_IS_PART(part)) {
            parts.push_back(part);
        }
    }
    // These pointers hold no references, so they are good only while the message lives.
    return parts;
}

std::optional<Bodies> bodies(std::string_view bytes) {
    start_gmime();
    Owned<GMimeStream> stream(memory_stream(bytes));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return std::nullopt;
    Bodies found;
    for (GMimeObject *part : body_parts(message.get())) {
        if (!GMIME_IS_TEXT_PART(part) || is_attachment(part))
            continue;
        // The first part of each type wins. With plain, html, plain, the loop ends after the
        // second part and the third is never decoded.
        if (!found.html && has_type(part, "text", "html"))
            found.html = text_of(part);
        else if (!found.text && has_type(part, "text", "plain"))
            found.text = text_of(part);
        if (found.html && found.text)
            break;
    }
    // A message that parsed but has no such part gives a Bodies with both members unset, distinct
    // from the nullopt of a failed parse.
    return found;
}

std::optional<std::vector<Field>> fields(std::string_view section) {
    start_gmime();
    Owned<GMimeStream> stream(memory_stream(section));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Owned<GMimeObject> part(g_mime_parser_construct_part(parser.get(), nullptr));
    if (!part)
        return std::nullopt;
    // Repeated names stay separate entries, in the order of the header list.
    std::vector<Field> out;
    GMimeHeaderList *list = g_mime_object_get_header_list(part.get());
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
        if (!header)
            continue;
        // The value as unstructured text: encoded words decoded, folded lines joined, never
        // reinterpreted as addresses or dates.
        out.push_back(
            {text_or_empty(g_mime_header_get_name(header)), text_or_empty(g_mime_header_get_value(header))});
    }
    return out;
}

constexpr Reader READER{bodies, fields};

} // namespace

} // namespace platform::mime

// The C linkage keeps the symbol's name unmangled, so it can be looked up by that name. The table
// has static storage, so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const platform::mime::Reader *lanternix_mime_reader() {
    return &platform::mime::READER;
}
