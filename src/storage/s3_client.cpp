// Connection settings, credentials and the URLs built from them.
#include "storage/s3_client.h"

#include <array>
#include <ostream>
#include <span>

#include "ipc/args.h"
#include "support/control.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace s3_client {

namespace {

using support::Json;

// The order shows in error texts: check() lists the names this way, and the required lists below
// keep the same order for missing fields.
constexpr std::array<std::string_view, 9> CONFIG_FIELDS = {
    "id", "name", "provider", "endpoint", "region", "pathStyle", "bucket", "publicUrl", "urlKind"};
constexpr std::array<std::string_view, 3> CREDENTIAL_FIELDS = {"accessKey", "secretKey", "sessionToken"};

// Strict record reading: an object, no repeated or unknown member, every field present (the optional
// one may be null), texts as strings and flags as booleans.
class RecordReader {
public:
    // Only references and a view are kept, so the value, the place and the field list must outlive
    // the reader.
    RecordReader(const Json &value, const JsonPlace &place, std::span<const std::string_view> fields)
        : value_(value), place_(place), fields_(fields) {}

    Status check() const {
        if (!value_.is_object())
            return fail(ipc::invalid_type(value_, "a map"));
        if (place_.repeats)
            if (const auto *repeat = support::repeated_in(*place_.repeats, place_.pointer))
                return fail("duplicate field `" + repeat->key + "`");
        for (auto it = value_.begin(); it != value_.end(); ++it) {
            bool known = false;
            for (auto field : fields_)
                known = known || field == it.key();
            if (known)
                continue;
            std::string text = "unknown field `" + it.key() + "`, expected one of ";
            for (std::size_t i = 0; i < fields_.size(); ++i)
                text += (i ? ", `" : "`") + std::string(fields_[i]) + "`";
            return fail(text);
        }
        // Missing fields are reported in declaration order, before any type is looked at.
        return {};
    }

    Status require(std::span<const std::string_view> required) const {
        for (auto field : required)
            if (!value_.contains(field))
                return fail("missing field `" + std::string(field) + "`");
        return {};
    }

    // Needs a require() that covered the field, since at() counts on the member being there.
    Result<std::string> text(std::string_view field) const {
        const Json &v = value_.at(field);
        if (!v.is_string())
            return fail(ipc::invalid_type(v, "a string"));
        return v.get<std::string>();
    }

    // Absent and null both read as none, but an empty string stays a value: an empty session token
    // is later refused by Credentials::validate().
    Result<std::optional<std::string>> optional_text(std::string_view field) const {
        auto it = value_.find(field);
        if (it == value_.end() || it->is_null())
            return std::optional<std::string>();
        if (!it->is_string())
            return fail(ipc::invalid_type(*it, "a string"));
        return std::optional<std::string>(it->get<std::string>());
    }

