// The libcurl side of platform::http_client, built as the module "lanternix-http.so": loaded on a
// process's first request, so that roles which never speak HTTP never map curl, its protocol
// libraries or the TLS set-up. It uses nothing of the core but header-only types.
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/http_client_module.h"

namespace platform::http_client {

namespace {

// libcurl's global set-up loads the TLS library; it runs on the first request, so a process that
// never speaks HTTP never pays for it.
void global_init() {
    // Threads that send their first requests at once wait here until the one running the set-up
    // has finished, so none of them creates a handle too early.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the test authority to the connection's store, beside the system's authorities.
CURLcode add_test_ca(CURL *, void *ssl_ctx, void *pem_text) {
    // The BIO reads straight from the string's memory without copying it, so the text must outlive
    // this call. Only the first certificate in the text is read.
    const auto &pem = *static_cast<const std::string *>(pem_text);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    if (!bio)
        return CURLE_SSL_CERTPROBLEM;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    // The store takes its own reference to the certificate, so the unique_ptr still has to release
    // this one. An error returned here fails the connection, and kind_of reports it as a TLS
    // error.
    if (!cert || !X509_STORE_add_cert(SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ssl_ctx)), cert.get()))
        return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
}

// State of one request, shared by the libcurl callbacks and send. Callbacks can only tell libcurl
// to stop, and it reports a refused body piece or header as a general write error; the flags keep
// the actual reason, so that send can tell a deliberate early end from a failure. The references
// must stay valid until the transfer is over, which holds because send blocks.
struct Transfer {
    const Request &request;
    const Options &options;
    CURL *handle = nullptr;
    Response response;
    // Body bytes accepted so far, counted here because a body streamed to on_body is never
    // collected and so has no length to ask for.
    std::size_t received = 0;
    long status = 0; // of the reply whose headers are being read
    bool over_cap = false;
    bool sink_refused = false;
    bool headers_announced = false;
    bool status_checked = false;
    bool body_skipped = false;
    long head_status = 0;         // of the head being read
    bool stopped_at_head = false; // on_head ended the transfer
    // What a callback threw (the caller's, or an allocation failing): it ended the transfer, and
    // the request answers it.
    std::exception_ptr thrown;
};

// Runs a callback's work inside libcurl: an exception must not unwind through it, which would
// leave the transfer's state behind. What is thrown is kept, and the callback answers `stop`, which
// ends the transfer; once something was thrown, every later callback answers `stop` too, so that
// libcurl tries no other address and reads no more.
template <class Value, class Work> Value guarded(Transfer &t, Value stop, Work work) noexcept {
    // Checked before the work runs, so the first exception is the one kept and no caller code runs
    // again after it threw.
    if (t.thrown)
        return stop;
    try {
        return work();
    } catch (...) {
        t.thrown = std::current_exception();
    }
    return stop;
}

// An exception_ptr can't be read directly, so it is thrown again here to get at its text. Anything
// not derived from std::exception falls through to the general wording.
std::string thrown_text(const std::exception_ptr &thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception &e) {
        return std::string("a callback of the request failed: ") + e.what();
    } catch (...) {
    }
    return "a callback of the request failed";
}

size_t take_body(Transfer &t, char *data, std::size_t n) {
    // The status is judged once, on the first piece of the body. A refusal returns 0, which
    // libcurl takes as a write error, and send turns that back into a normal reply through
    // body_skipped.
    if (!t.status_checked) {
        t.status_checked = true;
        long status = 0;
        curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
        if (t.request.body_wanted && !t.request.body_wanted(status)) {
            t.body_skipped = true;
            return 0;
        }
    }
    // The cap is checked before the piece is passed on, so the sink never gets a byte beyond it.
    // With max_body 10 and 8 bytes received, a piece of 2 is accepted, while a piece of 3 (11 in
    // total) is refused whole.
    if (t.received + n > t.options.max_body) {
        t.over_cap = true;
        return 0;
    }
    t.received += n;
    // Waiting for the first accepted piece means that the headers of interim replies have already
    // been cleared by take_header. The flag is set before the call, which keeps it to a single
    // announcement.
    if (t.request.on_body && t.request.on_headers && !t.headers_announced) {
        t.headers_announced = true;
        t.request.on_headers(t.response.headers);
    }
    if (t.request.on_body) {
        if (!t.request.on_body(std::string_view(data, n))) {
            t.sink_refused = true;
            return 0;
        }
    } else {
        t.response.body.append(data, n);
    }
    return n;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    // The stop value is libcurl's explicit error code, not a byte count, so it can't be mistaken
    // for a piece that was taken in full.
    return guarded<size_t>(t, CURL_WRITEFUNC_ERROR, [&] { return take_body(t, data, size * count); });
}

