#pragma once
// Ideas for a user who asks the assistant what they can do: recognising the request, the offered
// tasks and project files shown to the model, and the final list of ideas.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace chat_suggestions {

// Whether the user's last message asks for ideas ("What can I do?", "¿Qué puedo hacer aquí?").
bool requested(std::string_view text);

// "email", "code", "image" or "document" by the path's last extension (ASCII case folded).
std::optional<std::string_view> kind(std::string_view path);

// {capabilities, files, sharing, truncated}, or null while suggestions are off. Walks the project
// (at most 2,000 entries, 10 levels): call it on the blocking pool.
support::Json catalogue(const std::optional<std::filesystem::path> &root,
                        const std::optional<std::string> &source, std::string_view service);

// Replaces the model's parsed answer with {message, suggestions, edits, action}: the model's valid
// ideas for offered tasks, or the built-in ones.
void finish(support::Json &answer, const support::Json &catalogue, std::string_view locale);

} // namespace chat_suggestions
