// The agent client protocol's line reader: the input is an agent's standard output, fed in pieces
// whose sizes come from the input itself, so lines split anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/chat_acp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::size_t messages = 0;
    auto emit = [&](chat::acp::Message message) {
        // A message is either a value or an error code, never neither.
        if (!message.value && message.error.empty())
            std::abort();
        ++messages;
        return true;
    };
    chat::acp::LineReader reader;
    bool reading = true;
    while (reading && !rest.empty()) {
        auto take = rest.substr(0, piece);
        rest.remove_prefix(take.size());
        reading = reader.feed(take, emit);
    }
    if (reading)
        reader.finish(emit);
    // Never more messages than lines plus the one closing error.
    if (messages > size + 1)
        std::abort();
    return 0;
}
