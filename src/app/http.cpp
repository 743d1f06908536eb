#include "app/http.h"

#include <mutex>

#include <openssl/ssl.h>

namespace http {

void install_tls() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Load OpenSSL's default provider, algorithms and error strings once, before any thread
        // opens a TLS connection.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

} // namespace http
