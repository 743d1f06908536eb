/*
 * Walks a "/"-separated path once, refusing it at the first empty or hidden piece, and takes the
 * extension from the last one.
 */
#include "agents/source_paths.h"

namespace agent {

std::optional<std::string> source_extension(std::string_view path) {
    std::string_view last;
    for (std::string_view rest = path;;) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (piece.empty() || piece.front() == '.')
            return std::nullopt;
        if (slash == std::string_view::npos) {
            last = piece;
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    // No piece begins with a dot, so "a.tar.GZ" gives "gz", while "a." gives an empty string
    // rather than none.
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    std::string ext(last.substr(dot + 1));
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

} // namespace agent
