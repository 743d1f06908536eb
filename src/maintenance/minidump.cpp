/*
 * Builds a minidump in memory from a Crash, and collects the module list such a Crash carries.
 * write() appends fixed-size records from front to back and keeps offsets rather than pointers, so
 * a field whose value is known only later is patched in place once its target has been written.
 * modules_of() reads a process's mappings from /proc and completes each module with the build id
 * found in its file on disk. The process must therefore still exist when modules_of() runs, while
 * write() needs only the filled Crash.
 */
#include "maintenance/minidump.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <elf.h>

#include "maintenance/reporting_client.h"

namespace reporting::minidump {

namespace {

constexpr std::uint32_t SIGNATURE = 0x504d444d; // "MDMP"
constexpr std::uint32_t VERSION = 0xa793;
constexpr std::uint32_t THREAD_LIST_STREAM = 3;
constexpr std::uint32_t MODULE_LIST_STREAM = 4;
constexpr std::uint32_t EXCEPTION_STREAM = 6;
constexpr std::uint32_t SYSTEM_INFO_STREAM = 7;
constexpr std::uint16_t ARCHITECTURE_AMD64 = 9;
constexpr std::uint32_t PLATFORM_LINUX = 0x8201;
constexpr std::uint32_t CONTEXT_AMD64_FULL = 0x0010'0007; // control, integer and segment registers
constexpr std::uint32_t CONTEXT_SIZE = 1232;
constexpr std::uint32_t MODULE_SIZE = 108;
constexpr std::uint32_t CV_ELF_SIGNATURE = 0x4270454c; // "BpEL"

// Little-endian bytes appended or patched at a known offset.
class Bytes {
public:
    // Doubles as the offset at which the next append lands, which is how callers note a record's
    // position before writing it.
    std::uint32_t size() const { return std::uint32_t(data_.size()); }
    void u8(std::uint8_t v) { data_.push_back(char(v)); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void zeros(std::size_t n) { data_.append(n, '\0'); }
    void raw(std::string_view bytes) { data_.append(bytes); }
    // Patching never grows the buffer: the bytes at `at` must have been appended before, usually
    // by zeros().
    void patch16(std::uint32_t at, std::uint16_t v) {
        data_[at] = char(v);
        data_[at + 1] = char(v >> 8);
    }
    void patch32(std::uint32_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data_[at + i] = char(v >> (8 * i));
    }
    void patch64(std::uint32_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            data_[at + i] = char(v >> (8 * i));
    }
    // The outer remainder keeps an aligned buffer unchanged. For 4, a size of 30 gets 2 zeros, and
    // a size of 32 gets (4 - 0) % 4 = 0.
    void align(std::size_t to) { zeros((to - data_.size() % to) % to); }
    std::string take() { return std::move(data_); }

private:
    // Shifting makes the byte order independent of the host: 0x8201 written with n = 4 becomes 01
    // 82 00 00.
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            data_.push_back(char(v >> (8 * i)));
    }
    std::string data_;
};

// A MINIDUMP_STRING: its byte length, then UTF-16LE text and a terminator. Answers its offset.
std::uint32_t put_string(Bytes &out, std::string_view utf8) {
    std::u16string text;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = utf8[i];
        // A byte below 0xC0, or a last byte with nothing after it, stands for itself, so malformed
        // text still moves the loop forward.
        char32_t point = c;
        std::size_t length = 1;
        if (c >= 0xF0 && i + 3 < utf8.size())
            point = ((c & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) |
                    (utf8[i + 3] & 0x3F),
            length = 4;
        else if (c >= 0xE0 && i + 2 < utf8.size())
            point = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F), length = 3;
        else if (c >= 0xC0 && i + 1 < utf8.size())
            point = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F), length = 2;
        i += length;
        // Points beyond 16 bits need a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D
        // and 0xDE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            text.push_back(char16_t(0xD800 + (point >> 10)));
            text.push_back(char16_t(0xDC00 + (point & 0x3FF)));
        } else {
            text.push_back(char16_t(point));
        }
    }
    // Padding comes before the offset is taken; otherwise the answer would point at the padding
    // instead of the length.
    out.align(4);
    const std::uint32_t at = out.size();
    // The length leaves out the terminator: "ab" records 4, although 6 bytes follow.
    out.u32(std::uint32_t(text.size() * 2));
    for (char16_t unit : text)
        out.u16(unit);
    out.u16(0);
    return at;
}

