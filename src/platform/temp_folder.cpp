/*
 * Ownership of the folder follows a non-empty path: creation sets it, a move empties the source's,
 * and the destructor deletes only what it still names.
 */
#include "platform/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace platform {

namespace fs = std::filesystem;

Result<TempFolder> TempFolder::create(std::string_view prefix, const fs::path &parent) {
    fs::path base = parent;
    if (base.empty()) {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
        if (ec)
            return fail(ec.message());
    }
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so afterwards the pattern is the created folder's
    // real path.
    if (!::mkdtemp(pattern.data()))
        return fail(std::error_code(errno, std::generic_category()).message());
    return TempFolder(pattern);
}

TempFolder::TempFolder(TempFolder &&other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        std::error_code ec;
        // Failures are dropped, so leftovers may remain.
        fs::remove_all(path_, ec);
    }
}

} // namespace platform
