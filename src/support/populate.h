#pragma once
// Fresh memory made present in one call.
#include <cstddef>

namespace support {

// Makes a large buffer about to be filled present with one call, not a page fault per page as it is
// written: a fault costs more than the copy of its page, on virtual machines above all. Small
// buffers are left alone, and kernels without the call refuse it: the writes then fault the pages
// in as before.
void populate(char *buffer, std::size_t size);

} // namespace support