// CONTEXT_AMD64 from the signal frame's general registers.
std::uint32_t put_context(Bytes &out, const Crash &crash) {
    out.align(16);
    const std::uint32_t at = out.size();
    // Whatever is not patched below, such as the floating-point state, stays zero; the flags tell
    // a reader which register groups count.
    out.zeros(CONTEXT_SIZE);
    const auto *r = crash.registers;
    out.patch32(at + 48, CONTEXT_AMD64_FULL);
    // The selectors are packed in REG_CSGSFS: cs, gs, fs (16 bits each).
    const std::uint64_t selectors = r[REG_CSGSFS];
    out.patch16(at + 56, std::uint16_t(selectors));       // cs
    out.patch16(at + 62, std::uint16_t(selectors >> 32)); // fs
    out.patch16(at + 64, std::uint16_t(selectors >> 16)); // gs
    out.patch32(at + 68, std::uint32_t(r[REG_EFL]));
    // Pairs of a record offset and a signal-frame index. The two orders differ, as the frame
    // begins with R8 and the record with RAX, so the registers cannot be copied as one block.
    const std::pair<std::uint32_t, int> order[] = {
        {120, REG_RAX}, {128, REG_RCX}, {136, REG_RDX}, {144, REG_RBX}, {152, REG_RSP}, {160, REG_RBP},
        {168, REG_RSI}, {176, REG_RDI}, {184, REG_R8},  {192, REG_R9},  {200, REG_R10}, {208, REG_R11},
        {216, REG_R12}, {224, REG_R13}, {232, REG_R14}, {240, REG_R15}, {248, REG_RIP}};
    for (auto [offset, reg] : order)
        out.patch64(at + offset, r[reg]);
    return at;
}

} // namespace

std::string write(const Crash &crash) {
    Bytes out;
    // Must equal the number of entry() calls below, whose indices run from 0 to 3. The directory
    // then takes 4 * 12 = 48 bytes and the first stream starts at offset 80.
    constexpr std::uint32_t STREAMS = 4;
    out.u32(SIGNATURE);
    out.u32(VERSION);
    out.u32(STREAMS);
    out.u32(32); // the directory follows the header
    out.u32(0);  // checksum
    out.u32(std::uint32_t(std::time(nullptr)));
    out.u64(0); // flags
    const std::uint32_t directory = out.size();
    out.zeros(STREAMS * 12);
    // Fills one reserved directory slot. The slot stores type, size, offset, whereas the
    // parameters take the offset before the size.
    auto entry = [&](int index, std::uint32_t type, std::uint32_t at, std::uint32_t size) {
        out.patch32(directory + index * 12, type);
        out.patch32(directory + index * 12 + 4, size);
        out.patch32(directory + index * 12 + 8, at);
    };

    // System information.
    utsname name{};
    uname(&name);
    unsigned major = 0, minor = 0, build = 0;
    // Reads the leading numbers only: "6.8.0-45-generic" gives 6, 8 and 0. Parts that do not parse
    // keep their zero.
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
    const std::uint32_t system = out.size();
    out.u16(ARCHITECTURE_AMD64);
    out.u16(0); // level
    out.u16(0); // revision
    // The field is one byte wide, so 300 processors are recorded as 255 instead of wrapping to 44.
    out.u8(std::uint8_t(std::min<long>(255, sysconf(_SC_NPROCESSORS_ONLN))));
    out.u8(0); // product type
    out.u32(major);
    out.u32(minor);
    out.u32(build);
    out.u32(PLATFORM_LINUX);
    // Patched once the description exists. That string lies outside the stream, so entry() is
    // called before it is appended and records the fixed part alone.
    const std::uint32_t csd_field = out.size();
    out.u32(0);
    out.u16(0); // suite mask
    out.u16(0);
    out.zeros(24); // CPU information
    entry(0, SYSTEM_INFO_STREAM, system, out.size() - system);
    const std::string description =
        std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
    out.patch32(csd_field, put_string(out, description));

    // The crashing thread's registers.
    const std::uint32_t context = put_context(out, crash);

    // The exception.
    out.align(4);
    // The exception code is the signal number and the flags field carries the signal's code. The
    // 15 parameter slots are present but unused, because the record has a fixed length.
    const std::uint32_t exception = out.size();
    out.u32(crash.thread);
    out.u32(0);
    out.u32(crash.signal);
    out.u32(std::uint32_t(crash.code));
    out.u64(0); // nested record
    out.u64(crash.address);
    out.u32(0); // parameters
    out.u32(0);
    out.zeros(15 * 8);
    out.u32(CONTEXT_SIZE);
    // The registers are stored once; this record and the thread's entry below both point at the
    // same context.
    out.u32(context);
    entry(1, EXCEPTION_STREAM, exception, out.size() - exception);

    // The thread list: the crashing thread only, and no stack memory.
    const std::uint32_t threads = out.size();
    out.u32(1);
    out.u32(crash.thread);
    out.u32(0); // suspend count
    out.u32(0); // priority class
    out.u32(0); // priority
    out.u64(0); // thread environment block
    out.u64(0); // stack start
    out.u32(0); // stack size
    out.u32(0); // stack offset
    out.u32(CONTEXT_SIZE);
    out.u32(context);
    entry(2, THREAD_LIST_STREAM, threads, out.size() - threads);

    // The module list, then each module's name and build-id record.
    const std::uint32_t modules = out.size();
    out.u32(std::uint32_t(crash.modules.size()));
    const std::uint32_t first = out.size();
    // Module records must be contiguous, so all are reserved before any name is appended behind
    // them. Three modules make a stream of 4 + 3 * 108 = 328 bytes, names excluded.
    out.zeros(crash.modules.size() * MODULE_SIZE);
    entry(3, MODULE_LIST_STREAM, modules, out.size() - modules);
    for (std::size_t i = 0; i < crash.modules.size(); ++i) {
        const Module &module = crash.modules[i];
        const std::uint32_t at = first + std::uint32_t(i) * MODULE_SIZE;
        out.patch64(at, module.base);
        out.patch32(at + 8, std::uint32_t(module.size));
        out.patch32(at + 20, put_string(out, module.path));
        // Without a build id the CvRecord's size and offset stay zero, which marks it as absent.
        if (!module.build_id.empty()) {
            out.align(4);
            const std::uint32_t cv = out.size();
            out.u32(CV_ELF_SIGNATURE);
            out.raw(module.build_id);
            // The size includes the signature: a 20-byte build id gives 24.
            out.patch32(at + 76, out.size() - cv); // CvRecord: size, then offset
            out.patch32(at + 80, cv);
        }
    }
    return out.take();
}

