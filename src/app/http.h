#pragma once
// The process-wide TLS set-up. The first request runs it too, so that whichever comes first
// installs it; it happens exactly once per process whatever the thread.
namespace http {

void install_tls();

} // namespace http
