#pragma once
// What every assistant turn sends the model: the base instructions, and the conversation with the
// turn's context text and images on its last message, in the hosted APIs' message forms.
#include <string>
#include <string_view>
#include <vector>

#include "chat/provider_replies.h"
#include "support/json.h"
#include "support/result.h"

namespace chat_context {
struct AssistantContext;
}

namespace chat {

struct Message;
struct Service;
struct Source;

// The base instructions of a turn: the edit paragraph, the head with the available actions, the
// paragraphs of the enabled features, then the settings and analysis paragraphs. `language` is
// "English" or "Spanish"; `automatic` is the apply edit mode outside ideas requests.
std::string guidance(const Service &service, const Source *source,
                     const chat_context::AssistantContext &context, std::string_view language,
                     bool automatic);

// The conversation as the API's message list: {content, role} objects, the last one's content
// followed directly by `context_text` and, with images, turned into a text part and one part per
// image. "chat_invalid_request" for no messages or an image an Anthropic part cannot carry.
Result<support::Json> model_input(Api api, std::string_view context_text,
                                  const std::vector<Message> &messages,
                                  const chat_context::AssistantContext &context);

} // namespace chat
