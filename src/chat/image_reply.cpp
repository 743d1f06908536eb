// The reader of the image-edit API's reply, kept apart from the rest of the edits: it takes outside
// input and is fuzzed on its own.
#include "chat/images.h"
#include "support/base64.h"
#include "support/json.h"

namespace chat_images {

Result<std::string> read_edit_reply(std::string_view body) {
    const auto bad = [] { return fail("chat_image_response"); };
    auto json = support::parse_json(body);
    if (!json || !json->is_object())
        return bad();
    auto data_member = json->find("data");
    if (data_member == json->end() || !data_member->is_array() || data_member->empty())
        return bad();
    const Json &first = data_member->front();
    if (!first.is_object())
        return bad();
    auto b64 = first.find("b64_json");
    if (b64 == first.end() || !b64->is_string())
        return bad();
    const std::string &text = b64->get_ref<const std::string &>();
    if (text.empty() || text.size() > B64_LIMIT)
        return bad();
    auto bytes = support::base64_decode_padded(text);
    if (!bytes)
        return bad();
    return std::move(*bytes);
}

} // namespace chat_images
