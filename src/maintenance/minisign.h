#pragma once
// Checks a detached minisign signature of a byte buffer against a minisign public key.
//
// Both arrive base64-encoded as whole files: the public-key file ("untrusted comment: ..." and the
// key line) and the ".minisig" text (untrusted comment, signature line, trusted comment, global
// signature). Prehashed ("ED", Ed25519 over BLAKE2b-512 of the data) and legacy ("Ed", Ed25519
// over the data itself) signatures are accepted; the key ids must match, and the global signature
// must cover the signature and the trusted comment, so the comment cannot be swapped.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace updater::minisign {

// The fields of the trusted comment, tab-separated ("timestamp:..\tfile:..\tversion:1.2.3").
struct Verified {
    std::string trusted_comment;
};

// Verifies `data` against `signature_b64` with `public_key_b64`. When `required_version` is set,
// the trusted comment must hold the field "version:<required_version>".
Result<Verified> verify(std::string_view data, std::string_view signature_b64, std::string_view public_key_b64,
                        std::optional<std::string_view> required_version = std::nullopt);

} // namespace updater::minisign
