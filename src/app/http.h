#pragma once
// The process-wide TLS set-up. Start-up runs it before any HTTP client exists, and every HTTP
// client's constructor runs it too, so that whichever comes first installs it; it happens exactly
// once per process whatever the thread.
namespace http {

void install_tls();

} // namespace http
