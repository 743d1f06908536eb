// The readers of HEAD's file, a loose reference's file and packed-refs on arbitrary bytes (anyone who
// can write the git folder writes them). What each reads back must be what the text says: HEAD's
// reference is a valid name that reads the same when written as git writes it, a commit is the id
// the text holds, and a packed line names exactly the reference asked for. A disagreement aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "git/head_ref.h"

namespace {

std::string hex(const git_oid &id) {
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto head = git::head_from_text(text)) {
        if (head->detached()) {
            if (text.find(hex(head->commit)) == std::string_view::npos)
                std::abort();
        } else {
            auto again = git::head_from_text("ref: " + head->reference + "\n");
            if (!again || again->reference != head->reference)
                std::abort();
        }
    }
    if (auto reference = git::reference_from_text(text))
        if (reference->commit.has_value() == !reference->reference.empty() ||
            (reference->commit && text.find(hex(*reference->commit)) == std::string_view::npos))
            std::abort();
    // The name asked for: the text's first line after its first space, as a packed line names it.
    const auto line = text.substr(0, text.find('\n'));
    const auto space = line.find(' ');
    const auto name = space == std::string_view::npos ? line : line.substr(space + 1);
    if (auto id = git::packed_reference(text, name))
        if (text.find(hex(*id) + " " + std::string(name)) == std::string_view::npos)
            std::abort();
    return 0;
}