void record_peer(CURL *h, Endpoint &peer) {
    char *ip = nullptr;
    long port = 0;
    // The text belongs to the handle, so it is copied into the endpoint. When libcurl has no
    // answer, the field keeps its earlier value.
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
        peer.ip = ip;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK)
        peer.port = std::uint16_t(port);
}

size_t take_header(Transfer &t, char *data, size_t size, size_t count) {
    // libcurl hands over one complete header line per call, with its line ending and without a
    // terminating NUL, so the length has to come from the arguments.
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // A new status line starts the headers of another reply (an interim 100, or a redirect that is
    // followed): only the final reply's headers are kept.
    if (line.starts_with("HTTP/")) {
        t.response.headers.clear();
        auto space = line.find(' ');
        t.status =
            space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        t.head_status = 0;
        // Builds the code digit by digit from the three characters after the first space:
        // "HTTP/1.1 204 No Content" gives 2, 20, 204. A character that isn't a digit resets the
        // value to 0, and a line without a space leaves it at 0.
        for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4;
             ++i)
            t.head_status = line[i] >= '0' && line[i] <= '9' ? t.head_status * 10 + (line[i] - '0') : 0;
        return size * count;
    }
    // The blank line ends a reply's headers; interim (1xx) replies are followed by another.
    if (line.empty()) {
        if (t.status >= 200 && t.request.on_status)
            t.request.on_status(t.status);
        // Anything outside 100 to 199 counts as a complete head, including a status that could not
        // be parsed and stayed 0. The status and peer are filled in first because on_head receives
        // the response itself; send fills them in again for a transfer that runs on.
        if (t.request.on_head && !(t.head_status >= 100 && t.head_status < 200)) {
            t.response.status = t.head_status;
            record_peer(t.handle, t.response.peer);
            if (!t.request.on_head(t.response)) {
                t.stopped_at_head = true;
                // Zero differs from the length of the line, so libcurl stops with a write error;
                // stopped_at_head makes send answer the head as a success.
                return 0;
            }
        }
        return size * count;
    }
    // A line without a colon is skipped but still reported as consumed, since any other count
    // would end the transfer. From "X-Id: \t7" the name "X-Id" and the value "7" are kept.
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto &t = *static_cast<Transfer *>(user);
    return guarded<size_t>(t, 0, [&] { return take_header(t, data, size, count); });
}

// Turns a socket address into text and a port in host byte order, the form the caller's guard
// compares. Address families other than IPv4 and IPv6 give nullopt, which open_socket treats as a
// refusal.
std::optional<Endpoint> endpoint_of(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            return std::nullopt;
        return Endpoint{text, ntohs(in->sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        const auto *in = reinterpret_cast<const sockaddr_in6 *>(address);
        if (!inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text))
            return std::nullopt;
        return Endpoint{text, ntohs(in->sin6_port)};
    }
    return std::nullopt;
}

// Every connection passes the caller's guard first.
curl_socket_t open_socket(void *user, curlsocktype purpose, curl_sockaddr *address) {
    auto &t = *static_cast<Transfer *>(user);
    // Only sockets for outgoing connections are opened; any other purpose is refused without
    // asking the guard.
    if (purpose != CURLSOCKTYPE_IPCXN)
        return CURL_SOCKET_BAD;
    return guarded<curl_socket_t>(t, CURL_SOCKET_BAD, [&]() -> curl_socket_t {
        auto asked = endpoint_of(&address->addr);
        // The guard is called without checking that it is set, because send installs this callback
        // only when there is one. A refusal covers this address alone: libcurl may go on to
        // another address of the host, and that one is asked about in turn.
        if (!asked || !t.options.connect_guard(*asked))
            return CURL_SOCKET_BAD;
        // SOCK_CLOEXEC keeps the socket from being inherited by a program the process starts
        // during the transfer.
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    });
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto &t = *static_cast<Transfer *>(user);
    // A nonzero answer makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which kind_of maps to
    // aborted. The flag is polled, so a cancel takes effect at the next progress call and not at
    // once.
    return t.request.cancel && t.request.cancel->load() ? 1 : 0;
}

// Sorts libcurl's codes into the kinds callers act on. Codes not listed, such as a write error or
// too many redirects, become transfer; send then overrides the kind when a Transfer flag knows
// better.
Error::Kind kind_of(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return Error::Kind::invalid;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return Error::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
        return Error::Kind::timeout;
    case CURLE_FILESIZE_EXCEEDED:
        return Error::Kind::too_large;
    case CURLE_ABORTED_BY_CALLBACK:
        return Error::Kind::aborted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return Error::Kind::tls;
    default:
        return Error::Kind::transfer;
    }
}

struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist &list, const std::string &line) {
    // On failure the append returns null and leaves the old list intact and still owned. On
    // success the result is the head of the grown list, usually the same pointer as before, so
    // ownership is released first; a plain reset would free the list just extended.
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

} // namespace

std::expected<Response, Error> send(const Request &request, const Options &options_,
                                    const std::vector<std::string> &header_lines, const std::string &ca) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return std::unexpected(Error{Error::Kind::invalid, "could not create the HTTP request"});
    CURL *h = curl.get();
    Transfer t{request, options_, h, {}};
    char error_text[CURL_ERROR_SIZE] = {};

    // libcurl takes the schemes as one comma-separated string: {"https", "http"} becomes
    // "https,http". The same list limits redirects, so a followed one can't switch to a scheme the
    // caller left out.
    std::string schemes;
    for (const auto &s : options_.schemes)
        schemes += (schemes.empty() ? "" : ",") + s;

    // libcurl keeps only the pointer to such a list, so headers, resolve and connect_to are locals
    // of this function that live until the transfer has ended.
    Slist headers;
    for (const auto &line : header_lines)
        if (!append(headers, line))
            return std::unexpected(Error{Error::Kind::invalid, "could not create the HTTP request"});
    Slist resolve;
    for (const auto &entry : options_.resolve)
        if (!append(resolve, entry))
            return std::unexpected(Error{Error::Kind::invalid, "could not create the HTTP request"});

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    // Without this, libcurl may use signals for its timeouts, which act on the whole process and
    // don't suit transfers on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes.c_str());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
    // Proxies come from nowhere: neither the environment nor a default.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options_.timeout.count()));
    if (options_.connect_timeout)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout->count()));
    // Refuses a body whose announced length is over the cap before reading it. A reply that
    // announces no length is caught by the count in take_body.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options_.max_body));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (resolve)
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    if (options_.user_agent)
        curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent->c_str());
    if (options_.path_as_is)
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    Slist connect_to;
    for (const auto &entry : options_.connect_to)
        if (!append(connect_to, entry))
            return std::unexpected(Error{Error::Kind::invalid, "could not create the HTTP request"});
    if (connect_to)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    if (options_.connect_guard) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    }
    // Every request has its own handle and connection; nothing is kept for another.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Progress calls are off by default in libcurl; without this line on_progress would never run
    // and cancel would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // Other methods go out as a POST with the verb replaced, so PUT or DELETE carries the body
        // as well. A body set on GET or HEAD is not sent.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        // The explicit size lets the body contain NUL bytes; otherwise libcurl would measure it as
        // a C string. The bytes are not copied, so the request must stay unchanged during the
        // transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (!ca.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_test_ca);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string *>(&ca));
    }

    CURLcode code = curl_easy_perform(h);
    // Looked at before the result code, because a callback that threw also makes libcurl report an
    // error, whose text would hide the real cause.
    if (t.thrown)
        return std::unexpected(Error{Error::Kind::aborted, thrown_text(t.thrown)});
    // A skipped body and a stop at the head also end with an error code, but the caller asked for
    // them, so they go on to the normal answer below.
    if (code != CURLE_OK && !t.body_skipped && !t.stopped_at_head) {
        Error::Kind kind = kind_of(code);
        if (t.over_cap)
            kind = Error::Kind::too_large;
        else if (t.sink_refused)
            kind = Error::Kind::aborted;
        // libcurl fills the buffer only when it has details to give; otherwise the general text
        // for the code is used.
        std::string message = error_text[0] ? error_text : curl_easy_strerror(code);
        return std::unexpected(Error{kind, std::move(message)});
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    record_peer(h, t.response.peer);
    return std::move(t.response);
}

void load_tls() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

} // namespace platform::http_client

// C linkage keeps the symbol name unmangled and default visibility exports it, because
// http_client.cpp looks it up by this exact string. Renaming it means changing both places.
extern "C" __attribute__((visibility("default"))) const platform::http_client::Transport *
lanternix_http_transport() {
    // The entries go by position, the sending function first and the TLS set-up second. The table
    // is static, so the pointer handed out stays valid while the module is loaded.
    static constexpr platform::http_client::Transport TRANSPORT{platform::http_client::send,
                                                                platform::http_client::load_tls};
    return &TRANSPORT;
}
