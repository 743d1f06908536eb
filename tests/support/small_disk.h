#pragma once
// A small file system of the test's own: root mounts a tmpfs at a folder in a private mount
// namespace, held by a sleeping process, so nothing outside that namespace sees it and it goes
// with that process. Programs run inside through nsenter; the test itself reads and writes the
// file system through the holder's root (/proc/<pid>/root), which reaches its namespace's mounts.
// Where no mount namespace can be made (not root, a sandbox), `unavailable` says why.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testing_support {

class SmallDisk {
public:
    // Mounts a tmpfs with `options` as mount's -o takes them ("size=4m,nr_inodes=500") at `at`, an
    // existing folder given by its canonical path.
    SmallDisk(const std::filesystem::path &at, const std::string &options) : at_(at) {
        if (::geteuid() != 0) {
            unavailable_ = "mounting a file system needs root";
            return;
        }
        holder_ = std::make_unique<ChildProcess>(
            "/usr/bin/unshare",
            std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "/usr/bin/mount -t tmpfs -o \"$1\" lanternix-small \"$0\" || exit 1; "
                                     "echo mounted >&2; exec /usr/bin/sleep infinity",
                                     at.string(), options});
        poll_until(std::chrono::seconds(30), [&] {
            return holder_->err().find("mounted") != std::string::npos ||
                   !holder_->still_running_after(std::chrono::milliseconds(20));
        });
        if (!holder_->still_running_after(std::chrono::milliseconds(0)))
            unavailable_ = "no mount namespace can be made here: " + holder_->err();
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    // Empty once mounted; otherwise why it is not.
    const std::string &unavailable() const { return unavailable_; }

    // `path` (absolute, on the small file system) as the test reaches it.
    std::filesystem::path reach(const std::filesystem::path &path) const {
        return std::filesystem::path("/proc/" + std::to_string(holder_->pid()) + "/root") /
               path.relative_path();
    }

    // Runs a program (`args[0]`, a full path) inside the namespace, and waits for its end.
    std::optional<ChildExit> run(std::vector<std::string> args,
                                 const std::vector<ChildProcess::EnvChange> &env = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        const auto line = inside(std::move(args));
        ChildProcess child(line[0], line, env);
        return child.wait(limit);
    }
    // The command line that runs `args` (`args[0]` a full path) inside the namespace.
    std::vector<std::string> inside(std::vector<std::string> args) const {
        std::vector<std::string> line = {"/usr/bin/nsenter",
                                         "--mount=/proc/" + std::to_string(holder_->pid()) + "/ns/mnt", "--"};
        line.insert(line.end(), args.begin(), args.end());
        return line;
    }

    // What is left free: 1 KiB blocks, and inodes.
    std::uint64_t free_kb() const {
        struct statvfs st {};
        return ::statvfs(reach(at_).c_str(), &st) == 0 ? st.f_bavail * st.f_frsize / 1024 : 0;
    }
    std::uint64_t free_inodes() const {
        struct statvfs st {};
        return ::statvfs(reach(at_).c_str(), &st) == 0 ? st.f_favail : 0;
    }

    // Fills the file system until `kb` are left (whole pages of tmpfs): one filler file. False when
    // that cannot be made exact.
    bool leave_kb(std::uint64_t kb) {
        const std::uint64_t have = free_kb();
        int fd = ::open(reach(at_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (have < kb || fd < 0) {
            ::close(fd);
            return false;
        }
        const int rc = have > kb ? ::posix_fallocate(fd, 0, static_cast<off_t>((have - kb) * 1024)) : 0;
        ::close(fd);
        return rc == 0 && free_kb() == kb;
    }
    // Fills the file system with empty files until `inodes` are left. False when it cannot.
    bool leave_inodes(std::uint64_t inodes) {
        std::filesystem::create_directory(reach(at_ / ".fillers"));
        for (std::uint64_t k = 0, have = free_inodes(); have > inodes; ++k, --have) {
            int fd = ::open(reach(at_ / ".fillers" / std::to_string(k)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                return false;
            ::close(fd);
        }
        return free_inodes() == inodes;
    }
    // Removes what `leave_kb` and `leave_inodes` made.
    void unfill() {
        std::filesystem::remove(reach(at_ / ".filler"));
        std::filesystem::remove_all(reach(at_ / ".fillers"));
    }

private:
    std::filesystem::path at_;
    std::unique_ptr<ChildProcess> holder_;
    std::string unavailable_;
};

} // namespace testing_support
