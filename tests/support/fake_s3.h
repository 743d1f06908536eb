#pragma once
// A loopback S3 service (tests/support/fake_s3.py) run as a child process on 127.0.0.1, plain
// http, path-style. It checks every signature itself and keeps a request log; faults make it
// answer one canned reply (status, headers, body, a body of N bytes, an announced length without
// a body, a delay). The control routes are spoken over http from this process.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace testing_support {

class ChildProcess;

struct S3Account {
    std::string access_key;
    std::string secret_key;
    std::optional<std::string> session_token;
};

class FakeS3 {
public:
    FakeS3();
    ~FakeS3();
    FakeS3(const FakeS3 &) = delete;
    FakeS3 &operator=(const FakeS3 &) = delete;

    // "http://127.0.0.1:<port>".
    std::string origin() const;
    // Accepted credentials, the signing region and buckets to create (existing ones stay).
    void setup(const std::vector<S3Account> &accounts, const std::string &region,
               const std::vector<std::string> &buckets);
    // Members: status, body, fill (a body of that many bytes), announce (a Content-Length sent
    // without a body), headers (object), delay (seconds), times (requests it applies to).
    void fault(const support::Json &fault);
    void clear_fault();
    // Listing pages hold at most `size` entries whatever max-keys asks (0: no cap).
    void page_size(int size);
    void put_object(const std::string &bucket, const std::string &key, const std::string &body,
                    const std::string &type = "application/octet-stream");
    // Every S3 request so far: method, path, query, headers (lower-case names), body (length),
    // verified, reason.
    support::Json log() const;
    void clear_log();

private:
    support::Json control(const std::string &method, const std::string &route,
                          const support::Json &body) const;
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

} // namespace testing_support
