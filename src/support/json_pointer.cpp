/*
 * Resolves a JSON pointer by stepping down from the root one token at a time, copying no values:
 * the result points into the caller's value and must not outlive it.
 */
#include "support/json_pointer.h"

#include <string>

namespace support {

const Json *find_pointer(const Json &value, std::string_view pointer) {
    const Json *at = &value;
    while (!pointer.empty()) {
        if (pointer.front() != '/')
            return nullptr;
        pointer.remove_prefix(1);
        std::size_t end = pointer.find('/');
        std::string_view raw = pointer.substr(0, end);
        // The rest keeps its leading slash for the next round's check, so "/a/" ends with an empty
        // token, which names the member "".
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token += raw[i];
            } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                // A single pass decodes each escape once: "~01" becomes "~1", not "/".
                token += raw[++i] == '0' ? '~' : '/';
            } else {
                return nullptr;
            }
        }
        if (at->is_object()) {
            auto found = at->find(token);
            if (found == at->end())
                return nullptr;
            at = &*found;
        } else if (at->is_array()) {
            // Nineteen digits always fit 64 bits, so stoull cannot throw; "01" and "-" name no
            // element.
            if (token.empty() || token.size() > 19 || (token.size() > 1 && token.front() == '0') ||
                token.find_first_not_of("0123456789") != std::string::npos)
                return nullptr;
            std::size_t index = std::stoull(token);
            if (index >= at->size())
                return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
    }
    return at;
}

} // namespace support
