/*
 * Builds the sorted list of fixed-pitch font names for the editor's font setting, without
 * duplicates. Installed faces pass through a pitch filter, and each one that remains adds either
 * its family's name or its own. The collected names are then cleaned, sorted and stripped of
 * repeats, in that order. Nothing is kept between calls, and an error from the platform's font
 * listing ends the call.
 */
#include "menus/editor_fonts.h"

#include <algorithm>
#include <map>

#include "context/build_info.h"
#include "platform/fonts.h"
#include "support/unicode.h"

namespace editor_fonts {

// Each fixed-pitch face adds one name, so a family with four such faces adds its name four times
// and the steps after the loop reduce that to one.
Result<std::vector<std::string>> fonts_with() {
    if (!build_info::enabled("editor.fontFamily"))
        return fail("editor_fonts_disabled");
    std::vector<std::string> names;
    // Negative answers are stored too, so a family that is not fixed-pitch, or cannot be looked
    // up, is also asked about just once.
    std::map<std::string, bool> fixed_families; // each family is looked up once per call
    for (const auto &face : LX_TRY(platform::fonts::installed())) {
        // The family is the key for the lookup below, so a face without one is dropped even when
        // it has a name of its own.
        if (!face.fixed_pitch || face.family.empty())
            continue;
        auto known = fixed_families.find(face.family);
        if (known == fixed_families.end()) {
            // The family's own font may differ in pitch from the face at hand: a proportional
            // family can contain a single monospaced face.
            auto family = platform::fonts::family_face(face.family);
            // A lookup that gives no face counts as not fixed-pitch, so the face's own name is
            // used in that case as well.
            known = fixed_families.emplace(face.family, family && family->fixed_pitch).first;
        }
        // A family whose own font is not fixed-pitch is listed by the face's name instead.
        names.push_back(known->second ? face.family : face.name);
    }
    // The loop checked only that the family is not empty, so an empty face name can still be in
    // the list here. Names with a leading dot, which macOS uses for its internal system fonts, are
    // dropped too.
    std::erase_if(names, [](const std::string &name) { return name.empty() || name.starts_with('.'); });
    // Names are ordered without regard to case, then by their exact bytes. The second step matters
    // for the removal of repeats: with "Menlo", "menlo", "Menlo" a comparison on lower case alone
    // would treat all three as equal and could leave the two identical names apart.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        const auto la = support::unicode_lower(a), lb = support::unicode_lower(b);
        return la != lb ? la < lb : a < b;
    });
    // std::unique only removes neighbours that are equal, so this has to follow the sort. Names
    // that differ only in case both stay.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Tests the switch before delegating and gives the same error code as the function it calls, so a
// caller sees one answer for a disabled feature.
Result<std::vector<std::string>> editor_fonts() {
    if (!build_info::enabled("editor.fontFamily"))
        return fail("editor_fonts_disabled");
    return fonts_with();
}

} // namespace editor_fonts
