#pragma once
// Chat images and drop areas of the assistant, per window.

namespace chat_images {

// Chat images and chat drop areas per window; empty at start-up.
struct ChatImages {};

} // namespace chat_images
