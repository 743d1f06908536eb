#pragma once
// The network the remote-check tests see, through the fetch's own seam: test names answer scripted
// addresses (one answer per look-up, the last one repeating), 192.0.2.0/24 counts as public on top
// of the real rule, and each routed address leads to a loopback port. Every other endpoint is
// refused, so a wrong mapping fails instead of leaving the machine.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "images/checks.h"

class TestNet : public checks::Net {
public:
    void name(const std::string &host, std::vector<std::vector<std::string>> answers) {
        std::lock_guard lock(mutex_);
        names_[host] = {std::move(answers), 0};
    }
    // Connections to `address` (any port) go to 127.0.0.1:`port`.
    void route(const std::string &address, int port) {
        std::lock_guard lock(mutex_);
        routes_[address] = port;
    }
    int lookups(const std::string &host) const {
        std::lock_guard lock(mutex_);
        auto it = names_.find(host);
        return it == names_.end() ? 0 : it->second.second;
    }

    std::optional<std::vector<checks::IpAddress>> resolve(const std::string &host, std::uint16_t,
                                                          checks::Deadline) const override {
        std::lock_guard lock(mutex_);
        auto it = names_.find(host);
        if (it == names_.end() || it->second.first.empty())
            return std::nullopt;
        auto &[answers, count] = it->second;
        const auto &answer = answers[std::min<std::size_t>(std::size_t(count), answers.size() - 1)];
        ++count;
        std::vector<checks::IpAddress> addresses;
        for (const auto &text : answer)
            addresses.push_back(checks::IpAddress::parse(text).value());
        return addresses;
    }
    bool is_public(const checks::IpAddress &a) const override {
        if (!a.v6 && a.bytes[0] == 192 && a.bytes[1] == 0 && a.bytes[2] == 2)
            return true;
        return checks::public_address(a);
    }
    std::optional<checks::Endpoint> connect_to(const checks::Endpoint &endpoint) const override {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(endpoint.ip);
        if (it == routes_.end())
            return std::nullopt;
        return checks::Endpoint{"127.0.0.1", std::uint16_t(it->second)};
    }

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::pair<std::vector<std::vector<std::string>>, int>> names_;
    std::map<std::string, int> routes_;
};
