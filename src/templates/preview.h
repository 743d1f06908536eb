#pragma once
// Previews of remote templates: the provider's own render where it has one, otherwise the stored
// HTML, shown only while the template is still the one the user reviewed. Preview HTML is data for
// the interface's preview frame: nothing here renders, parses or stores it.
#include <optional>
#include <string>
#include <string_view>

#include "providers/providers.h"
#include "providers/connections.h"
#include "providers/wire.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}
namespace providers::requests {
class RequestContext;
}

namespace providers::preview {

inline constexpr std::size_t HTML_LIMIT = 2'097'152;

// The SHA-256 (64 lowercase hex digits) of the template object's compact text, members in byte
// order, with `attributes` null when missing and its `screenshot_url` left out: a screenshot link
// the provider refreshes on every read does not make the template look changed.
std::string fingerprint(const support::Json &template_object);

struct Readback {
    Snapshot snapshot;
    std::string fingerprint; // the preview fingerprint when the adapter makes one, else the snapshot's
    std::optional<std::string> subject;
};

struct Preview {
    std::string html;
    std::string name;
    std::optional<std::string> subject; // left out of the JSON when none
    std::string fingerprint;
    bool rendered = false;
    bool empty_context = false;
};
void to_json(support::Json &out, const Preview &preview);

// The provider may preview for `operation` ("render", "screenshotQa") in this build:
// "unknown_provider", "operation_disabled", or the registry's refusal.
Status require(std::string_view provider, std::string_view operation);
// The adapter's snapshot of a detail reply with the fingerprint and subject a preview compares.
Result<Readback> readback(std::string_view provider, const support::Json &reply);
// The provider's render call for the template, none when it has no render endpoint.
Result<std::optional<wire::Request>> render_request(std::string_view provider, std::string_view resource);
// The rendered HTML in a render reply, bounded; "unexpected_response" when there is none.
Result<std::string> rendered_html(std::string_view provider, std::string_view resource,
                                  const support::Json &reply);
// The text unchanged unless it is blank after trimming Unicode white space
// ("no_editable_provider_html", asked first) or longer than 2 MiB ("template_output_too_large").
Result<std::string> bounded_html(std::string_view html);

// The two remote steps of a preview.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<Readback> read(std::string_view resource) = 0;
    virtual Result<support::Json> render(const wire::Request &request) = 0;
};

// The transport of one command call: every request between two checks of the request context.
class Network final : public Transport {
public:
    Network(const requests::RequestContext &context, Connection connection, std::string key,
            std::string operation);
    Result<Readback> read(std::string_view resource) override;
    Result<support::Json> render(const wire::Request &request) override;

private:
    Status guard() const;
    const requests::RequestContext &context_;
    Connection connection_;
    std::string key_;
    std::string operation_;
};

// Reads, proves the template is the reviewed one, renders (then reads again) or takes the stored HTML.
Result<Preview> run(Transport &transport, std::string_view provider, std::string_view resource,
                    std::string_view reviewed);

// The command. Blocks on the provider: run it from the blocking pool.
Result<Preview> provider_preview(std::string_view window, project::Workspace &workspace,
                                 std::string_view connection, std::string_view resource,
                                 std::string_view reviewed, std::string_view operation);

} // namespace providers::preview
