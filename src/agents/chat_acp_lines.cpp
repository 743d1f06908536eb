// The agent client protocol's line framing, apart from the session so it can be fuzzed alone.
#include "agents/chat_acp.h"

namespace chat::acp {

bool LineReader::line(std::string_view text, const Emit &emit) {
    auto parsed = support::parse_json(text);
    Message message;
    if (parsed)
        message.value = std::move(*parsed);
    else
        message.error = "chat_invalid_response";
    if (!emit(std::move(message)))
        stopped_ = true;
    return !stopped_;
}

bool LineReader::feed(std::string_view bytes, const Emit &emit) {
    if (stopped_)
        return false;
    // Nothing past one byte over the limit is kept: that byte alone proves the output too long.
    const std::size_t room = OUTPUT_LIMIT + 1 - taken_;
    if (bytes.size() > room)
        bytes = bytes.substr(0, room);
    const std::size_t base = taken_ - pending_.size(); // where pending_ starts in the output
    // What is pending holds no line feed: only the new bytes are searched, so a long line costs
    // one pass however it arrives.
    std::size_t search = pending_.size();
    taken_ += bytes.size();
    pending_.append(bytes);
    std::size_t from = 0;
    while (true) {
        auto end = pending_.find('\n', search);
        // A line that ends beyond the limit is never parsed.
        if (end == std::string::npos || base + end + 1 > OUTPUT_LIMIT)
            break;
        if (!line(std::string_view(pending_).substr(from, end + 1 - from), emit)) {
            pending_.clear();
            return false;
        }
        from = search = end + 1;
    }
    pending_.erase(0, from);
    if (taken_ > OUTPUT_LIMIT) {
        stopped_ = true;
        pending_.clear();
        emit(Message{std::nullopt, "chat_invalid_response"});
        return false;
    }
    return true;
}

void LineReader::finish(const Emit &emit) {
    if (!stopped_ && !pending_.empty())
        line(pending_, emit);
    pending_.clear();
    stopped_ = true;
}

} // namespace chat::acp