    Result<bool> flag(std::string_view field) const {
        const Json &v = value_.at(field);
        if (!v.is_boolean())
            return fail(ipc::invalid_type(v, "a boolean"));
        return v.get<bool>();
    }

private:
    const Json &value_;
    const JsonPlace &place_;
    std::span<const std::string_view> fields_;
};

bool credential_text_valid(std::string_view text, std::size_t limit) {
    return !text.empty() && text.size() <= limit && support::is_utf8(text) && !support::has_control(text);
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

bool loopback(const std::string &host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The host as written in the text, percent-decoded: the parser would turn a non-ASCII name into
// its IDNA form, which a signed Host header must not silently differ from.
bool written_host_is_ascii(std::string_view text) {
    // Leading spaces and control bytes are dropped because URL parsing drops them too; otherwise
    // the scan would start at a different place than the parser did.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return true;
    text.remove_prefix(colon + 1);
    // For http and https the URL standard reads a backslash as a slash and ignores tabs and line
    // breaks, so all of them may stand before the host.
    while (!text.empty() && (text.front() == '/' || text.front() == '\\' || text.front() == '\t' ||
                             text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    // The slice may still hold user info and a port, which are then held to ASCII too. Decoding
    // comes first so that an escaped name is caught: "b%C3%BCcher.example" yields the bytes C3 BC
    // and is refused.
    std::string decoded = support::url::percent_decode(text.substr(0, text.find_first_of("/\\?#")));
    for (unsigned char c : decoded)
        if (c > 0x7F)
            return false;
    return true;
}

} // namespace

// --- records ---

Json Config::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["name"] = name;
    out["provider"] = provider;
    out["endpoint"] = endpoint;
    out["region"] = region;
    out["pathStyle"] = pathStyle;
    out["bucket"] = bucket;
    out["publicUrl"] = publicUrl ? Json(*publicUrl) : Json(nullptr);
    out["urlKind"] = urlKind;
    return out;
}

// Checks shape only: repeated or unknown members, then missing ones, then types in field order,
// the first fault ending the read. What the values may be is left to validate().
Result<Config> Config::from_json(const Json &value, const JsonPlace &place) {
    RecordReader r(value, place, CONFIG_FIELDS);
    LX_TRY_VOID(r.check());
    static constexpr std::array<std::string_view, 8> REQUIRED = {
        "id", "name", "provider", "endpoint", "region", "pathStyle", "bucket", "urlKind"};
    LX_TRY_VOID(r.require(REQUIRED));
    Config c;
    c.id = LX_TRY(r.text("id"));
    c.name = LX_TRY(r.text("name"));
    c.provider = LX_TRY(r.text("provider"));
    c.endpoint = LX_TRY(r.text("endpoint"));
    c.region = LX_TRY(r.text("region"));
    c.pathStyle = LX_TRY(r.flag("pathStyle"));
    c.bucket = LX_TRY(r.text("bucket"));
    c.publicUrl = LX_TRY(r.optional_text("publicUrl"));
    c.urlKind = LX_TRY(r.text("urlKind"));
    return c;
}

Result<std::vector<Config>> configs_from_json(const Json &value, const JsonPlace &place) {
    if (!value.is_array())
        return fail(ipc::invalid_type(value, "a sequence"));
    std::vector<Config> out;
    for (std::size_t i = 0; i < value.size(); ++i)
        out.push_back(
            LX_TRY(Config::from_json(value[i], {place.repeats, support::pointer_child(place.pointer, i)})));
    return out;
}

Json Credentials::to_json() const {
    Json out = Json::object();
    out["accessKey"] = accessKey;
    out["secretKey"] = secretKey;
    out["sessionToken"] = sessionToken ? Json(*sessionToken) : Json(nullptr);
    return out;
}

Result<Credentials> Credentials::from_json(const Json &value, const JsonPlace &place) {
    RecordReader r(value, place, CREDENTIAL_FIELDS);
    LX_TRY_VOID(r.check());
    static constexpr std::array<std::string_view, 2> REQUIRED = {"accessKey", "secretKey"};
    LX_TRY_VOID(r.require(REQUIRED));
    Credentials c;
    c.accessKey = LX_TRY(r.text("accessKey"));
    c.secretKey = LX_TRY(r.text("secretKey"));
    c.sessionToken = LX_TRY(r.optional_text("sessionToken"));
    return c;
}

void PrintTo(const Credentials &, std::ostream *out) {
    *out << "Credentials{<redacted>}";
}

// --- validation ---

bool bucket_valid(std::string_view name) {
    if (name.size() < 3 || name.size() > 63)
        return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (char c : name)
        if (!alnum(c) && c != '-' && c != '.')
            return false;
    // front() and back() rely on the length check above. "my.bucket-1" passes, while "-ab" fails
    // on its first character and "a..b" on the double dot.
    return alnum(name.front()) && alnum(name.back()) && name.find("..") == std::string_view::npos;
}

Status Config::validate() const {
    if (provider != "aws" && provider != "compatible")
        return fail("s3_invalid_connection");
    if (support::trim_unicode(name).empty() || name.size() > 100)
        return fail("s3_invalid_connection");
    // For "aws" the region becomes part of the host name in endpoint(), so a dot or slash in it
    // would alter the host.
    if (region.empty() || region.size() > 64)
        return fail("s3_invalid_connection");
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return fail("s3_invalid_connection");
    if (urlKind != "uri" && urlKind != "signed" && urlKind != "https")
        return fail("s3_invalid_connection");
    // An empty bucket is allowed: object_url() takes the bucket as an argument of its own.
    if (!bucket.empty() && !bucket_valid(bucket))
        return fail("s3_invalid_connection");
    std::string base = s3_client::endpoint(*this);
    LX_TRY(safe_url(base));
    if (provider == "aws" && !endpoint.empty() && without_trailing_slashes(endpoint) != base)
        return fail("s3_invalid_endpoint");
    if (publicUrl) {
        LX_TRY(safe_url(*publicUrl));
        // public_url() matches the public address against the configured bucket, so the address
        // means nothing without one.
        if (bucket.empty())
            return fail("s3_public_bucket");
    }
    return {};
}

Status Credentials::validate() const {
    if (!credential_text_valid(accessKey, 1024) || !credential_text_valid(secretKey, 1024))
        return fail("s3_invalid_credentials");
    if (sessionToken && !credential_text_valid(*sessionToken, 8192))
        return fail("s3_invalid_credentials");
    return {};
}

std::string endpoint(const Config &config) {
    if (config.provider == "aws") {
        bool china = config.region.starts_with("cn-");
        return "https://s3." + config.region + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
    }
    return std::string(without_trailing_slashes(config.endpoint));
}

Result<support::url::Url> safe_url(std::string_view text) {
    auto parsed = support::url::parse(text);
    if (!parsed || !written_host_is_ascii(text))
        return fail("s3_invalid_endpoint");
    auto &url = *parsed;
    if (!url.host)
        return fail("s3_invalid_endpoint");
    std::string name = url.host->serialize();
    if (!(url.scheme == "https" || (url.scheme == "http" && loopback(name))))
        return fail("s3_invalid_endpoint");
    if (name.empty() || !url.username.empty() || !url.password.empty() || url.query || url.fragment)
        return fail("s3_invalid_endpoint");
    return std::move(url);
}

Result<std::string> host(const support::url::Url &url) {
    if (!url.host)
        return fail("s3_invalid_endpoint");
    std::string name = url.host->serialize();
    if (name.empty())
        return fail("s3_invalid_endpoint");
    if (url.port)
        name += ":" + std::to_string(*url.port);
    return name;
}

// --- URLs ---

Result<support::url::Url> object_url(const Config &config, const std::optional<std::string> &bucket,
                                     std::string_view key, const Pairs &query) {
    LX_TRY_VOID(config.validate());
    // No bucket is valid and gives a URL without a bucket part; an empty key passes too. KEY_LIMIT
    // counts bytes before encoding, which can lengthen the key.
    if ((bucket && !bucket_valid(*bucket)) || key.size() > KEY_LIMIT || !support::is_utf8(key))
        return fail("s3_invalid_key");
    // URL handling resolves "." and ".." segments, so "a/../b" could end up naming "b" instead.
    // Only whole pieces are refused: "a..b" and empty pieces, as in "a//b", pass.
    for (std::size_t start = 0;;) {
        auto slash = key.find('/', start);
        auto piece =
            key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "." || piece == "..")
            return fail("s3_invalid_key");
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (support::has_control(key))
        return fail("s3_invalid_key");

    auto url = LX_TRY(safe_url(endpoint(config)));
    // An endpoint path survives as a prefix; a bare "/" is trimmed to nothing so that the appends
    // below don't double the slash.
    std::string path(without_trailing_slashes(url.pathname()));
    if (bucket) {
        // A dotted bucket on "aws" goes into the path because the wildcard certificate of the
        // virtual-host form covers a single label. Other providers follow pathStyle alone.
        bool path_style =
            config.pathStyle || (config.provider == "aws" && bucket->find('.') != std::string::npos);
        if (path_style) {
            path += "/" + *bucket;
        } else {
            if (!url.host)
                return fail("s3_invalid_endpoint");
            // The joined name is parsed again since it may not form a valid host, for instance
            // with an IPv6 address behind the bucket.
            auto vhost = support::url::parse_host(*bucket + "." + url.host->serialize());
            if (!vhost)
                return fail("s3_invalid_endpoint");
            url.host = std::move(*vhost);
        }
    }
    path += "/" + encode(key, true);
    // The path is already in its final encoded form; split it into the URL's segments unchanged.
    url.path.clear();
    // Starts at 1 to skip the leading slash. Endpoint path "/base", bucket "photos" and key "b" in
    // path style give the segments base, photos, b; an empty key leaves an empty last segment,
    // which keeps the trailing slash.
    for (std::size_t start = 1;;) {
        auto slash = path.find('/', start);
        url.path.push_back(
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (query.empty())
        url.query.reset();
    else
        url.query = canonical_query(query);
    return url;
}

Result<std::string> public_url(const Config &config, const std::string &bucket, std::string_view key) {
    // The public address already stands for the configured bucket, so the bucket name is not
    // added: with it ending in "/files/", key "b" gives "/files/b". Other buckets take the
    // object_url() route.
    if (config.publicUrl && bucket == config.bucket) {
        LX_TRY(safe_url(*config.publicUrl));
        return std::string(without_trailing_slashes(*config.publicUrl)) + "/" + encode(key, true);
    }
    auto url = LX_TRY(object_url(config, bucket, key, {}));
    return url.serialize();
}

} // namespace s3_client
