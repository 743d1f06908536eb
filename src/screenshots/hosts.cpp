// Whether a URL is on one of the maker's own hosts: plain URL checks, kept apart from the requests
// and the opener that use them.
#include "screenshots/gallery.h"
#include "screenshots/image.h"

namespace cloud {

bool valid_origin(const support::url::Url &url, std::string_view host) {
    return url.scheme == "https" && url.host && url.host->kind == support::url::Host::Kind::domain &&
           url.host->name == host && url.effective_port() == 443 && url.username.empty() &&
           url.password.empty();
}

} // namespace cloud

namespace lanternix_api {

bool image_url(std::string_view text) {
    auto url = support::url::parse(text);
    return url && cloud::valid_origin(*url, cloud::STORAGE_HOST);
}

} // namespace lanternix_api
