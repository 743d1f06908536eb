#pragma once
// Project files attached to an assistant turn.
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace chat_files {

// One project file picked for the chat: its text in `content`, or an image as a data URL in
// `data`. A valid file carries exactly one of the two (checked with the turn's limits).
struct ContextFile {
    std::string path;
    std::optional<std::string> content;
    std::optional<std::string> data;

    // An object with `path` and optionally `content` and `data` (null allowed), or an array of
    // exactly those three values. `repeats` are the parse's repeated member names and `pointer`
    // the value's place in that document, so a repeated member is refused too.
    static Result<ContextFile> from_json(const support::Json &value,
                                         const support::RepeatedKeys &repeats = {},
                                         std::string_view pointer = "");
    // {path, content when present, data when present}
    support::Json to_json() const;
};

} // namespace chat_files
