// What tells a folder apart across a reboot or a re-attach of its disk (disk_identity.h).
#include "git/disk_identity.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/digest.h"

namespace git {

namespace {
namespace lx_git_disk_identity {

// The file system's own UUID, as Linux 6.5 and later give it for any file system that has one. The
// headers of older systems lack it: the request is the kernel's, and an older kernel answers it with
// ENOTTY, which leaves the next name to try.
struct FsUuid {
    std::uint8_t length;
    std::uint8_t uuid[16];
};
constexpr unsigned long GET_FS_UUID = _IOR(0x15, 0, FsUuid);

std::mutex renumbering_lock;
std::shared_ptr<const std::function<std::uint64_t(std::uint64_t)>> renumbering;
std::atomic<bool> any_renumbering{false};

} // namespace lx_git_disk_identity
} // namespace

std::string device_name(std::uint64_t device) {
    return "d" + std::to_string(device);
}

// Chosen among what the kernel reports: the UUID where it gives one, as it stays with the file
// system wherever it is attached; else statfs's f_fsid, which ext4 (the XOR of the UUID's halves)
// and btrfs derive from the UUID, where it is not the device number itself (xfs and vfat give that,
// which a re-attach changes like the device number) and not zero (tmpfs on older kernels: one value
// for every such file system). A UUID of zeros (a file system made without one) names
// nothing. The device number comes last and always: a record written where nothing else is known
// is still found while the disk stays attached, as before.
std::vector<std::string> disk_names(int fd) {
    using lx_git_disk_identity::FsUuid, lx_git_disk_identity::GET_FS_UUID;
    std::vector<std::string> names;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return names;
    FsUuid uuid{};
    uuid.length = sizeof uuid.uuid;
    if (::ioctl(fd, GET_FS_UUID, &uuid) == 0 && uuid.length > 0 && uuid.length <= sizeof uuid.uuid &&
        std::any_of(uuid.uuid, uuid.uuid + uuid.length, [](std::uint8_t b) { return b != 0; }))
        names.push_back(
            "u" + support::hex(std::string_view(reinterpret_cast<const char *>(uuid.uuid), uuid.length)));
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0) {
        std::uint32_t halves[2];
        static_assert(sizeof halves == sizeof fs.f_fsid);
        std::memcpy(halves, &fs.f_fsid, sizeof halves);
        const std::uint64_t fsid =
            static_cast<std::uint64_t>(halves[0]) | static_cast<std::uint64_t>(halves[1]) << 32;
        const auto device = static_cast<std::uint64_t>(st.st_dev);
        if (fsid != 0 && fsid != device && fsid != (device & 0xffffffffu)) {
            char text[17];
            std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fsid));
            names.push_back(std::string("f") + text);
        }
    }
    names.push_back(device_name(static_cast<std::uint64_t>(st.st_dev)));
    return names;
}

bool disk_name_form(std::string_view name) {
    if (name.size() < 2 || name.size() > 33)
        return false;
    const char kind = name.front();
    const std::string_view rest = name.substr(1);
    if (kind == 'd')
        return rest.size() <= 20 && rest.find_first_not_of("0123456789") == std::string_view::npos;
    if (kind == 'u' || kind == 'f')
        return (kind == 'f' ? rest.size() == 16 : rest.size() % 2 == 0) &&
               rest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    return false;
}

bool kept_disk_name(std::string_view name) {
    return disk_name_form(name) && name.front() != 'd';
}

std::uint64_t generation_of(int fd) {
    // The request names a long, but every file system that answers it writes an int at its start.
    union {
        long whole;
        unsigned int generation;
    } value{};
    if (::ioctl(fd, FS_IOC_GETVERSION, &value) != 0)
        return 0;
    return value.generation;
}

DeviceMap::DeviceMap(const std::vector<std::pair<std::uint64_t, std::string>> &noted,
                     const std::vector<int> &now) {
    for (int fd : now) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            continue;
        const auto device = static_cast<std::uint64_t>(st.st_dev);
        const auto names = disk_names(fd);
        for (const auto &[was, name] : noted)
            if (was != device && kept_disk_name(name) &&
                std::find(names.begin(), names.end(), name) != names.end() &&
                std::none_of(moved_.begin(), moved_.end(), [&](const auto &m) { return m.first == was; }))
                moved_.emplace_back(was, device);
    }
}

std::uint64_t DeviceMap::operator()(std::uint64_t noted) const {
    for (const auto &[was, is] : moved_)
        if (was == noted)
            return is;
    return noted;
}

std::uint64_t recorded_device(std::uint64_t device) {
    using lx_git_disk_identity::any_renumbering, lx_git_disk_identity::renumbering,
        lx_git_disk_identity::renumbering_lock;
    // What ships installs none: no lock is taken then.
    if (!any_renumbering.load(std::memory_order_acquire))
        return device;
    std::shared_ptr<const std::function<std::uint64_t(std::uint64_t)>> installed;
    {
        std::lock_guard guard(renumbering_lock);
        installed = renumbering;
    }
    return installed ? (*installed)(device) : device;
}

void set_device_renumbering(std::function<std::uint64_t(std::uint64_t)> function) {
    using lx_git_disk_identity::any_renumbering, lx_git_disk_identity::renumbering,
        lx_git_disk_identity::renumbering_lock;
    std::lock_guard guard(renumbering_lock);
    renumbering =
        function ? std::make_shared<const std::function<std::uint64_t(std::uint64_t)>>(std::move(function))
                 : nullptr;
    any_renumbering = static_cast<bool>(renumbering);
}

} // namespace git
