#pragma once
// The reading of a tool call's JSON-RPC reply from the maker's MCP endpoint.
#include "support/json.h"
#include "support/result.h"

namespace cloud {

// The tool's structured content (any JSON value, null included), or one fixed error text: the
// reply carries an error object; the tool flagged its result as an error (with the string "code"
// of its structured content, else "request_rejected"); or the result has no structured content.
// The tool's own message texts are never passed on.
Result<support::Json> tool_payload(support::Json reply);

} // namespace cloud
