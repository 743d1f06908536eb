#pragma once
// Small POSIX helpers shared by modules that work on raw descriptors.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support {

// An owned descriptor, closed on every path out of its scope so no early error leaks one.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Close reports its error: on some file systems a failed write only shows up here.
    Status close();

private:
    int fd_ = -1;
};

// The operating system's text for an errno value ("No such file or directory").
std::string os_error(int code);

// Brings an open file or folder to the device (fsync), retrying interrupted calls. A file system
// that cannot flush a folder says EINVAL: it has nothing to flush, which is no error.
Status flush(int fd);

// Writes every byte, retrying interrupted writes and waiting on a non-blocking descriptor that is
// full; the error is the operating system's text.
Status write_all(int fd, std::string_view bytes);

// As write_all, to a pipe whose reader may leave early: the broken pipe comes back as the error
// EPIPE ("Broken pipe") instead of a SIGPIPE that would end this process. Blocking descriptors only.
Status write_all_to_pipe(int fd, std::string_view bytes);

// Reads an open descriptor to its end, asking for no more than one byte past `limit` (that byte
// alone proves the file too long): "File exceeds the size limit", or the operating system's text.
// `size_hint` (the file's size when known) sizes the buffer once.
Result<std::string> read_bounded(int fd, std::uint64_t size_hint, std::uint64_t limit);

// The names in an open folder, without "." and "..", read from the start through a descriptor of
// their own so that `folder_fd` stays open and usable; the error is the operating system's text.
Result<std::vector<std::string>> folder_names(int folder_fd);

} // namespace support
