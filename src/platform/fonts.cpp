#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <memory>

namespace platform::fonts {

namespace {

struct Destroy {
    void operator()(FcPattern *p) const { FcPatternDestroy(p); }
    void operator()(FcObjectSet *s) const { FcObjectSetDestroy(s); }
    void operator()(FcFontSet *s) const { FcFontSetDestroy(s); }
};

std::string text(FcPattern *pattern, const char *object) {
    FcChar8 *value = nullptr;
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value)
        return {};
    return reinterpret_cast<const char *>(value);
}

Face face_of(FcPattern *pattern) {
    Face face;
    face.name = text(pattern, FC_POSTSCRIPT_NAME);
    face.family = text(pattern, FC_FAMILY);
    int spacing = FC_PROPORTIONAL;
    if (FcPatternGetInteger(pattern, FC_SPACING, 0, &spacing) == FcResultMatch)
        face.fixed_pitch = spacing >= FC_MONO;
    return face;
}

// The faces matching `pattern`, each with the objects we read and its style.
Result<std::vector<std::pair<Face, std::string>>> list(FcPattern *pattern) {
    if (!FcInit())
        return fail("font list is unavailable");
    std::unique_ptr<FcObjectSet, Destroy> objects(
        FcObjectSetBuild(FC_POSTSCRIPT_NAME, FC_FAMILY, FC_SPACING, FC_STYLE, FC_FILE, FC_INDEX, nullptr));
    std::unique_ptr<FcFontSet, Destroy> set(FcFontList(nullptr, pattern, objects.get()));
    if (!set)
        return fail("font list is unavailable");
    std::vector<std::pair<Face, std::string>> faces;
    for (int i = 0; i < set->nfont; ++i)
        faces.emplace_back(face_of(set->fonts[i]), text(set->fonts[i], FC_STYLE));
    return faces;
}

} // namespace

Result<std::vector<Face>> installed() {
    std::unique_ptr<FcPattern, Destroy> all(FcPatternCreate());
    auto faces = LX_TRY(list(all.get()));
    std::vector<Face> out;
    for (auto &[face, style] : faces)
        out.push_back(std::move(face));
    return out;
}

std::optional<Face> family_face(std::string_view family) {
    std::unique_ptr<FcPattern, Destroy> pattern(FcPatternCreate());
    const std::string name(family);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8 *>(name.c_str()));
    auto faces = list(pattern.get());
    if (!faces || faces->empty())
        return std::nullopt;
    for (auto &[face, style] : *faces)
        if (style == "Regular" || style == "Book")
            return face;
    return faces->front().first;
}

} // namespace platform::fonts
