#include "screenshots/gallery.h"

#include "context/build_info.h"
#include "platform/desktop.h"

namespace cloud {

Status open_gallery(std::string_view text) {
    if (!build_info::enabled("integrations.cloud.gallery"))
        return fail("lanternix_api_disabled");
    auto url = support::url::parse(text);
    if (!url)
        return fail("Invalid gallery URL");
    // The path as written: the parser keeps its letter case and its escapes.
    auto path = url->pathname();
    if (!valid_origin(*url, SHARE_HOST) || path.size() < 13 || !path.starts_with("/screenshots/"))
        return fail("Unrecognized gallery URL");
    // The normalised form, never the text as received: lower-case scheme and host, no default port.
    if (!platform::desktop::current().open(url->serialize()))
        return fail("Could not open the gallery");
    return {};
}

} // namespace cloud
