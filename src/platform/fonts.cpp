/*
 * Answers font questions by asking a separately loaded module for the faces and dropping the style
 * names that come with them. Both public calls go through list, so a module that does not load and
 * a fontconfig that does not start give the same error there.
 */
#include "platform/fonts.h"

#include "platform/fonts_module.h"
#include "platform/module_loader.h"

namespace platform::fonts {

namespace {

constexpr const char *MODULE = "lanternix-fonts.so";

// fontconfig is a module of its own, loaded with the first font list.
Result<std::vector<std::pair<Face, std::string>>> list(const std::optional<std::string> &family) {
    const auto *fontconfig = loaded_backend<Fontconfig>(MODULE, "lanternix_fonts_fontconfig");
    if (!fontconfig)
        return fail("font list is unavailable");
    return fontconfig->list(family);
}

} // namespace

Result<std::vector<Face>> installed() {
    auto faces = LX_TRY(list(std::nullopt));
    std::vector<Face> out;
    for (auto &[face, style] : faces)
        out.push_back(std::move(face));
    return out;
}

std::optional<Face> family_face(std::string_view family) {
    auto faces = list(std::string(family));
    if (!faces || faces->empty())
        return std::nullopt;
    // The first match in fontconfig's order wins: a family listed as Bold, Book, Regular gives
    // Book.
    for (auto &[face, style] : *faces)
        if (style == "Regular" || style == "Book")
            return face;
    return faces->front().first;
}

} // namespace platform::fonts
