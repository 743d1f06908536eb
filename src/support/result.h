#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error string is the
// code or sentence the interface receives unchanged.
#include <expected>
#include <string>
#include <utility>

template <class T> using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Propagates the error of a Result, otherwise yields its value (a GNU statement expression).
// Never after another element of a braced initializer: g++ 12 does not destroy the elements
// already built when the statement expression returns, so take the value into a variable first
// (scripts/check-braced-try, run as a test, finds such sites).
#define LX_TRY(expr)                                                                                         \
    ({                                                                                                       \
        auto&& lx_r = (expr);                                                                                \
        if (!lx_r)                                                                                           \
            return std::unexpected(std::move(lx_r).error());                                                 \
        std::move(lx_r).value();                                                                             \
    })

// For Result<void> / Status, where there is no value to yield.
#define LX_TRY_VOID(expr)                                                                                    \
    do {                                                                                                     \
        auto&& lx_r = (expr);                                                                                \
        if (!lx_r)                                                                                           \
            return std::unexpected(std::move(lx_r).error());                                                 \
    } while (0)
