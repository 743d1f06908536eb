// Which application and build a process runs, as a second start and the running copy tell each
// other: the executable's path, the version and the build id of the image.
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/command_line.h"
#include "context/configuration.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace command_line {

namespace {

bool read_at(int fd, void *into, std::size_t size, off_t at) {
    return ::pread(fd, into, size, at) == static_cast<ssize_t>(size);
}

// The build this process runs: the build id of its image, or, for an executable linked without
// one, the image file's size and modification time.
std::string running_build() {
    // /proc/self/exe is the image this process runs even when its file has been replaced since.
    support::Descriptor fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return {};
    if (auto id = build_id(fd.get()); !id.empty())
        return id;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return {};
    return "file:" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

} // namespace

std::string build_id(int fd) {
    Elf64_Ehdr header{};
    if (!read_at(fd, &header, sizeof header, 0) ||
        std::string_view(reinterpret_cast<char *>(header.e_ident), SELFMAG) !=
            std::string_view(ELFMAG, SELFMAG) ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum > 512)
        return {};
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!read_at(fd, &segment, sizeof segment, off_t(header.e_phoff + i * sizeof segment)))
            return {};
        if (segment.p_type != PT_NOTE || segment.p_filesz > 65536)
            continue;
        std::string notes(segment.p_filesz, '\0');
        if (!read_at(fd, notes.data(), notes.size(), off_t(segment.p_offset)))
            return {};
        auto align = [](std::size_t n) { return (n + 3) & ~std::size_t(3); };
        for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
            Elf64_Nhdr note{};
            std::memcpy(&note, notes.data() + at, sizeof note);
            const std::size_t name_at = at + sizeof note;
            const std::size_t desc_at = name_at + align(note.n_namesz);
            const std::size_t next = desc_at + align(note.n_descsz);
            if (next > notes.size() || next <= at)
                break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::string_view(notes.data() + name_at, 4) == std::string_view("GNU", 4)) {
                static constexpr char HEX[] = "0123456789abcdef";
                std::string out;
                for (std::size_t k = 0; k < note.n_descsz; ++k) {
                    const auto byte = static_cast<unsigned char>(notes[desc_at + k]);
                    out += HEX[byte >> 4];
                    out += HEX[byte & 15];
                }
                return out;
            }
            at = next;
        }
    }
    return {};
}

support::Json to_json(const Identity &identity) {
    return support::Json{
        {"executable", identity.executable}, {"version", identity.version}, {"build", identity.build}};
}

Identity running_identity(const fs::path &executable) {
    // Compared as the text that crosses the socket, where bytes that are not UTF-8 are replaced.
    return {support::lossy_utf8(executable.native()), std::string(context::VERSION), running_build()};
}

} // namespace command_line
