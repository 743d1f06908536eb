/*
 * Runs a real httplib server on a loopback port and answers it from a table of handlers. The
 * constructor sets up trust in a process-wide test authority for HTTPS, binds the port and then
 * starts the listening thread. For each request, serve logs it and copies the handler out under
 * the mutex, runs the handler unlocked and turns its Reply into an httplib response. The
 * destructor goes the other way: it wakes stalled replies, stops and joins the thread, and
 * withdraws the trust with the last HTTPS server.
 */
#include "support/fake_http_server.h"

#include <atomic>
#include <condition_variable>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/http_client_testing.h"

namespace testing_support {

namespace {

// Lets unique_ptr release the OpenSSL handles, also when building the authority throws halfway.
struct KeyDeleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Adds one extension written in OpenSSL's configuration syntax. The context names both
// certificates because "hash" is computed from the subject's public key and "keyid" is taken from
// the issuer's key identifier, so those must already be set.
void extension(X509 *issuer, X509 *subject, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(subject, ext, -1))
        throw std::runtime_error("test certificate extension");
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// The result has no issuer, extensions or signature yet; the caller adds them in that order.
Cert certificate(EVP_PKEY *key, const char *common_name, long serial) {
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour back keeps a small clock difference from making the certificate "not yet
    // valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
    return cert;
}

// One authority and one server certificate for 127.0.0.1 per test process: EC keys are made in
// microseconds, and no file is written.
struct TestAuthority {
    Key ca_key, server_key;
    Cert ca, server;
    std::string ca_pem;

    TestAuthority() {
        ca_key.reset(EVP_EC_gen("P-256"));
        server_key.reset(EVP_EC_gen("P-256"));
        if (!ca_key || !server_key)
            throw std::runtime_error("test key");
        ca = certificate(ca_key.get(), "Lanternix test authority", 1);
        // Issuer and subject are the same name, which makes this the self-signed root.
        X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
        extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
        extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        // The signature covers the fields as they are now, so any extension has to be added above
        // this call.
        X509_sign(ca.get(), ca_key.get(), EVP_sha256());

        server = certificate(server_key.get(), "127.0.0.1", 2);
        X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
        extension(ca.get(), server.get(), NID_basic_constraints, "critical,CA:FALSE");
        extension(ca.get(), server.get(), NID_ext_key_usage, "serverAuth");
        extension(ca.get(), server.get(), NID_subject_alt_name,
                  "IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1,DNS:*.fixture-img.net,DNS:*.lanternix.app,DNS:*."
                  "lanternix.com");
        extension(ca.get(), server.get(), NID_authority_key_identifier, "keyid");
        X509_sign(server.get(), ca_key.get(), EVP_sha256());

        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, ca.get());
        char *data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        // data points into the BIO's own buffer and has no terminating NUL, so it is copied by
        // length before the BIO is freed.
        ca_pem.assign(data, std::size_t(size));
        BIO_free(bio);
    }
};

TestAuthority &authority() {
    // Built on first use, and only once even if several threads arrive together, so a test without
    // HTTPS makes no keys.
    static TestAuthority a;
    return a;
}

std::mutex trust_mutex;
// Live HTTPS servers, guarded by trust_mutex. They share one authority, so its trust may go only
// when this falls back to 0.
int trusting_servers = 0;

} // namespace

std::optional<std::string> header(const RecordedRequest &request, std::string_view name) {
    if (auto value = platform::http_client::header(request.headers, name))
        return std::string(*value);
    return std::nullopt;
}

std::string test_authority_pem() {
    return authority().ca_pem;
}

void PrintTo(const RecordedRequest &request, std::ostream *out) {
    *out << request.method << " " << request.path;
}

struct FakeHttpServer::Impl {
    Scheme scheme;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Guards routes, log and stopping, which the test's thread and httplib's threads both use.
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> log;
    std::condition_variable stop_signal;
    bool stopping = false;

