#pragma once
// What the S3 client's own files share and nothing else uses.
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/decimal.h"

namespace s3_client {

// A decimal count with an optional leading "+", none on anything else or on overflow.
using support::read_u64;

} // namespace s3_client
