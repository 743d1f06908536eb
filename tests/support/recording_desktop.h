#pragma once
// A desktop that records what it was asked and touches nothing: tests install it with
// platform::desktop::ScopedDesktop and check the calls. Each action can be made to fail.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

class RecordingDesktop final : public platform::desktop::Desktop {
public:
    struct Call {
        std::string action; // "trash", "reveal", "open"
        std::string target; // the item, or the URL or file opened
        std::string folder; // reveal: the folder rooted at
        bool operator==(const Call &) const = default;
    };

    RecordingDesktop() : scope_(*this) {}

    // Records the item's absolute path as the caller gave it.
    Status trash(int, const std::string &, const std::filesystem::path &original) override {
        return record({"trash", original.native(), ""});
    }
    Status reveal(const std::filesystem::path &item, const std::filesystem::path &folder) override {
        return record({"reveal", item.native(), folder.native()});
    }
    Status open(std::string_view target) override { return record({"open", std::string(target), ""}); }

    // Every later call of `action` fails with `error` (still recorded).
    void fail(std::string action, std::string error) {
        std::lock_guard lock(mutex_);
        failures_[std::move(action)] = std::move(error);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Status record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (auto failure = failures_.find(call.action); failure != failures_.end())
            return ::fail(failure->second);
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, std::string> failures_;
    platform::desktop::ScopedDesktop scope_;
};
