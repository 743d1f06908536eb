#pragma once
// The error codes that the cache's own files fail with; the interface receives them unchanged.
#include <expected>
#include <string>
#include <string_view>

namespace screenshot_cache {

inline constexpr std::string_view STORAGE = "screenshot_cache_storage";
inline constexpr std::string_view UNSAFE = "screenshot_cache_unsafe_location";

inline std::unexpected<std::string> failure(std::string_view code) {
    return std::unexpected(std::string(code));
}

} // namespace screenshot_cache
