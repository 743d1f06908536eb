#pragma once
// Whether a URL is one of the maker's own (an HTTPS page on one exact host), and the command that
// opens a run's screenshot gallery, a page on the share host, in the user's browser.
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/url.h"

namespace cloud {

// The share host of gallery pages and the storage host of screenshot images.
inline constexpr std::string_view SHARE_HOST = "share.lanternix.app";
inline constexpr std::string_view STORAGE_HOST = "storage.lanternix.app";

// "https", the host exactly `host` as the parser normalises it, port 443 (explicit or default),
// and no user name or password.
bool valid_origin(const support::url::Url &url, std::string_view host);

// Opens `url` with the desktop's opener once it is a gallery page: "https" on the share host,
// port 443, no user information, a path under "/screenshots/". Errors: "lanternix_api_disabled",
// "Invalid gallery URL", "Unrecognized gallery URL", "Could not open the gallery".
Status open_gallery(std::string_view url);

} // namespace cloud
