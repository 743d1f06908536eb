#include "platform/mime.h"

#include "platform/module_loader.h"

namespace platform::mime {

namespace {

constexpr const char *MODULE = "lanternix-mime.so";

const Reader *reader() {
    return loaded_backend<Reader>(MODULE, "lanternix_mime_reader");
}

} // namespace

Result<Parsed> message_bodies(std::string_view message, LineEnds ends, std::size_t limit) {
    const Reader *parser = reader();
    if (!parser)
        return fail(module_failure(MODULE));
    return parser->bodies(message, ends, limit);
}

Result<std::optional<std::vector<Field>>> header_fields(std::string_view section) {
    const Reader *parser = reader();
    if (!parser)
        return fail(module_failure(MODULE));
    return parser->header_fields(section);
}

Result<ContentParameters> content_parameters(std::string_view value, std::size_t limit) {
    const Reader *parser = reader();
    if (!parser)
        return fail(module_failure(MODULE));
    return parser->content_parameters(value, limit);
}

} // namespace platform::mime
