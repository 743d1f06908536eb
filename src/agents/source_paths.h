#pragma once
// The relative source paths agents may name: "/"-separated pieces, none empty or hidden.
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The extension of the path's last piece in ASCII lower case, when every piece is non-empty and
// does not begin with "." and the last one has an extension; none otherwise.
std::optional<std::string> source_extension(std::string_view path);

} // namespace agent
