#pragma once
// Modules of our own beside the executable, loaded on first use so that roles which never need
// their libraries never pay for loading them.

namespace platform {

// Loads `module` (a file name) from the executable's folder, or one folder up where the tests,
// the driver and the tools run, and answers what its function `entry` returns; null when neither
// loads. The module stays loaded for the life of the process.
const void *load_module(const char *module, const char *entry);

} // namespace platform
