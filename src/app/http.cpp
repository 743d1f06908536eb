#include "app/http.h"

#include "platform/http_client_module.h"

namespace http {

void install_tls() {
    // Load OpenSSL's default provider, algorithms and error strings once, before any thread opens
    // a TLS connection. They live with the HTTP client's module: a role that never speaks HTTP
    // never maps them. Without the module no request can be made, and each says why.
    (void)platform::http_client::install_tls();
}

} // namespace http
