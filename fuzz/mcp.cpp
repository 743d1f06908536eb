// The MCP server's line framing and request reader: the input is the client's byte stream, served
// by mcp::serve over a memory file against an empty project folder, replies discarded.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agents/mcp.h"
#include "support/fd_io.h"

namespace {

const std::string &project_root() {
    static const std::string root = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "lanternix-fuzz-mcp-XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            std::abort();
        return dir;
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    support::Descriptor input(::memfd_create("mcp-input", MFD_CLOEXEC));
    if (!input.valid() || !support::write_all(input.get(), {reinterpret_cast<const char *>(data), size}) ||
        ::lseek(input.get(), 0, SEEK_SET) != 0)
        std::abort();
    (void)mcp::serve({project_root()}, input.get(), output);
    return 0;
}
