#pragma once
// A git fault hook (git/fault.h) installed for one scope: the hook is process-wide, so each test that
// sets one removes it again, also when an assertion leaves early.
#include "git/fault.h"

struct FaultScope {
    explicit FaultScope(git::FaultHook hook) { git::set_fault_hook(std::move(hook)); }
    ~FaultScope() { git::set_fault_hook({}); }
    FaultScope(const FaultScope &) = delete;
    FaultScope &operator=(const FaultScope &) = delete;
};
