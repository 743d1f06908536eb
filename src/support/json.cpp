#include "support/json.h"

#include <set>
#include <vector>

namespace support {

Status check_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return fail("JSON nests deeper than " + std::to_string(limit) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

Result<Json> parse_json(std::string_view text, ParseOptions options) {
    LX_TRY_VOID(check_depth(text));
    try {
        if (!options.refuse_duplicate_keys)
            return Json::parse(text);
        // Track member names per open object; the parser callback sees keys before values.
        std::vector<std::set<std::string>> seen;
        std::string duplicate;
        auto cb = [&](int, Json::parse_event_t event, Json &parsed) {
            switch (event) {
            case Json::parse_event_t::object_start:
                seen.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!seen.empty())
                    seen.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second &&
                    duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            default:
                break;
            }
            return true;
        };
        Json value = Json::parse(text, cb);
        if (!duplicate.empty())
            return fail("duplicate key " + duplicate);
        return value;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}

std::string dump(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace support
