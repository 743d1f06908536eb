#pragma once
// Test sends of a remote template to one to five addresses (Customer.io, Brevo). A test send goes
// out at most once: an outcome that cannot be known is reported as "test_send_unknown", never
// retried.
#include <string>
#include <string_view>
#include <vector>

#include "providers/connections.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}
namespace providers::requests {
class RequestContext;
}

namespace providers::test_send {

inline constexpr std::size_t RECIPIENT_LIMIT = 5;

// The test-send call, always a POST.
struct Plan {
    std::string path;
    support::Json body;
};

// Test sends on, a template adapter with a test request, the registry's "testSend".
Status require(std::string_view provider);
// 1 to 5 addresses ("invalid_recipients", checked first), then the provider's test request.
Result<Plan> plan(std::string_view provider, std::string_view resource,
                  const std::vector<std::string> &recipients);

class Transport {
public:
    virtual ~Transport() = default;
    // The reply of the template's detail GET.
    virtual Result<support::Json> read(const std::string &path) = 0;
    virtual Result<support::Json> send(const Plan &plan) = 0;
};

// Every request between two checks of the request context for "testSend".
class Network final : public Transport {
public:
    Network(const requests::RequestContext &context, Connection connection, std::string key);
    Result<support::Json> read(const std::string &path) override;
    Result<support::Json> send(const Plan &plan) override;

private:
    Status guard() const;
    const requests::RequestContext &context_;
    Connection connection_;
    std::string key_;
};

// Re-reads the template, proves it is the reviewed one, sends once and judges the reply.
Status run(Transport &transport, std::string_view provider, std::string_view resource,
           std::string_view reviewed, const std::vector<std::string> &recipients);

// The command; blocks on the provider.
Status provider_template_test(std::string_view window, project::Workspace &workspace,
                              std::string_view connection, std::string_view resource,
                              std::string_view reviewed, const std::vector<std::string> &recipients);

} // namespace providers::test_send
