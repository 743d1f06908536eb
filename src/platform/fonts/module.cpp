// fontconfig behind platform::fonts, built as the module "lanternix-fonts.so" that the font list
// loads on first use. It uses nothing of the core but header-only types.
#include <fontconfig/fontconfig.h>

#include <memory>

#include "platform/fonts_module.h"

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

// The faces of `family` (none: every face), each with the objects we read and its style.
Result<std::vector<std::pair<Face, std::string>>> list(const std::optional<std::string> &family) {
    std::unique_ptr<FcPattern, Destroy> pattern(FcPatternCreate());
    if (family)
        FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8 *>(family->c_str()));
    if (!FcInit())
        return fail("font list is unavailable");
    std::unique_ptr<FcObjectSet, Destroy> objects(
        FcObjectSetBuild(FC_POSTSCRIPT_NAME, FC_FAMILY, FC_SPACING, FC_STYLE, FC_FILE, FC_INDEX, nullptr));
    std::unique_ptr<FcFontSet, Destroy> set(FcFontList(nullptr, pattern.get(), objects.get()));
    if (!set)
        return fail("font list is unavailable");
    std::vector<std::pair<Face, std::string>> faces;
    for (int i = 0; i < set->nfont; ++i)
        faces.emplace_back(face_of(set->fonts[i]), text(set->fonts[i], FC_STYLE));
    return faces;
}

constexpr Fontconfig FONTCONFIG{list};

} // namespace

} // namespace platform::fonts

extern "C" __attribute__((visibility("default"))) const platform::fonts::Fontconfig *
lanternix_fonts_fontconfig() {
    return &platform::fonts::FONTCONFIG;
}
