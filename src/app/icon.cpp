/*
 * Links two ICNS containers into the program's read-only data and turns one of them into the Dock
 * image. A build flag and the way the executable was started choose the container; its entries are
 * then walked for the widest PNG, which is copied out and handed to the application. The theme
 * icon is a separate path that passes on a name and never touches the linked bytes.
 */
#include "app/icon.h"

#include <cstdint>

#include "app/bundle.h"
#include "context/build_info.h"
#include "platform/icon_theme.h"
#include "platform/imaging.h"
#include "platform/shell.h"

// The two ICNS files, linked in as they are (see scripts/make-build-icons).
asm(R"(
    .section .rodata
    .balign 16
lx_icon_normal_begin:
    .incbin "app/icons/lanternix.icns"
lx_icon_normal_end:
    .balign 16
lx_icon_development_begin:
    .incbin "app/icons/lanternix-development.icns"
lx_icon_development_end:
    .globl lx_icon_normal_begin, lx_icon_normal_end, lx_icon_development_begin, lx_icon_development_end
    .previous
)");

// These names must match the assembler labels above. Their addresses are what counts: end minus
// begin is the length of the file.
extern "C" const char lx_icon_normal_begin[], lx_icon_normal_end[];
extern "C" const char lx_icon_development_begin[], lx_icon_development_end[];

namespace app_icon {

namespace {

// Each byte passes through uint8_t because a plain char may be signed and would spread its sign
// over the higher bytes. The bytes 00 00 01 08 give 264. The caller makes sure that four bytes
// exist at the offset.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// The pixel width of a PNG from its header chunk; 0 when the header is not there.
std::uint32_t png_width(std::string_view png) {
    auto header = platform::imaging::png_header(png);
    return header ? static_cast<std::uint32_t>(header->width) : 0;
}

} // namespace

Family family(bool development_icon, bool from_app_bundle) {
    return development_icon && !from_app_bundle ? Family::Development : Family::Normal;
}

std::string_view icns(Family family) {
    if (family == Family::Development)
        return {lx_icon_development_begin, std::size_t(lx_icon_development_end - lx_icon_development_begin)};
    return {lx_icon_normal_begin, std::size_t(lx_icon_normal_end - lx_icon_normal_begin)};
}

Result<std::string> image_from_icns(std::string_view bytes) {
    // The size test must come first, since it keeps big_endian inside the data. The length field
    // counts the whole file, header included, so a cut file and one with trailing bytes both fail.
    if (bytes.size() < 8 || bytes.substr(0, 4) != "icns" || big_endian(bytes, 4) != bytes.size())
        return fail("not an icon image file");
    std::string_view best;
    std::uint32_t best_width = 0;
    for (std::size_t at = 8; at < bytes.size();) {
        if (bytes.size() - at < 8)
            return fail("truncated icon image entry");
        const std::uint32_t length = big_endian(bytes, at + 4);
        // An entry's length includes its own 8-byte header. A length of 0 would keep the loop in
        // place for ever, and comparing with the remaining bytes keeps the next offset within the
        // file.
        if (length < 8 || length > bytes.size() - at)
            return fail("truncated icon image entry");
        const auto data = bytes.substr(at + 8, length - 8);
        // An entry that is not a PNG has width 0 and never wins. With widths 128, 512 and 512, the
        // first 512 is kept.
        if (auto width = png_width(data); width > best_width) {
            best = data;
            best_width = width;
        }
        at += length;
    }
    if (best.empty())
        return fail("icon image file holds no PNG image");
    return std::string(best);
}

void apply_build_icon(shell::App &app) {
    const bool development_icon = build_info::enabled("workspace.developmentIcon");
    const bool from_app_bundle = running_from_app_bundle();
    if (!app.is_main_thread())
        return;
    auto image = image_from_icns(icns(family(development_icon, from_app_bundle)));
    if (image)
        app.set_application_icon(std::move(*image));
}

void name_theme_icon() {
    // An installed application put its icon into the desktop's theme, in every size a panel or
    // switcher asks for; a build tree's windows keep the build's image.
    if (running_from_app_bundle())
        platform::icon_theme::set_name(std::string(THEME_NAME));
}

} // namespace app_icon
