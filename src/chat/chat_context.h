#pragma once
// What the interface attaches to an assistant turn: the task, the selection, findings and check
// results, analysis and preview data, a settings snapshot, the repository position, screenshots
// and project files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_files.h"
#include "support/json.h"
#include "support/result.h"

namespace chat {
struct Source;
}

namespace chat_context {

// A screenshot of the e-mail attached to the turn.
struct AssistantImage {
    std::string label;      // caption shown to the model
    std::string path;       // project-relative path of the captured source
    std::string sourceHash; // SHA-256 of that source at capture time, 64 hexadecimal digits
    std::string data;       // "data:image/png;base64,..." (or image/jpeg, image/webp)

    // An object with all four members or an array of exactly four strings.
    static Result<AssistantImage> from_json(const support::Json &value,
                                            const support::RepeatedKeys &repeats = {},
                                            std::string_view pointer = "");
};

// The `assistant` argument of a turn. Every member may be left out; null reads as absent except
// for `images` and `files`, which must be arrays when given.
struct AssistantContext {
    std::optional<std::string> intent;
    std::optional<std::string> selection;
    std::optional<support::Json> finding;
    std::optional<support::Json> checks;
    std::optional<support::Json> analysis;
    std::optional<support::Json> preview;
    std::optional<support::Json> appSettings;
    std::optional<std::string> git;
    std::vector<AssistantImage> images;
    std::vector<chat_files::ContextFile> files;

    // An object of the ten members above, or an array of up to ten values in that order (missing
    // trailing values are empty). Unknown, repeated or wrongly typed members fail the reading.
    // `repeats` and `pointer` locate the value in the parsed argument document (see ContextFile).
    static Result<AssistantContext> from_json(const support::Json &value,
                                              const support::RepeatedKeys &repeats = {},
                                              std::string_view pointer = "");

    // Whether the turn may edit `source` (none: never): a present finding, a `review` member of
    // the checks and, when screenshots are attached, every screenshot must name the source's path
    // and the lower-case SHA-256 of its content; screenshots also need the screenshot-fix feature.
    bool allows_edits(const chat::Source *source) const;
};

} // namespace chat_context
