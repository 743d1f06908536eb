#pragma once
// An in-memory keyring standing in for the Secret Service while it is installed (for the life of
// the object). Items keep their insertion order, as a listing from the service would; a test can
// make the next operations of one kind fail to see how callers cope.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain_testing.h"

namespace testing_support {

class FakeKeychain final : public platform::keychain::Backend {
public:
    using Error = platform::keychain::Error;
    template <class T> using Result = platform::keychain::Result<T>;

    struct Item {
        std::string service, account, label, secret;
    };

    FakeKeychain();
    ~FakeKeychain() override;

    Result<std::string> read(std::string_view service, std::string_view account) override;
    Result<void> add(std::string_view service, std::string_view account, std::string_view label,
                     std::string_view secret) override;
    Result<void> update(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<std::vector<std::string>> accounts(std::string_view service) override;
    Result<void> remove(std::string_view service, std::string_view account) override;
    Result<std::string> label(std::string_view service, std::string_view account) override;

    // Direct access for arranging and checking, bypassing any scripted failure.
    void put(std::string service, std::string account, std::string secret, std::string label = "");
    std::optional<Item> item(std::string_view service, std::string_view account) const;
    std::vector<Item> items() const;

    enum class Op { read, add, update, accounts, remove };
    // The next `times` operations of that kind fail with `code`.
    void fail(Op op, Error::Code code = Error::Code::failed, int times = 1);
    // The number of operations seen (for checking that nothing touched the keyring).
    int calls() const;

private:
    std::optional<Error> scripted(Op op);
    std::vector<Item>::iterator find(std::string_view service, std::string_view account);

    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::map<Op, std::pair<Error::Code, int>> failures_;
    int calls_ = 0;
};

} // namespace testing_support
