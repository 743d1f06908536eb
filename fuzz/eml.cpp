// The .eml reader: the input is a message as a file or the interface would hand it over, read for
// its bodies and for its header section.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "editor/eml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view message(reinterpret_cast<const char *>(data), size);
    (void)eml::decode(message, "Email", false);
    (void)eml::read_headers(message);
    return 0;
}
