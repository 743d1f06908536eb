#pragma once
// One page of a template connection's remote templates, and the provider_list command.
#include <optional>
#include <string>
#include <string_view>

#include "providers/providers.h"
#include "providers/connections.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace providers {

// {"resources": [...], "next": text or null}.
void to_json(support::Json &out, const Page &page);

// One page of the connection's templates (GET of the adapter's list path with its paging query).
// Blocks on the provider: call it from the blocking pool.
Result<Page> list(const Connection &connection, const std::string &key,
                  const std::optional<std::string> &cursor);
// The page in a provider's list reply, by its template adapter.
Result<Page> parse_page(std::string_view provider, const support::Json &reply,
                        const std::optional<std::string> &cursor);

// The command: credentials, cursor bounds ("Invalid page cursor"), and the listing between the
// "read" checks of the request context.
Result<Page> provider_list(std::string_view window, project::Workspace &workspace,
                           std::string_view connection, const std::optional<std::string> &cursor);

} // namespace providers
