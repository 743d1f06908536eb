// The keychain's front: the backend a test installed, else the Secret Service module, loaded on
// the first call.
#include "platform/keychain.h"

#include <atomic>
#include <memory>

#include "platform/keychain_module.h"
#include "platform/keychain_testing.h"
#include "platform/module_loader.h"
#include "platform/runtime.h"

namespace platform::keychain {

namespace {

constexpr const char *MODULE = "lanternix-keychain.so";

// Every call fails as having no Secret Service when the module cannot be loaded.
class MissingModule final : public Backend {
public:
    Result<std::string> read(std::string_view, std::string_view) override { return missing(); }
    Result<void> add(std::string_view, std::string_view, std::string_view, std::string_view) override {
        return missing();
    }
    Result<void> update(std::string_view, std::string_view, std::string_view) override { return missing(); }
    Result<std::vector<std::string>> accounts(std::string_view) override { return missing(); }
    Result<void> remove(std::string_view, std::string_view) override { return missing(); }
    Result<std::string> label(std::string_view, std::string_view) override { return missing(); }

private:
    static std::unexpected<Error> missing() {
        return std::unexpected(
            Error{Error::Code::unavailable, "No Secret Service is available: " + module_failure(MODULE)});
    }
};

std::function<bool()> arm(std::chrono::milliseconds delay, std::function<void()> fire) {
    auto timer = std::make_shared<runtime::Timer>(runtime::after(delay, std::move(fire)));
    return [timer] {
        timer->cancel();
        return timer->fired();
    };
}

Backend &secret_service() {
    static Backend *backend = []() -> Backend * {
        if (const auto *module = loaded_backend<Module>(MODULE, "lanternix_keychain_module"))
            return module->secret_service(arm);
        // Never destroyed: a blocking task (the start's sweep of orphan items) may still call it
        // while static objects go at exit.
        return new MissingModule;
    }();
    return *backend;
}

std::atomic<Backend *> installed{nullptr};

} // namespace

Backend &backend() {
    if (Backend *b = installed.load())
        return *b;
    return secret_service();
}

Result<void> write(std::string_view service, std::string_view account, std::string_view label,
                   std::string_view secret) {
    auto added = backend().add(service, account, label, secret);
    if (added || added.error().code != Error::Code::duplicate)
        return added;
    return backend().update(service, account, secret);
}

namespace testing {

void install(Backend *replacement) {
    installed.store(replacement);
}

} // namespace testing

} // namespace platform::keychain
