#pragma once
// Small POSIX helpers shared by modules that work on raw descriptors.
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

// The operating system's text for an errno value ("No such file or directory").
std::string os_error(int code);

// Writes every byte, retrying interrupted writes and waiting on a non-blocking descriptor that is
// full; the error is the operating system's text.
Status write_all(int fd, std::string_view bytes);

} // namespace support