    // Waits `delay` or until the server stops, so a stalled reply never holds up a test's end.
    void pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        // The predicate lets a pause that begins after the stop return at once, and sends a
        // spurious wakeup back to waiting.
        stop_signal.wait_for(lock, delay, [&] { return stopping; });
    }

    void serve(const httplib::Request &req, httplib::Response &res) {
        RecordedRequest recorded{req.method, req.path, {}, {}, req.body, req.remote_port};
        // req.path comes without the query, so it is cut from the raw target: "/a?x=1" records
        // x=1, still percent-encoded.
        auto q = req.target.find('?');
        if (q != std::string::npos)
            recorded.query = req.target.substr(q + 1);
        for (const auto &[name, value] : req.headers)
            recorded.headers.emplace_back(name, value);
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Logged before the handler runs, so a delayed, dropped or unrouted request shows up
            // in requests() too.
            log.push_back(recorded);
            auto it = routes.find({req.method, req.path});
            // Copied so that it can run without the lock: a handler may then call on() or
            // requests() itself without deadlock.
            if (it != routes.end())
                handler = it->second;
        }
        if (!handler) {
            res.status = 404;
            res.set_content("{\"error\":\"no such route\"}", "application/json");
            return;
        }
        Reply reply = handler(recorded);
        if (reply.delay.count() > 0)
            pause(reply.delay);
        if (reply.drop) {
            // No valid status line: the client sees the exchange break before any head.
            res.status = 0;
            return;
        }
        res.status = reply.status;
        for (const auto &[name, value] : reply.headers)
            res.set_header(name, value);
        if (reply.truncate) {
            // httplib calls the provider after serve has returned and reply is gone, so the body
            // is kept alive by shared ownership.
            auto body = std::make_shared<std::string>(reply.body);
            res.set_content_provider(body->size(), reply.content_type,
                                     [body](std::size_t, std::size_t, httplib::DataSink &sink) {
                                         sink.write(body->data(), body->size() / 2);
                                         return false;
                                     });
        } else if (reply.chunked || reply.body_delay.count() > 0) {
            // A body_delay alone also leads here, so repeat applies to it as well; the other kinds
            // of reply ignore repeat.
            auto body = std::make_shared<std::string>(reply.body);
            res.set_chunked_content_provider(
                reply.content_type,
                [this, body, delay = reply.body_delay,
                 total = reply.body.size() * reply.repeat](std::size_t offset, httplib::DataSink &sink) {
                    // Only the first piece has offset 0, so the wait happens once.
                    if (offset == 0 && delay.count() > 0)
                        pause(delay);
                    // Each call sends up to the end of the current copy. With 100 bytes and repeat
                    // 3, total is 300 and the offsets 0, 100 and 200 all map to position 0 with n
                    // = 100; the last reaches 300 and ends the reply. A 100000-byte body goes out
                    // as 65536 and then 34464. An empty body skips the modulo by zero and finishes
                    // at once with n = 0.
                    const std::size_t at = body->empty() ? 0 : offset % body->size();
                    std::size_t n = std::min<std::size_t>({total - offset, body->size() - at, 65536});
                    if (n > 0 && !sink.write(body->data() + at, n))
                        return false;
                    if (offset + n == total)
                        sink.done();
                    return true;
                });
        } else if (!reply.body.empty() || !reply.content_type.empty()) {
            res.set_content(reply.body, reply.content_type);
        }
    }
};

FakeHttpServer::FakeHttpServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    impl_->scheme = scheme;
    if (scheme == Scheme::https) {
        auto &a = authority();
        impl_->server = std::make_unique<httplib::SSLServer>(a.server.get(), a.server_key.get());
        std::lock_guard lock(trust_mutex);
        ++trusting_servers;
        platform::http_client::testing::trust_ca(a.ca_pem);
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    // Captures the Impl pointer, whose address stays fixed for the server's life.
    auto handler = [impl = impl_.get()](const httplib::Request &req, httplib::Response &res) {
        impl->serve(req, res);
    };
    // The patterns match any path, so httplib does no routing of its own and serve decides, and
    // logs, the 404s.
    impl_->server->Get(".*", handler);
    impl_->server->Post(".*", handler);
    impl_->server->Put(".*", handler);
    impl_->server->Patch(".*", handler);
    impl_->server->Delete(".*", handler);
    impl_->server->Options(".*", handler);
    // Bound here rather than on the thread, so the port is known and clients can connect as soon
    // as the constructor returns.
    port_ = impl_->server->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("the fake server could not bind 127.0.0.1");
    impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
}

FakeHttpServer::~FakeHttpServer() {
    // A stop before the listening loop has started would be lost and the join would wait for ever.
    for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        // Set under the mutex that pause holds while checking; otherwise the notification could
        // fall between its check and its wait and be lost.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    // Comes before the join, which waits for replies still in progress.
    impl_->stop_signal.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
    if (impl_->scheme == Scheme::https) {
        std::lock_guard lock(trust_mutex);
        if (--trusting_servers == 0)
            platform::http_client::testing::clear_trusted_ca();
    }
}

std::string FakeHttpServer::origin() const {
    return std::string(impl_->scheme == Scheme::https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // A second handler for the same method and path replaces the first.
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::script(std::string method, std::string path, std::vector<Reply> replies) {
    // std::function needs a copyable callable and a mutex is not one, hence the shared pointer.
    // Sharing also keeps one position in the list across the copies that serve makes for each
    // request.
    auto queue = std::make_shared<std::pair<std::mutex, std::vector<Reply>>>();
    queue->second = std::move(replies);
    auto next = std::make_shared<std::size_t>(0);
    on(std::move(method), std::move(path), [queue, next](const RecordedRequest &) {
        std::lock_guard lock(queue->first);
        auto &replies = queue->second;
        // An empty list answers with the default Reply, status 200 and no body.
        if (replies.empty())
            return Reply{};
        // Two replies are used as 0, 1, 1, 1: the counter keeps growing and min holds the index at
        // the last entry.
        std::size_t i = std::min(*next, replies.size() - 1);
        ++*next;
        return replies[i];
    });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy taken under the lock, so the caller can inspect it while new requests arrive.
    return impl_->log;
}

std::size_t FakeHttpServer::count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    // Each match adds 1. The logged path has no query, so "/a?x=1" counts under "/a".
    for (const auto &r : impl_->log)
        n += r.method == method && r.path == path;
    return n;
}

} // namespace testing_support
