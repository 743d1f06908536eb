#pragma once
// Storage plans of the S3 project storage.

namespace s3_storage {

// Reviewed push, fetch and delete plans per window; empty at start-up.
struct Plans {};

} // namespace s3_storage
