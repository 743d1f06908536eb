#pragma once
// The S3 client: connection settings and credentials, Signature Version 4 signing, signed
// requests with bounded replies, strict listing replies, and presigned, public and object links.
//
// Everything here except Client::request and Client::list is a pure function of its arguments.
// Those two block until the reply is read: run them on the runtime's blocking pool.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "support/url.h"

namespace s3_client {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A JSON value's place in its parsed document, so that repeated member names (which the parsed
// value keeps only once) are still refused.
struct JsonPlace {
    const support::RepeatedKeys *repeats = nullptr;
    std::string pointer;
};

// The settings of one saved connection; nothing secret.
struct Config {
    std::string id;
    std::string name;
    std::string provider; // "aws" or "compatible"
    std::string endpoint;
    std::string region;
    bool pathStyle = false;
    std::string bucket;
    std::optional<std::string> publicUrl;
    std::string urlKind; // "uri", "signed" or "https"

    Status validate() const;
    support::Json to_json() const;
    static Result<Config> from_json(const support::Json &value, const JsonPlace &place = {});
};

// A list of connections as stored: a JSON array of Config objects, the first bad one refusing all.
Result<std::vector<Config>> configs_from_json(const support::Json &value, const JsonPlace &place = {});

// The secret half of a connection. Never printed: tests and logs see only a placeholder.
struct Credentials {
    std::string accessKey;
    std::string secretKey;
    std::optional<std::string> sessionToken;

    Status validate() const;
    support::Json to_json() const;
    static Result<Credentials> from_json(const support::Json &value, const JsonPlace &place = {});
};
void PrintTo(const Credentials &, std::ostream *out);

bool bucket_valid(std::string_view name);
// The connection's base URL, not yet checked (see safe_url).
std::string endpoint(const Config &config);
// An https URL, or an http URL on localhost, 127.0.0.1 or [::1]; no user, password, query or
// fragment. Otherwise "s3_invalid_endpoint".
Result<support::url::Url> safe_url(std::string_view text);
// The Host header value of a URL: the host, plus ":" and the port when it is not the default.
Result<std::string> host(const support::url::Url &url);

// --- signing ---

// Percent-encoding of one path or query component (every byte but A-Z a-z 0-9 - . _ ~).
std::string encode(std::string_view text, bool keep_slash);
std::string canonical_query(const Pairs &pairs);
// Header names (lower case) to values, in byte order of the names.
using HeaderMap = std::map<std::string, std::string>;
Result<HeaderMap> signed_headers(std::string_view method, const support::url::Url &url,
                                 const Credentials &credentials, std::string_view region,
                                 std::string_view body, std::string_view timestamp,
                                 const Pairs &extra_headers);
Result<std::string> signature(std::string_view secret_key, std::string_view region,
                              std::string_view timestamp, std::string_view canonical_request);
// A presigned GET link valid for `expires` seconds (3600 for every link the program hands out).
Result<std::string> presign(const Config &config, const Credentials &credentials, const std::string &bucket,
                            std::string_view key, bool folder, std::string_view timestamp,
                            std::string_view expires = "3600");
// The current UTC time as "%Y%m%dT%H%M%SZ".
std::string timestamp_now();

// --- requests and listings ---

inline constexpr std::uint64_t BODY_LIMIT = 67'108'864;
inline constexpr std::uint64_t LIST_BODY_LIMIT = 16'777'216;
inline constexpr std::size_t LIST_ENTRY_LIMIT = 2000;
inline constexpr std::size_t LIST_DEPTH_LIMIT = 32;
inline constexpr std::size_t TOKEN_LIMIT = 8192;
inline constexpr std::size_t KEY_LIMIT = 1024;

struct Response {
    std::string body;
    std::optional<std::string> etag;
    std::uint64_t length = 0;
    std::uint16_t status = 0;
};

struct Object {
    std::string key;
    std::string etag;
    std::uint64_t size = 0;
    bool operator==(const Object &) const = default;
};

struct Page {
    std::vector<std::string> buckets;
    std::vector<Object> objects;
    std::vector<std::string> prefixes;
    std::optional<std::string> next;
    support::Json to_json() const;
};

Status success(std::uint16_t status);
Result<support::url::Url> object_url(const Config &config, const std::optional<std::string> &bucket,
                                     std::string_view key, const Pairs &query);
Result<std::string> public_url(const Config &config, const std::string &bucket, std::string_view key);
Result<Page> parse_list(std::string_view body);

class Client {
public:
    static Result<Client> create();

    Result<Response> request(std::string_view method, const Config &config, const Credentials &credentials,
                             const std::optional<std::string> &bucket, std::string_view key,
                             const Pairs &query, const Pairs &extra_headers, std::string body) const;
    Result<Page> list(const Config &config, const Credentials &credentials,
                      const std::optional<std::string> &bucket, std::string_view prefix, bool delimiter,
                      const std::optional<std::string> &continuation) const;

private:
    struct Impl;
    explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

} // namespace s3_client
