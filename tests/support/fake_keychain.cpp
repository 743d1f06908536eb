/*
 * Answers keychain operations from a vector in memory, so that tests can arrange and check what is
 * stored. Read, add, update, accounts and remove share one path: take the mutex, ask `scripted`
 * whether this call is to fail, and only then look at or change the items. A scripted failure thus
 * leaves the items as they were.
 */
#include "support/fake_keychain.h"

#include <algorithm>

namespace testing_support {

using Code = platform::keychain::Error::Code;

FakeKeychain::FakeKeychain() {
    platform::keychain::testing::install(this);
}
FakeKeychain::~FakeKeychain() {
    platform::keychain::testing::install(nullptr);
}

// Expects the caller to hold `mutex_`, which is not recursive: locking again here would deadlock.
// Use the iterator under that same lock, since adding or erasing an item can invalidate it.
std::vector<FakeKeychain::Item>::iterator FakeKeychain::find(std::string_view service,
                                                             std::string_view account) {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const Item &i) { return i.service == service && i.account == account; });
}

// Also runs under the caller's lock. The call is counted first, so failed operations count too.
// After `fail(Op::read, code, 2)` two reads return `code` while the count goes 2, 1, 0; the third
// finds 0 and proceeds, and `calls_` has risen by 3.
std::optional<FakeKeychain::Error> FakeKeychain::scripted(Op op) {
    ++calls_;
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.second == 0)
        return std::nullopt;
    --it->second.second;
    return Error{it->second.first, "scripted keychain failure"};
}

FakeKeychain::Result<std::string> FakeKeychain::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto e = scripted(Op::read))
        return std::unexpected(*e);
    auto it = find(service, account);
    if (it == items_.end())
        return std::unexpected(Error{Code::not_found, "The item does not exist"});
    return it->secret;
}

FakeKeychain::Result<void> FakeKeychain::add(std::string_view service, std::string_view account,
                                             std::string_view label, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto e = scripted(Op::add))
        return std::unexpected(*e);
    // Service and account together are the key; the same pair under another label is still a
    // duplicate.
    if (find(service, account) != items_.end())
        return std::unexpected(Error{Code::duplicate, "The item already exists"});
    items_.push_back({std::string(service), std::string(account), std::string(label), std::string(secret)});
    return {};
}

FakeKeychain::Result<void> FakeKeychain::update(std::string_view service, std::string_view account,
                                                std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto e = scripted(Op::update))
        return std::unexpected(*e);
    auto it = find(service, account);
    if (it == items_.end())
        return std::unexpected(Error{Code::not_found, "The item does not exist"});
    it->secret = secret;
    return {};
}

FakeKeychain::Result<std::vector<std::string>> FakeKeychain::accounts(std::string_view service) {
    std::lock_guard lock(mutex_);
    if (auto e = scripted(Op::accounts))
        return std::unexpected(*e);
    std::vector<std::string> names;
    for (const auto &i : items_)
        if (i.service == service)
            names.push_back(i.account);
    return names;
}

FakeKeychain::Result<void> FakeKeychain::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto e = scripted(Op::remove))
        return std::unexpected(*e);
    auto it = find(service, account);
    if (it == items_.end())
        return std::unexpected(Error{Code::not_found, "The item does not exist"});
    items_.erase(it);
    return {};
}

// Has no `Op` of its own, so it cannot be made to fail and does not raise the count in `calls_`.
FakeKeychain::Result<std::string> FakeKeychain::label(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    auto it = find(service, account);
    if (it == items_.end())
        return std::unexpected(Error{Code::not_found, "The item does not exist"});
    return it->label;
}

void FakeKeychain::put(std::string service, std::string account, std::string secret, std::string label) {
    std::lock_guard lock(mutex_);
    auto it = find(service, account);
    // An existing item takes only the new secret and keeps its label and place; `label` matters
    // only for a new item.
    if (it != items_.end())
        it->secret = std::move(secret);
    else
        items_.push_back({std::move(service), std::move(account), std::move(label), std::move(secret)});
}

std::optional<FakeKeychain::Item> FakeKeychain::item(std::string_view service,
                                                     std::string_view account) const {
    std::lock_guard lock(mutex_);
    // `find` is not const, so this const method searches by itself.
    for (const auto &i : items_)
        if (i.service == service && i.account == account)
            return i;
    return std::nullopt;
}

std::vector<FakeKeychain::Item> FakeKeychain::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

void FakeKeychain::fail(Op op, Error::Code code, int times) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier script for the same operation; a `times` of 0 cancels
    // it.
    failures_[op] = {code, times};
}

int FakeKeychain::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace testing_support
