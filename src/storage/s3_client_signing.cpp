// Signature Version 4 ("AWS4-HMAC-SHA256", service "s3"): header signing of requests and query
// signing of presigned GET links.
#include <algorithm>
#include <ctime>

#include "storage/s3_client.h"
#include "support/digest.h"

namespace s3_client {

namespace {

// Builds the canonical text of a request, hashes it and signs the hash with a key derived from the
// secret, date and region. signed_headers puts the result in an authorization header, while
// presign puts it in the query of a link; both go through scope and signature. The bytes signed
// must equal the bytes sent, so encoding, sorting and header values have to be settled before
// signature is called. The same timestamp must serve the scope, the signed text and the date sent.
std::string_view date_stamp(std::string_view timestamp) {
    return timestamp.substr(0, 8);
}

// For "20240102T030405Z" and "us-east-1" this gives "20240102/us-east-1/s3/aws4_request".
std::string scope(std::string_view timestamp, std::string_view region) {
    return std::string(date_stamp(timestamp)) + "/" + std::string(region) + "/s3/aws4_request";
}

// The raw 32 bytes, not hex: each HMAC result is the key of the next one.
std::string digest_text(const support::Sha256 &d) {
    return std::string(reinterpret_cast<const char *>(d.data()), d.size());
}

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Leading and trailing white space removed and inner runs cut to one space.
std::string collapse_spaces(std::string_view value) {
    std::string out;
    bool pending = false;
    for (char c : value) {
        if (ascii_space(c)) {
            // Stays false until something has been written, which drops leading blanks; a trailing
            // run sets it but no character follows to write the space. " a  b " becomes "a b".
            pending = !out.empty();
            continue;
        }
        if (pending)
            out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

} // namespace

std::string encode(std::string_view text, bool keep_slash) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        // Paths keep "/" as the separator, query parts do not: "a b/c" becomes "a%20b/c" or
        // "a%20b%2Fc".
        if (unreserved || (keep_slash && c == '/')) {
            out += char(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string canonical_query(const Pairs &pairs) {
    Pairs encoded;
    encoded.reserve(pairs.size());
    for (const auto &[name, value] : pairs)
        encoded.emplace_back(encode(name, false), encode(value, false));
    // Sorted after encoding, by name and then value, because the order can differ from the raw
    // one: "a1" precedes "a:", but "a%3A" precedes "a1".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto &[name, value] : encoded) {
        if (!out.empty())
            out += '&';
        out += name + "=" + value;
    }
    return out;
}

Result<std::string> signature(std::string_view secret_key, std::string_view region,
                              std::string_view timestamp, std::string_view canonical_request) {
    // The first eight characters are the date in both the scope and the key; only the length is
    // checked here, not the digits.
    if (timestamp.size() < 8)
        return fail("s3_invalid_request");
    std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(timestamp) + "\n" + scope(timestamp, region) +
                          "\n" + support::sha256_hex(canonical_request);
    // The key is narrowed step by step to date, region, service and the closing "aws4_request".
    // The same values in the same order stand in the scope, so a change to one needs the other.
    auto key = support::hmac_sha256("AWS4" + std::string(secret_key), date_stamp(timestamp));
    key = support::hmac_sha256(digest_text(key), region);
    key = support::hmac_sha256(digest_text(key), "s3");
    key = support::hmac_sha256(digest_text(key), "aws4_request");
    return support::hex(support::hmac_sha256(digest_text(key), to_sign));
}

Result<HeaderMap> signed_headers(std::string_view method, const support::url::Url &url,
                                 const Credentials &credentials, std::string_view region,
                                 std::string_view body, std::string_view timestamp,
                                 const Pairs &extra_headers) {
    LX_TRY_VOID(credentials.validate());
    std::string payload = support::sha256_hex(body);
    HeaderMap headers;
    headers["host"] = LX_TRY(host(url));
    headers["x-amz-date"] = std::string(timestamp);
    headers["x-amz-content-sha256"] = payload;
    if (credentials.sessionToken)
        headers["x-amz-security-token"] = *credentials.sessionToken;
    // Extras go into the same map, so one named like a header set above replaces it, and of two
    // extras with the same name the last wins. Every header in the map at this point is signed.
    for (const auto &[name, value] : extra_headers) {
        std::string lower = name;
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c + 32);
        headers[lower] = collapse_spaces(value);
    }
    std::string list, block;
    for (const auto &[name, value] : headers) {
        list += (list.empty() ? "" : ";") + name;
        block += name + ":" + value + "\n";
    }
    // block already ends in a line feed, so the next one makes the required blank line. The query
    // enters as it stands and must already be in canonical form.
    std::string canonical = std::string(method) + "\n" + url.pathname() + "\n" + url.query.value_or("") +
                            "\n" + block + "\n" + list + "\n" + payload;
    std::string sig = LX_TRY(signature(credentials.secretKey, region, timestamp, canonical));
    // Added after list and block are built, since the signature cannot cover itself.
    headers["authorization"] = "AWS4-HMAC-SHA256 Credential=" + credentials.accessKey + "/" +
                               scope(timestamp, region) + ",SignedHeaders=" + list + ",Signature=" + sig;
    return headers;
}

Result<std::string> presign(const Config &config, const Credentials &credentials, const std::string &bucket,
                            std::string_view key, bool folder, std::string_view timestamp,
                            std::string_view expires) {
    LX_TRY_VOID(credentials.validate());
    if (timestamp.size() < 8)
        return fail("s3_invalid_request");
    Pairs pairs = {
        {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
        {"X-Amz-Credential", credentials.accessKey + "/" + scope(timestamp, config.region)},
        {"X-Amz-Date", std::string(timestamp)},
        {"X-Amz-Expires", std::string(expires)},
        {"X-Amz-SignedHeaders", "host"},
    };
    if (credentials.sessionToken)
        pairs.emplace_back("X-Amz-Security-Token", *credentials.sessionToken);
    std::string object_key(key);
    // A folder link lists instead of fetching: the key moves into the "prefix" parameter and the
    // path is left without a key.
    if (folder) {
        pairs.emplace_back("list-type", "2");
        pairs.emplace_back("prefix", object_key);
        object_key.clear();
    }
    auto url = LX_TRY(object_url(config, bucket, object_key, pairs));
    // Whoever opens the link sends no prepared headers, so host alone is signed, and the payload
    // hash is replaced by a fixed word.
    std::string canonical = "GET\n" + url.pathname() + "\n" + url.query.value_or("") +
                            "\nhost:" + LX_TRY(host(url)) + "\n\nhost\nUNSIGNED-PAYLOAD";
    std::string sig = LX_TRY(signature(credentials.secretKey, config.region, timestamp, canonical));
    // Joins only after signing. Sorting again leaves the other pairs in their signed order, so the
    // query without this pair is still the text that was signed.
    pairs.emplace_back("X-Amz-Signature", sig);
    url.query = canonical_query(pairs);
    return url.serialize();
}

std::string timestamp_now() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Sixteen characters, as in "20240102T030405Z", plus the terminating null.
    char text[17];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

} // namespace s3_client
