#pragma once
// Rendered previews of remote templates.
#include <string>

#include "support/json.h"

namespace providers::preview {

// The SHA-256 (64 lowercase hex digits) of the template object's compact text, members in byte
// order, with `attributes` null when missing and its `screenshot_url` left out: a screenshot link
// the provider refreshes on every read does not make the template look changed.
std::string fingerprint(const support::Json &template_object);

} // namespace providers::preview
