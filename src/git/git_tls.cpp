// libgit2 here carries its own TLS library, which does not find the system's trust store by
// itself: HTTPS clones (the snippet library) get the Debian CA bundle explicitly.
#include "git/git_impl.h"

namespace git {

namespace {
constexpr const char *CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
}

Status init_tls() {
    ensure_libgit2();
    if (!(git_libgit2_features() & GIT_FEATURE_HTTPS))
        return fail("libgit2 was built without HTTPS support");
    return git(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, CA_BUNDLE, nullptr));
}

} // namespace git
