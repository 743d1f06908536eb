#pragma once
// The `provider_draft` command: the window's project check, the feature gates of its kinds, the
// request context, and the routing of each kind to its handler.
#include <filesystem>
#include <string_view>

#include "drafts/action.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}
namespace shell {
class App;
}
namespace providers::requests {
class RequestContext;
}

namespace provider_drafts::mailchimp_sections {
// The feature keys of a section operation: "operation_disabled" when one is off.
Status require(const Action &request);
} // namespace provider_drafts::mailchimp_sections

namespace provider_drafts {

// What a handler of the context-checked kinds works with.
struct Call {
    const providers::requests::RequestContext &context;
    std::filesystem::path drafts;   // the profile's draft-provider folder
    std::filesystem::path receipts; // this project's receipt folder
    std::filesystem::path root;     // the window's project
    std::string_view root_text;     // the root as the interface sent it
};

// The draft-provider folder of a profile folder.
std::filesystem::path drafts_folder(const std::filesystem::path &profile);

Result<support::Json> provider_draft(shell::App &app, std::string_view window, project::Workspace &workspace,
                                     std::string_view root, const Action &action);

} // namespace provider_drafts