namespace {

// The GNU build id from the file's program headers (PT_NOTE), read with pread.
std::string build_id_of_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string id;
    Elf64_Ehdr header{};
    // The entry size must match Elf64_Phdr because the table is read straight into an array of
    // them, and the count limit keeps that read small. A file failing any test gets an empty id.
    if (pread(fd, &header, sizeof header, 0) == ssize_t(sizeof header) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum < 256) {
        std::vector<Elf64_Phdr> programs(header.e_phnum);
        const ssize_t want = ssize_t(programs.size() * sizeof(Elf64_Phdr));
        if (pread(fd, programs.data(), std::size_t(want), off_t(header.e_phoff)) == want) {
            for (const auto &program : programs) {
                // The first id found wins, and a note segment above 64 KiB is skipped rather than
                // loaded.
                if (program.p_type != PT_NOTE || program.p_filesz > (1u << 16) || !id.empty())
                    continue;
                std::string notes(program.p_filesz, '\0');
                if (pread(fd, notes.data(), notes.size(), off_t(program.p_offset)) == ssize_t(notes.size()))
                    id = build_id_of_notes(notes.data(), notes.size());
            }
        }
    }
    ::close(fd);
    return id;
}

} // namespace

std::vector<Module> modules_of(int pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<Module> modules;
    std::map<std::string, std::size_t> index;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        // The path is the rest of the line, not one more field, so a path with spaces stays whole.
        std::getline(fields >> std::ws, path);
        // Drops anonymous memory, entries such as [stack], and deleted files, whose build id can
        // no longer be read from that path.
        if (path.empty() || path[0] != '/' || path.ends_with(" (deleted)"))
            continue;
        const auto dash = range.find('-');
        if (dash == std::string::npos)
            continue;
        const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The index is stored before the module exists, so a refused mapping must be erased again;
        // otherwise the next line for that path would refer to a module never added.
        auto [it, fresh] = index.try_emplace(path, modules.size());
        if (fresh) {
            // A module begins at its first mapping; a file mapped as data alone is not one.
            if (std::stoull(offset, nullptr, 16) != 0) {
                index.erase(it);
                continue;
            }
            modules.push_back(Module{path, start, end - start, {}});
            continue;
        }
        Module &module = modules[it->second];
        // The size spans from the base to the highest end, gaps included: 0x1000-0x2000 and
        // 0x3000-0x5000 give 0x4000.
        module.size = std::max(module.size, end - module.base);
    }
    for (auto &module : modules)
        module.build_id = build_id_of_file(module.path);
    return modules;
}

} // namespace reporting::minidump
