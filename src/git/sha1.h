#pragma once
// SHA-1 as git names objects, through OpenSSL's plain SHA-1 functions: the EVP interface would
// first load OpenSSL's configuration and providers, which costs a fresh process more than hashing
// a few files. They are marked deprecated in OpenSSL 3 but remain its own assembly code. Private to
// the git module.
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "git/index.h"

namespace git {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class Sha1 {
public:
    Sha1() { SHA1_Init(&ctx_); }
    void update(const void *data, std::size_t size) { SHA1_Update(&ctx_, data, size); }
    ObjectId finish() {
        ObjectId id{};
        SHA1_Final(id.data(), &ctx_);
        return id;
    }

private:
    SHA_CTX ctx_;
};
#pragma GCC diagnostic pop

// Starts a blob's id: "blob <size>" and its NUL, before the content.
inline void blob_header(Sha1 &sha, std::uint64_t size) {
    std::string header = "blob " + std::to_string(size);
    sha.update(header.data(), header.size() + 1);
}

} // namespace git
