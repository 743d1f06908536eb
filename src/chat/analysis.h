#pragma once
// Analysis requests: the model may ask the application for check outcomes or a visual attention
// estimate instead of answering at once; the facts come back in a later turn's `analysis` context.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace chat {
struct Source;
}

namespace chat_analysis {

// Whether the build offers the analysis kind "discovery", "checks" or "attention".
bool available(std::string_view kind);

// The `analysisRequest` piece of the answer schema; none when no requestable kind is available.
std::optional<support::Json> schema();

// The analysis paragraph of the turn instructions; empty when schema() gives none.
std::string guidance();

// The answer's `analysisRequest`: null for null, the request unchanged when it passes, else
// "chat_disabled" or "chat_analysis_invalid".
Result<support::Json> request(const support::Json &value);

// Checks an incoming `analysis` context against the turn's source (none: the turn has none).
Status validate_context(const support::Json &analysis, const chat::Source *source);

// General size limits of an analysis context: `depth` of `value`, `count` of values visited so far
// by the whole walk.
Status bounded(const support::Json &value, std::size_t depth, std::size_t &count);

} // namespace chat_analysis
