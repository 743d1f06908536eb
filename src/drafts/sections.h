#pragma once
// Mailchimp sections: one editable section of an HTML user template, or of a draft campaign built
// from it, read and written. Every write is tied to the fingerprint the user reviewed and read back
// after; a campaign's plain text is kept on disk before a section write may change it, and put back
// afterwards. An outcome that cannot be confirmed is reported, never retried.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drafts/action.h"
#include "drafts/api.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace provider_drafts::mailchimp_sections {

struct SectionTemplate {
    std::string name;
    std::string edited_at;
    support::Json sections; // name -> HTML, keys in byte order
    std::string fingerprint;
};
void to_json(support::Json &out, const SectionTemplate &value);

struct SectionDraft {
    std::string name;
    std::string html;
    std::string audience;
    std::optional<std::string> plain_text;
    std::optional<std::string> plain_text_backup;
    std::string fingerprint;
};
void to_json(support::Json &out, const SectionDraft &value);

Result<SectionTemplate> template_of(const Api &api, std::uint64_t id);
Result<SectionDraft> draft(const Api &api, std::string_view campaign, std::uint64_t template_id);
Result<std::string> draft_audience(const support::Json &campaign, std::uint64_t template_id);
Status check_section(const SectionTemplate &value, std::string_view reviewed, std::string_view section,
                     std::string_view content);
support::Json draft_payload(std::uint64_t template_id, std::string_view section, std::string_view content);
// A write whose outcome cannot be known becomes "section_write_unverified".
std::string write_error(std::string_view code);

// `check` runs before every remote write: the profile, the window's project and the account.
Result<support::Json> run(const Action &request, const Api &api, const std::filesystem::path &folder,
                          const std::function<Status()> &check);

Result<support::Json> handle(std::string_view window, project::Workspace &workspace, std::string_view root,
                             const Action &request, const std::string &connection);

} // namespace provider_drafts::mailchimp_sections
