// The SVG check of project images sent to the screenshot service, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "screenshots/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    (void)screenshot_assets::svg(std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
