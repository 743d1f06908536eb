// The Codex app-server's model-list pages and the model-id test on arbitrary bytes: every page the
// reader accepts holds only ids and names that pass their own checks again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/codex_models.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    for (auto service : {"codex", "claudeCode", "cursor"})
        (void)codex_models::valid_agent_id(service, text);
    auto value = support::parse_json(text);
    if (!value)
        return 0;
    auto page = codex_models::page(*value);
    if (!page)
        return 0;
    for (const auto &model : page->models)
        if (!codex_models::valid_agent_id("codex", model.id) || model.name.empty() || model.name.size() > 240)
            std::abort();
    if (page->next_cursor && page->models.empty() && value->at("data").empty())
        std::abort();
    return 0;
}
