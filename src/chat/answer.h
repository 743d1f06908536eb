#pragma once
// Checking a turn's input, cleaning the model's reply into the answer the interface receives, and
// proving that the proposed source edits apply exactly once to the open source.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace chat_context {
struct AssistantContext;
}

namespace chat {

struct Message;
struct Source;

// The turn's conversation and source: counts, sizes, path and extension of the source.
Status validate(const std::vector<Message> &messages, const Source *source);

// Whether the service (wire name) may propose edits to an open source in this build.
bool can_edit(std::string_view service, bool source_open);

// True for the "apply" edit mode (when allowed), false for none and "review".
Result<bool> automatic_edit_mode(const std::optional<std::string> &mode, bool edits);

// The model's reply as a checked answer object (members in key order), or the turn's error.
Result<support::Json> normalize_answer(std::string_view reply, bool edits);

// Anchors a lone spelling fix on its captured occurrence, then proves every edit applies exactly
// once, in order, to a working copy of the source within the size limits.
Status finish_edits(support::Json &answer, const Source *source,
                    const chat_context::AssistantContext &context);

} // namespace chat
