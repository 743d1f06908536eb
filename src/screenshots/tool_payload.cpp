/*
 * Unwraps a tool call's reply by precedence: a protocol error first, then a result flagged as
 * failed, then the structured content, which is moved out rather than copied.
 */
#include "screenshots/tool_payload.h"

#include <string>

namespace cloud {

using support::Json;

Result<Json> tool_payload(Json reply) {
    if (auto error = reply.find("error"); error != reply.end() && error->is_object())
        return fail("Lanternix could not complete the requested operation");
    Json result = nullptr;
    if (auto member = reply.find("result"); member != reply.end())
        result = std::move(*member);
    // Only a boolean true counts as failure; "isError": "true" or 1 is passed over, and the
    // content then decides between success and the last failure.
    if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean() && flag->get<bool>()) {
        std::string code = "request_rejected";
        if (auto content = result.find("structuredContent"); content != result.end() && content->is_object())
            if (auto member = content->find("code"); member != content->end() && member->is_string())
                code = member->get<std::string>();
        return fail("Lanternix rejected the request (" + code + ")");
    }
    if (auto content = result.find("structuredContent"); content != result.end())
        return std::move(*content);
    return fail("Lanternix did not return screenshot data");
}

} // namespace cloud
