// libgit2 here carries its own TLS library, mbedTLS, whose set-up inside git_libgit2_init parses the
// whole system CA bundle: most of the set-up's time, paid by every command that opens a repository
// though few ever reach the network. That one parse is deferred, and init_tls loads the same bundle
// right before the first network operation.
#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "git/config_matching.h"
#include "git/impl.h"

namespace git {

namespace {

constexpr const char *CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

thread_local bool initialising = false;
std::atomic<std::uint64_t> deferred = 0;

} // namespace

void init_libgit2() {
    initialising = true;
    git_libgit2_init();
    initialising = false;
    // libgit2 calls back into this program's pattern iterations over settings in place of its own
    // (config_matching.cpp); a program where it does not is told so here, and refused repositories.
    check_config_matching();
}

std::uint64_t deferred_trust_stores() {
    return deferred.load(std::memory_order_relaxed);
}

Status init_tls() {
    ensure_libgit2();
    // Once: a later trust setting (a test's own authority) is not overwritten by the next clone.
    static std::once_flag once;
    static Status loaded;
    std::call_once(once, [] {
        if (!(git_libgit2_features() & GIT_FEATURE_HTTPS))
            loaded = fail("libgit2 was built without HTTPS support");
        else
            loaded = git(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, CA_BUNDLE, nullptr));
    });
    return loaded;
}

} // namespace git

// Takes the place of mbedTLS's function of this name (the executable exports it, so libgit2 binds
// to it): during libgit2's set-up the default bundle is left unparsed, which leaves its trust store
// empty, so nothing is trusted until init_tls loads the bundle; every other call is mbedTLS's own.
extern "C" __attribute__((visibility("default"))) int mbedtls_x509_crt_parse_file(void *chain, const char *path) {
    if (git::initialising) {
        git::deferred.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    using Parse = int (*)(void *, const char *);
    static const auto parse = reinterpret_cast<Parse>(::dlsym(RTLD_NEXT, "mbedtls_x509_crt_parse_file"));
    constexpr int FILE_IO_ERROR = -0x2900; // MBEDTLS_ERR_X509_FILE_IO_ERROR
    return parse ? parse(chain, path) : FILE_IO_ERROR;
}
