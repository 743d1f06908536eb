// The checks a draft request makes against the window's project and its repository.
#include "context/build_info.h"
#include "git/git.h"
#include "project/project.h"
#include "drafts/drafts.h"
#include "support/unicode.h"

namespace provider_drafts {

// The extension picks the feature key, so a format that is switched off in this build is refused
// just like an unknown extension.
bool email_path(std::string_view path) {
    auto extension = project::extension(fs::path(std::string(path)));
    if (!extension)
        return false;
    if (*extension == "html" || *extension == "htm")
        return build_info::enabled("email.formats.html");
    if (*extension == "mjml")
        return build_info::enabled("email.formats.mjml");
    return false;
}

Result<fs::path> root_for(std::string_view window, project::Workspace &workspace, std::string_view root) {
    // `entry` stays in scope to the end, so the path is compared and copied out under one lock.
    auto entry = LX_TRY(workspace.lock(window));
    const auto &current = *entry;
    if (!current || !project::same_path(*current, fs::path(std::string(root))))
        return fail("wrong_workspace");
    // Returns the workspace's own path rather than the caller's text, so later file access builds
    // on the stored project.
    return *current;
}

Status checked_source(const fs::path &root, const Source &source, const Content &content) {
    auto refuse = [] { return fail("invalid_source"); };
    // These checks need only the request, so they run before the repository is opened. The limit
    // is inclusive: 2,097,152 bytes pass and one more is refused, counted separately for the HTML
    // and the head CSS.
    if (!email_path(source.path) || support::trim_unicode(content.html).empty() ||
        content.html.size() > HTML_LIMIT || (content.head_css && content.head_css->size() > HTML_LIMIT))
        return refuse();
    auto repository = git::repository(root);
    if (!repository)
        return refuse();
    // A failed read and a successful read with an empty answer are both refused.
    auto found = git::read_revision(**repository, root, source.path, std::string_view(source.commit));
    if (!found || !*found)
        return refuse();
    return {};
}

} // namespace provider_drafts
