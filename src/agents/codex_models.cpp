#include "agents/codex_models.h"

#include "agents/chat_adapters.h"
#include "context/build_info.h"

namespace codex_models {
namespace {

constexpr std::size_t MAX_PART = 200;

bool alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 200 bytes, beginning with a letter or digit, only letters, digits and "-./:_".
bool plain(std::string_view text) {
    if (text.empty() || text.size() > MAX_PART || !alnum(text[0]))
        return false;
    for (char c : text)
        if (!alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_')
            return false;
    return true;
}

} // namespace

bool valid_agent_id(std::string_view service, std::string_view id) {
    if (plain(id))
        return true;
    if (id.size() > MAX_PART || (service != "claudeCode" && service != "cursor") || id.empty() ||
        id.back() != ']')
        return false;
    std::string_view inner = id.substr(0, id.size() - 1);
    auto open = inner.find('[');
    if (open == std::string_view::npos || !plain(inner.substr(0, open)))
        return false;
    std::string_view list = inner.substr(open + 1);
    while (true) {
        auto comma = list.find(',');
        std::string_view piece = list.substr(0, comma);
        auto equals = piece.find('=');
        bool ok = equals == std::string_view::npos
                      ? plain(piece)
                      : plain(piece.substr(0, equals)) && plain(piece.substr(equals + 1));
        if (!ok)
            return false;
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}

Result<std::optional<std::string>> validate_request(std::string_view service,
                                                    const std::optional<std::string> &model) {
    if (!model)
        return std::nullopt;
    const auto *row = chat::adapters::capabilities(service);
    if (!row || !row->modelFlag)
        return fail("codex_model_invalid");
    if (!build_info::enabled(*row->modelFlag))
        return fail("codex_model_disabled");
    if (!valid_agent_id(service, *model))
        return fail("codex_model_invalid");
    return model;
}

} // namespace codex_models
