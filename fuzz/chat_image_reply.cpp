// The reader of the image-edit API's reply on arbitrary bytes: JSON of any shape, any member types,
// base64 of any spelling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    (void)chat_images::read_edit_reply(std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
