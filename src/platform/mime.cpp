/*
 * Forwards each MIME reading to a table of functions fetched from a loadable module. When the
 * table cannot be had, each call returns an error built from the module's name instead of a
 * result.
 */
#include "platform/mime.h"

#include "platform/module_loader.h"

namespace platform::mime {

namespace {

constexpr const char *MODULE = "lanternix-mime.so";

const Reader *reader() {
    return loaded_backend<Reader>(MODULE, "lanternix_mime_reader");
}

} // namespace

Result<Parsed> message_bodies(std::string_view message, LineEnds ends, std::size_t limit,
                              std::size_t body_limit, CpuBudget &budget) {
    const Reader *parser = reader();
    if (!parser)
        return fail(module_failure(MODULE));
    return parser->bodies(message, ends, limit, body_limit, budget);
}

Result<std::optional<std::vector<Field>>> header_fields(std::string_view section, CpuBudget &budget) {
    const Reader *parser = reader();
    if (!parser)
        return fail(module_failure(MODULE));
    // The module returns a plain optional here, which the Result wraps: an empty optional is still
    // a success, and the only error this function makes is the missing module.
    return parser->header_fields(section, budget);
}

Result<ContentParameters> content_parameters(std::string_view value, std::size_t limit, CpuBudget &budget) {
    const Reader *parser = reader();
    if (!parser)
        return fail(module_failure(MODULE));
    return parser->content_parameters(value, limit, budget);
}

} // namespace platform::mime
