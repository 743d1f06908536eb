#pragma once
// The maker's cloud service as the cloud account sees it in tests: an in-memory keyring, a
// loopback HTTPS server standing in for the web-app host (and its MCP origin "https://mcp.test"
// for audience checks), a fixed wall clock, and the process-wide connection state reset before
// and after. The token endpoint answers whatever the test scripts on `server`.
#include <string>

#include "cloud/testing.h"
#include "cloud/shared_connection.h"
#include "support/fake_http_server.h"
#include "support/fake_keychain.h"

namespace testing_support {

class FakeCloud {
public:
    static constexpr std::uint64_t NOW = 1'800'000'000;
    static constexpr const char *MCP_ORIGIN = "https://mcp.test";

    FakeCloud() : origins_(server.origin(), MCP_ORIGIN), now_(NOW) { cloud::testing::reset_connection(); }
    ~FakeCloud() { cloud::testing::reset_connection(); }

    // Puts a record under "oauth:shared" straight into the keyring, as an earlier run left it.
    void seed(const cloud::Tokens &tokens, std::string account = "oauth:shared") {
        keychain.put(cloud::keychain_service(), std::move(account), cloud::tokens_json(tokens).value(),
                     "Lanternix account");
    }
    std::string secret(std::string_view account = "oauth:shared") const {
        auto item = keychain.item(cloud::keychain_service(), account);
        return item ? item->secret : std::string();
    }

    FakeKeychain keychain;
    FakeHttpServer server;

private:
    cloud::testing::ScopedOrigins origins_;
    cloud::testing::ScopedNow now_;
};

} // namespace testing_support
