// Which file names are snippets: kept apart from the library so that the project's source rules
// (and what links them) need nothing of git, TOML or the application.
#include "editor/snippets.h"

namespace snippets {

bool is_snippet_file(std::string_view name) {
    constexpr std::string_view SUFFIX = ".html.snippet";
    if (name.size() < SUFFIX.size())
        return false;
    std::string_view tail = name.substr(name.size() - SUFFIX.size());
    for (size_t i = 0; i < SUFFIX.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != SUFFIX[i])
            return false;
    }
    return true;
}

} // namespace snippets
