#include "app/http.h"

#include <cstdio>
#include <mutex>

#include <openssl/ssl.h>

#include "git/git.h"

namespace http {

void install_tls() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Load OpenSSL's default provider, algorithms and error strings once, before any thread
        // opens a TLS connection.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // libgit2 carries its own TLS: point it at the system's certificate authorities. Without
        // them only git's HTTPS fails, so the process goes on and says why.
        if (auto git = git::init_tls(); !git)
            std::fprintf(stderr, "TLS set-up for git: %s\n", git.error().c_str());
    });
}

} // namespace http
