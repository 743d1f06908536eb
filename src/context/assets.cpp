/*
 * Answers requests for the interface's files from an embedded table of Brotli-compressed entries.
 * respond decodes the path and tries several keys in turn; Table::get finds each through a
 * two-step hash and decompresses it. Pages whose key ends in .html also get a content security
 * policy, parsed from the configured one and extended with script hashes and fresh nonces. The
 * nonces go into the body and the policy of the same response and must match there. Nothing is
 * cached, so each request decompresses and builds its answer anew.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <utility>

#include "context/asset_hash.h"
#include "support/base64.h"
#include "support/text.h"
#include "support/random.h"

namespace assets {
namespace {

// Copies valid UTF-8 and puts U+FFFD in place of each invalid sequence.
std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Zero marks a byte that cannot start a sequence: a stray continuation byte, C0, C1, or F5
        // and above.
        std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
        unsigned char low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        unsigned char high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        // Counts the bytes accepted so far, lead byte included. It stops short of length at the
        // first bad byte or at the end of the text.
        std::size_t valid = length ? 1 : 0;
        while (valid && valid < length && i + valid < bytes.size()) {
            auto c = static_cast<unsigned char>(bytes[i + valid]);
            if (valid == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF))
                break;
            ++valid;
        }
        if (length && valid == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += REPLACEMENT;
            // Skips the accepted part of a broken sequence and looks at the offending byte again.
            // E2 82 41 gives one U+FFFD for the first two bytes and then "A". The minimum of 1
            // keeps the loop moving on a byte such as FF, where valid is 0.
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return out;
}

// The extension decides first, and the body is looked at only when no extension matches. The body
// tests are exact prefixes, so leading white space before a tag defeats them.
std::string_view content_type(std::string_view key, std::string_view body) {
    auto ends = [&](std::string_view suffix) { return key.ends_with(suffix); };
    if (ends(".html") || ends(".htm"))
        return "text/html";
    if (ends(".js") || ends(".mjs"))
        return "text/javascript";
    if (ends(".css"))
        return "text/css";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".png"))
        return "image/png";
    if (ends(".ico"))
        return "image/x-icon";
    if (ends(".json") || ends(".map"))
        return "application/json";
    if (ends(".woff2"))
        return "font/woff2";
    if (ends(".wasm"))
        return "application/wasm";
    // No telling extension: look at the bytes.
    if (body.starts_with("\x89PNG\r\n\x1a\n"))
        return "image/png";
    // The explicit length is needed because the signature starts with a zero byte, which would end
    // a plain literal at once.
    if (body.starts_with(std::string_view("\0\0\1\0", 4)))
        return "image/x-icon";
    if (body.starts_with("<svg") || body.starts_with("<?xml"))
        return "image/svg+xml";
    if (body.starts_with("<!doctype html") || body.starts_with("<!DOCTYPE html") || body.starts_with("<html"))
        return "text/html";
    return "application/octet-stream";
}

// The policy's directives in their configured order, each with its sources.
using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Splits on semicolons, then on blanks; the first word is the directive's name. Empty parts are
// dropped, so "default-src 'self'; ; img-src data:" gives two directives.
Directives parse_policy(std::string_view policy) {
    Directives out;
    while (!policy.empty()) {
        auto semi = policy.find(';');
        std::string_view part = policy.substr(0, semi);
        policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && (part[i] == ' ' || part[i] == '\t' || part[i] == '\n'))
                ++i;
            std::size_t start = i;
            while (i < part.size() && part[i] != ' ' && part[i] != '\t' && part[i] != '\n')
                ++i;
            if (i > start)
                words.emplace_back(part.substr(start, i - start));
        }
        if (words.empty())
            continue;
        std::string name = std::move(words.front());
        words.erase(words.begin());
        out.emplace_back(std::move(name), std::move(words));
    }
    return out;
}

// Adds to the first directive of that name, or appends a new directive at the end when there is
// none.
void add_source(Directives& directives, std::string_view name, std::string_view source) {
    auto it = std::ranges::find_if(directives, [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
        directives.emplace_back(std::string(name), std::vector<std::string>{});
        // The append may have moved the vector's storage, so the iterator has to be taken again.
        it = std::prev(directives.end());
    }
    // A source already listed is not repeated, so a hash that is both shared and listed for the
    // page appears once.
    if (std::ranges::find(it->second, source) == it->second.end())
        it->second.emplace_back(source);
}

std::string write_policy(const Directives& directives) {
    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty())
            out += "; ";
        out += name;
        for (const auto& s : sources)
            out += " " + s;
    }
    return out;
}

// Replaces every placeholder with one fresh nonce; true when the page held any.
bool replace_nonce(std::string& body, std::string_view placeholder, std::string& nonce) {
    bool found = false;
    // The search resumes behind the inserted nonce, so inserted text is not searched again.
    for (auto at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at + nonce.size())) {
        // Random bytes are drawn only once a placeholder turns up, and all placeholders in this
        // call share the result. A page without one leaves nonce untouched.
        if (!found)
            nonce = support::base64_encode(support::random_bytes(16));
        body.replace(at, placeholder.size(), nonce);
        found = true;
    }
    return found;
}

} // namespace

const Entry* Table::find(std::string_view key) const {
    // An empty table would otherwise lead to a remainder by zero below.
    if (slots.empty() || seeds.empty())
        return nullptr;
    // The hash with seed 0 picks a seed, and the hash with that seed picks the slot. With 10
    // seeds, a first hash of 23 selects seeds[3]. No probing follows, so the table must have been
    // built with the same key_hash.
    std::uint32_t seed = seeds[key_hash(key, 0) % seeds.size()];
    const Entry& e = slots[key_hash(key, seed) % slots.size()];
    // An unknown key also lands in some slot, so the stored key must be compared. An empty key
    // marks an unused slot.
    return !e.key.empty() && e.key == key ? &e : nullptr;
}

std::optional<std::string> Table::get(std::string_view key) const {
    const Entry* e = find(key);
    if (!e)
        return std::nullopt;
    std::string out(e->size, '\0');
    // Goes in as the room available and comes back as the number of bytes written.
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(e->compressed.size(), reinterpret_cast<const std::uint8_t*>(e->compressed.data()),
                                          &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // Data that would overrun the recorded size makes the decoder fail, and shorter data is caught
    // by the size comparison. Either way the caller sees the same result as for a missing key.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->size)
        return std::nullopt;
    return out;
}

// The pointers refer into the table's own slots, and the order is that of the slots, not of the
// keys.
std::vector<const Entry*> Table::entries() const {
    std::vector<const Entry*> out;
    for (const auto& e : slots)
        if (!e.key.empty())
            out.push_back(&e);
    return out;
}

// Joins the hashes that apply to every page with those listed for this one. The views do not own
// their text, so the table's data must outlive them.
std::vector<std::string_view> Table::hashes(std::string_view page) const {
    std::vector<std::string_view> out(script_hashes.begin(), script_hashes.end());
    for (const auto& p : page_hashes)
        if (p.page == page)
            out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    return out;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A percent sign without two
// hexadecimal digits after it stays as it is. Invalid UTF-8 is replaced only at the end, because
// one character may be spread over several escapes.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi = 0, lo = 0;
        if (text[i] == '%' && i + 2 < text.size() && (hi = support::hex_value(text[i + 1])) >= 0 &&
            (lo = support::hex_value(text[i + 2])) >= 0) {
            bytes += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return utf8_lossy(bytes);
}

Result<Response> respond(const Table& table, std::string_view path, std::string_view policy) {
    // Drops one trailing slash, so "/docs/" is looked up as "/docs", "/docs.html",
    // "/docs/index.html" and last "/index.html". The path "/" becomes empty and is served as
    // index.html.
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string_view name = decoded;
    if (name.empty())
        name = "index.html";
    else if (name.starts_with('/'))
        name.remove_prefix(1);

    // The path itself, then as a page, then as a folder's page, and last the interface's own page,
    // so that a route of the interface or a stale address still shows the interface.
    const std::string candidates[] = {"/" + std::string(name), "/" + std::string(name) + ".html",
                                      "/" + std::string(name) + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        auto body = table.get(key);
        // An entry that fails to decompress counts as absent too, and the next candidate is tried.
        if (!body)
            continue;
        // Braced initialisers run from left to right, so content_type reads the body before it is
        // moved away.
        Response response{key, std::string(content_type(key, *body)), std::move(*body), std::nullopt};
        if (key.ends_with(".html")) {
            Directives directives = parse_policy(policy);
            for (auto hash : table.hashes(key))
                add_source(directives, "script-src", hash);
            // Scripts and styles share this variable but not its value, since each call that finds
            // a placeholder draws a new nonce.
            std::string nonce;
            if (replace_nonce(response.body, SCRIPT_NONCE, nonce))
                add_source(directives, "script-src", "'nonce-" + nonce + "'");
            if (replace_nonce(response.body, STYLE_NONCE, nonce))
                add_source(directives, "style-src", "'nonce-" + nonce + "'");
            response.content_security_policy = write_policy(directives);
        }
        return response;
    }
    // Reached only when even "/index.html" cannot be delivered.
    return fail("not found");
}

} // namespace assets
