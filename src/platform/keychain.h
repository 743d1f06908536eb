#pragma once
// Generic passwords in the user's keyring. An item is named by two texts, a service and an
// account, and matched on those alone; it carries a label for people browsing the keyring and a
// secret. The Linux backend talks to the Secret Service over D-Bus (libsecret); when no bus or no
// service answers, every call fails with Code::unavailable within a few seconds, and nothing ever
// falls back to a file. Tests install an in-memory backend (keychain_testing.h).
//
// Calls block on D-Bus: make them from the blocking pool or a task, not from the main thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::keychain {

struct Error {
    enum class Code {
        not_found,   // no item with that service and account
        duplicate,   // add: an item with that service and account exists
        unavailable, // no session bus, no Secret Service, or it did not answer in time
        failed,      // the service refused (locked and not unlocked, denied, ...)
    };
    Code code;
    std::string message; // never holds a secret
};

template <class T> using Result = std::expected<T, Error>;

class Backend {
public:
    virtual ~Backend() = default;
    // The secret, or Code::not_found.
    virtual Result<std::string> read(std::string_view service, std::string_view account) = 0;
    // Creates the item; Code::duplicate when it exists (it is left as it was). An empty label
    // stands for none.
    virtual Result<void> add(std::string_view service, std::string_view account, std::string_view label,
                             std::string_view secret) = 0;
    // Replaces only the secret of an existing item (its label stays); Code::not_found when none.
    virtual Result<void> update(std::string_view service, std::string_view account,
                                std::string_view secret) = 0;
    // The accounts of every item of the service (none: an empty list).
    virtual Result<std::vector<std::string>> accounts(std::string_view service) = 0;
    // Deletes the item; Code::not_found when there was none.
    virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
    // The item's label; Code::not_found when there is no such item.
    virtual Result<std::string> label(std::string_view service, std::string_view account) = 0;
};

// The backend in use: the Secret Service unless a test installed another.
Backend &backend();

inline Result<std::string> read(std::string_view service, std::string_view account) {
    return backend().read(service, account);
}
inline Result<void> add(std::string_view service, std::string_view account, std::string_view label,
                        std::string_view secret) {
    return backend().add(service, account, label, secret);
}
inline Result<void> update(std::string_view service, std::string_view account, std::string_view secret) {
    return backend().update(service, account, secret);
}
inline Result<std::vector<std::string>> accounts(std::string_view service) {
    return backend().accounts(service);
}
inline Result<void> remove(std::string_view service, std::string_view account) {
    return backend().remove(service, account);
}

// Adds the item, or when it exists replaces only its secret (the first label stays).
Result<void> write(std::string_view service, std::string_view account, std::string_view label,
                   std::string_view secret);

} // namespace platform::keychain
