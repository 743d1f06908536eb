/*
 * Starts a Python service as a child process and steers it over HTTP. The constructor returns only
 * once a port can be read from the file whose path the child was given, and all later requests use
 * that port. Every steering method goes through `control`, which turns a failed request into an
 * exception, so a test cannot carry on with a setup that was refused.
 */
#include "support/fake_s3.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "platform/http_client.h"
#include "support/base64.h"
#include "support/child_process.h"

namespace testing_support {

FakeS3::FakeS3() {
    // Process id and object address together keep apart the folders of parallel test processes and
    // of several instances in one process.
    dir_ = std::filesystem::temp_directory_path() / ("lx-fake-s3-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    auto port_file = dir_ / "port";
    child_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"python3", LX_SOURCE_DIR "/tests/support/fake_s3.py", port_file.string()});
    // Sleeps for about 10 seconds at most (1000 tries, 10 ms each). `port_` stays 0 until a number
    // can be read, so 0 also means not started.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
        std::ifstream in(port_file);
        if (!(in >> port_))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0)
        throw std::runtime_error("the fake S3 service did not start");
}

FakeS3::~FakeS3() {
    // The child object goes before the folder it was given; the `error_code` form keeps a failed
    // removal from throwing out of the destructor.
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string FakeS3::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

support::Json FakeS3::control(const std::string &method, const std::string &route,
                              const support::Json &body) const {
    platform::http_client::Options options;
    options.schemes = {"http"};
    options.timeout = std::chrono::seconds(20);
    options.max_body = 256u << 20;
    platform::http_client::Request request;
    request.method = method;
    request.url = origin() + "/__fake/" + route;
    if (method != "GET")
        request.body = body.dump();
    auto reply = platform::http_client::Client(options).send(request);
    if (!reply || reply->status >= 300)
        throw std::runtime_error("fake S3 control request failed: " + route);
    // An empty reply becomes a null value, as parsing it would be an error.
    return reply->body.empty() ? support::Json() : support::Json::parse(reply->body);
}

void FakeS3::setup(const std::vector<S3Account> &accounts, const std::string &region,
                   const std::vector<std::string> &buckets) {
    support::Json list = support::Json::array();
    for (const auto &a : accounts)
        list.push_back(
            {{"accessKey", a.access_key},
             {"secretKey", a.secret_key},
             {"sessionToken", a.session_token ? support::Json(*a.session_token) : support::Json()}});
    control("POST", "setup", {{"credentials", list}, {"region", region}, {"buckets", buckets}});
}

void FakeS3::fault(const support::Json &fault) {
    control("POST", "fault", fault);
}
void FakeS3::clear_fault() {
    control("POST", "clear-fault", support::Json::object());
}
void FakeS3::page_size(int size) {
    control("POST", "page-size", {{"size", size}});
}
void FakeS3::clear_log() {
    control("POST", "clear-log", support::Json::object());
}

void FakeS3::put_object(const std::string &bucket, const std::string &key, const std::string &body,
                        const std::string &type) {
    // JSON strings hold text, so base64 carries a body of arbitrary bytes intact.
    control("POST", "object",
            {{"bucket", bucket}, {"key", key}, {"body", support::base64_encode(body)}, {"type", type}});
}

support::Json FakeS3::log() const {
    return control("GET", "log", {});
}

} // namespace testing_support
