// The Helo workspace.
#include "providers/providers_helo.h"

namespace providers::helo {

Result<std::vector<support::Json>> sync_links(const std::filesystem::path &, std::string_view) {
    // The workspace keeps no records in this build yet.
    return std::vector<support::Json>();
}

} // namespace providers::helo
