/*
 * Checks and prepares requests, then passes them to a transport found in a separately loaded
 * module, so this part needs no libcurl itself. Client::send refuses bad headers and an empty
 * scheme list before the module is asked for, then builds the header lines and adds the current
 * test authority. That authority is process-wide state behind a mutex, shared by all clients.
 */
#include "platform/http_client.h"

#include <mutex>

#include "platform/http_client_module.h"
#include "platform/http_client_testing.h"
#include "platform/module_loader.h"

namespace platform::http_client {

namespace {

constexpr const char *MODULE = "lanternix-http.so";

const Transport *transport() {
    return loaded_backend<Transport>(MODULE, "lanternix_http_transport");
}

std::mutex test_ca_mutex;
std::string test_ca_pem; // empty: the system's authorities alone

std::string trusted_test_ca() {
    std::lock_guard lock(test_ca_mutex);
    // Returns a copy, so the lock is not held during a transfer and a later change affects only
    // later requests.
    return test_ca_pem;
}

bool lower_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97), so the result doesn't
        // depend on the locale.
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

std::optional<std::string_view> header(const Headers &headers, std::string_view name) {
    for (const auto &[key, value] : headers)
        if (lower_equal(key, name))
            return std::string_view(value);
    return std::nullopt;
}

Client::Client(Options options) : options_(std::move(options)) {}
Client::~Client() = default;

std::expected<Response, Error> Client::send(const Request &request) const {
    // The length 3 is given explicitly because the set contains a NUL, at which a plain C string
    // would end.
    for (const auto &[name, value] : request.headers)
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::unexpected(Error{Error::Kind::invalid, "a header holds a line break or NUL"});
    if (options_.schemes.empty())
        return std::unexpected(Error{Error::Kind::invalid, "no URL scheme is allowed"});
    const Transport *curl = transport();
    if (!curl)
        return std::unexpected(Error{Error::Kind::invalid, module_failure(MODULE)});
    // Headers are sent exactly as given: the library's own Accept, Expect and form content type
    // are suppressed unless the caller names them.
    std::vector<std::string> lines;
    for (const auto &[name, value] : request.headers)
        lines.push_back(name + ": " + value);
    // To libcurl a name followed by a bare colon, such as "Accept:", means that its own header of
    // that name is left out.
    for (const char *name : {"Accept", "Expect", "Content-Type"})
        if (!header(request.headers, name))
            lines.push_back(std::string(name) + ":");
    // The copied authority text lives until this call returns, which covers the whole transfer.
    return curl->send(request, options_, lines, trusted_test_ca());
}

bool install_tls() {
    const Transport *curl = transport();
    if (curl)
        curl->install_tls();
    return curl != nullptr;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>> &pairs) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    auto encode = [](std::string &out, std::string_view text) {
        // Going through unsigned char keeps bytes above 127 positive, so both halves are valid
        // indexes into HEX: 0xE9 gives 14 and 9, written as "%E9".
        for (unsigned char c : text) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '*') {
                out += char(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
    };
    std::string out;
    for (const auto &[name, value] : pairs) {
        // Even a pair with an empty name and value writes "=", so an empty string here means that
        // no pair has been written yet.
        if (!out.empty())
            out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

namespace testing {

void trust_ca(std::string pem) {
    std::lock_guard lock(test_ca_mutex);
    test_ca_pem = std::move(pem);
}

void clear_trusted_ca() {
    std::lock_guard lock(test_ca_mutex);
    test_ca_pem.clear();
}

} // namespace testing

} // namespace platform::http_client
