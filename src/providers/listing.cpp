/*
 * Fetches one page of a connection's remote templates. The command resolves the window's context
 * and the stored key, bounds the cursor, then runs the listing between two checks of the context.
 * The provider's template adapter supplies the path, the paging query and the reader of the reply.
 */
#include "listing.h"

#include "providers/adapters.h"
#include "providers/requests.h"
#include "providers/wire.h"
#include "support/decimal.h"

namespace providers {

namespace {

constexpr std::size_t CURSOR_LIMIT = 1024;

// Helo pages by a 32-bit offset: decimal digits after one optional "+".
bool helo_cursor(std::string_view cursor) {
    // 4294967295 passes and 4294967296 does not; text that read_u64 cannot read is refused too.
    auto offset = support::read_u64(cursor);
    return offset && *offset <= 4'294'967'295ull;
}

} // namespace

void to_json(support::Json &out, const Page &page) {
    out = support::Json::object();
    out["resources"] = page.resources;
    out["next"] = page.next ? support::Json(*page.next) : support::Json(nullptr);
}

Result<Page> parse_page(std::string_view provider, const support::Json &reply,
                        const std::optional<std::string> &cursor) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(provider));
    return record->page(reply, cursor);
}

Result<Page> list(const Connection &connection, const std::string &key,
                  const std::optional<std::string> &cursor) {
    const auto *record = LX_TRY(provider_adapters::template_adapter(connection.provider));
    auto query = wire::TemplateAdapter::query(record->paging.kind, cursor);
    auto reply = LX_TRY(request(connection, key, "GET", record->list_path, query, std::nullopt));
    return parse_page(connection.provider, reply, cursor);
}

Result<Page> provider_list(std::string_view window, project::Workspace &workspace, std::string_view id,
                           const std::optional<std::string> &cursor) {
    auto context = LX_TRY(requests::RequestContext::make(window, workspace));
    auto [connection, key] = LX_TRY(credentials(context.directory(), id));
    // The cursor comes from the caller, so it is bounded before it reaches a provider URL. Helo
    // cursors must pass both tests.
    if (cursor && ((connection.provider == "helo" && !helo_cursor(*cursor)) || cursor->size() > CURSOR_LIMIT))
        return fail("Invalid page cursor");
    // The same guard serves as both checks, so a page is not returned once the context no longer
    // holds.
    auto guard = [&] { return context.current(connection, "read"); };
    return requests::checked([&] { return list(connection, key, cursor); }, guard, guard);
}

} // namespace providers
