#pragma once
// What tells a folder apart across a reboot or a re-attach of its disk. A device number is not kept:
// an external disk plugged in again, a disk image attached as another loop device or a volume
// numbered otherwise after a reboot carries the same files under another device number. What the
// file system itself keeps is its own identity (its UUID) and each item's inode number and
// generation. A record of unfinished work found after a crash is matched by these; the identities
// it names (device and inode, as the system reported them then) are read through a map of the
// device numbers it noted to the ones the same file systems carry now. Private to the git module.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace git {

// The names of the file system holding the opened item `fd`, the one kept across a re-attach first:
// "u" and its UUID in hexadecimal where the kernel gives it (FS_IOC_GETFSUUID, Linux 6.5 and later),
// "f" and statfs's f_fsid where that is neither zero nor the device number (ext4 and btrfs derive it
// from the UUID; xfs and vfat from the device number; tmpfs gave zero on older kernels), and last,
// always, "d" and the device number, which is not kept. Each names one file system while it is
// attached; only a "u" or "f" name still names it once it is attached again.
std::vector<std::string> disk_names(int fd);
// The device name ("d" and the number) of a device number as the system reports it.
std::string device_name(std::uint64_t device);
// Whether a name is one disk_names gives (the form alone).
bool disk_name_form(std::string_view name);
// Whether `name` is kept across a re-attach ("u" or "f").
bool kept_disk_name(std::string_view name);
// The generation of the opened item (FS_IOC_GETVERSION: ext4, btrfs, xfs): an item made anew with
// the same inode number has another. 0 where the file system gives none.
std::uint64_t generation_of(int fd);

// The device numbers a record noted, each with the kept name of its file system, mapped to the
// numbers those file systems carry now: `now` are opened folders on them (the project folder, the
// git folder). A device whose file system is not found now, or has no kept name, maps to itself.
class DeviceMap {
public:
    DeviceMap() = default;
    DeviceMap(const std::vector<std::pair<std::uint64_t, std::string>> &noted, const std::vector<int> &now);
    std::uint64_t operator()(std::uint64_t noted) const;

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moved_;
};

// The device number written into a record for `device` as the system reports it: the number
// itself. A test installs a renumbering to make a record as if written while the disk had other
// numbers; nothing else does (empty function: none).
std::uint64_t recorded_device(std::uint64_t device);
void set_device_renumbering(std::function<std::uint64_t(std::uint64_t)> renumbering);

} // namespace git
