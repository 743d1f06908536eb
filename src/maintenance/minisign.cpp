/*
 * Decodes a minisign public-key file and signature file, then checks two Ed25519 signatures
 * through OpenSSL: one over the data or its BLAKE2b-512 hash, one over the first signature joined
 * with the trusted comment. verify() checks the shape of both files before doing any cryptography,
 * and reads the comment's version field only after the second signature has held. Each failure
 * ends it with its own message.
 */
#include "maintenance/minisign.h"

#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "support/base64.h"

namespace updater::minisign {
namespace {

constexpr std::size_t KEY_ID = 8;
constexpr std::size_t PUBLIC_KEY = 32;
constexpr std::size_t SIGNATURE = 64;
constexpr std::string_view TRUSTED = "trusted comment: ";

// The views point into `text`, which must outlive them. Trailing empty lines are dropped but inner
// ones stay, since callers find lines by position.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Ed25519 over `message`; false on any mismatch or library failure.
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                                    key.size()),
        EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it only that way,
    // with the whole message in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Compared with 1 because OpenSSL may also answer with a negative error, which would count as
    // true.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char out[64];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(out), size);
}

// The lines of a base64-encoded minisign file, whose first line is its untrusted comment.
Result<std::vector<std::string>> file_lines(std::string_view file_b64, std::string_view what) {
    auto file = support::base64_decode(file_b64);
    if (!file)
        return fail(std::string(what) + " is not valid base64");
    std::vector<std::string> lines;
    // Copied into strings, as the views point into `file`, which ends with this function.
    for (auto line : lines_of(*file))
        lines.emplace_back(line);
    // Two lines are enough for a public key; verify() asks for the signature's four itself.
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return fail(std::string(what) + " is not a minisign file");
    return lines;
}

// Compares whole tab-separated fields, so "version:1.2" does not match a comment holding
// "version:1.2.3".
bool has_field(std::string_view comment, std::string_view field) {
    while (true) {
        auto tab = comment.find('\t');
        if (comment.substr(0, tab) == field)
            return true;
        if (tab == std::string_view::npos)
            return false;
        comment.remove_prefix(tab + 1);
    }
}

} // namespace

Result<Verified> verify(std::string_view data, std::string_view signature_b64, std::string_view public_key_b64,
                        std::optional<std::string_view> required_version) {
    auto key_lines = LX_TRY(file_lines(public_key_b64, "the public key"));
    // A line that fails to decode becomes an empty string, which the length test then rejects.
    auto key = support::base64_decode(key_lines[1]).value_or("");
    // Two algorithm bytes, the key id and the key: 2 + 8 + 32 = 42 bytes. The signature line has
    // the same layout with 64 bytes at the end, 74 in all.
    if (key.size() != 2 + KEY_ID + PUBLIC_KEY || key.substr(0, 2) != "Ed")
        return fail("the public key is not a minisign Ed25519 key");

    auto lines = LX_TRY(file_lines(signature_b64, "the signature"));
    auto signature = support::base64_decode(lines[1]).value_or("");
    if (signature.size() != 2 + KEY_ID + SIGNATURE)
        return fail("the signature is not a minisign signature");
    if (lines.size() < 4 || !lines[2].starts_with(TRUSTED))
        return fail("the signature has no trusted comment");
    std::string comment = lines[2].substr(TRUSTED.size());
    auto global = support::base64_decode(lines[3]);
    if (!global || global->size() != SIGNATURE)
        return fail("the signature has no valid global signature");

    const std::string algorithm = signature.substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed")
        return fail("unsupported signature algorithm");
    // Comparing ids first lets a wrong key be told apart from altered data.
    if (signature.substr(2, KEY_ID) != key.substr(2, KEY_ID))
        return fail("the signature was made with another key");

    const std::string_view public_key = std::string_view(key).substr(2 + KEY_ID);
    const std::string_view sig = std::string_view(signature).substr(2 + KEY_ID);
    // Declared outside the branch because `message` may view it until the verification below.
    std::string prehashed;
    std::string_view message = data;
    if (algorithm == "ED") {
        auto digest = blake2b512(data);
        if (!digest)
            return fail("could not hash the data");
        prehashed = std::move(*digest);
        message = prehashed;
    }
    if (!ed25519_verify(public_key, sig, message))
        return fail("signature verification failed");
    // The signed text is the 64 raw signature bytes followed directly by the comment without its
    // "trusted comment: " prefix.
    if (!ed25519_verify(public_key, *global, std::string(sig) + comment))
        return fail("the trusted comment does not verify");
    // Must stay after the check above: until then the comment is unverified text and its version
    // proves nothing.
    if (required_version && !has_field(comment, "version:" + std::string(*required_version)))
        return fail("the signature is not for version " + std::string(*required_version));
    return Verified{std::move(comment)};
}

} // namespace updater::minisign
