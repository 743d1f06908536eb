// A second start of the installed application: when the same user's copy of it already runs, the
// files of this start go to that copy over its command-line listener and this process ends, before
// it has opened a window or read a session record. Without the hand-over two processes would
// restore, and then write, the same window records.
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "context/configuration.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace command_line {

namespace {

// How long a start waits for another start that is still getting ready.
constexpr auto CLAIM_WAIT = std::chrono::seconds(30);
constexpr auto HANDOVER_RETRY_PAUSE = std::chrono::milliseconds(100);
// The listener gives its main thread 30 seconds to take the files; a little more for its answer.
constexpr auto ANSWER_WAIT = std::chrono::seconds(35);
constexpr std::string_view NOT_READY = "Lanternix did not become ready / Lanternix no está listo";

std::mutex claim_mutex;
support::Descriptor &claim() {
    static support::Descriptor held;
    return held;
}

bool read_at(int fd, void *into, std::size_t size, off_t at) {
    return ::pread(fd, into, size, at) == static_cast<ssize_t>(size);
}

// The GNU build id of an ELF executable, in hexadecimal; empty when it has none.
std::string build_id(int fd) {
    Elf64_Ehdr header{};
    if (!read_at(fd, &header, sizeof header, 0) || std::string_view(reinterpret_cast<char *>(header.e_ident), SELFMAG) !=
                                                       std::string_view(ELFMAG, SELFMAG) ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 512)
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

enum class Answer {
    HandedOver,
    Absent, // nothing accepts connections on the socket (no file, or one its process left behind)
    Busy,   // a listener accepted and closed without a word: it is stopping, or full
    Other,  // another application answers: a listener that predates the hand-over, or another build
};

// One attempt: the request, the listener's introduction and, when it is this application, its answer.
Result<Answer> ask(const fs::path &socket, const Identity &self, const std::vector<std::string> &urls) {
    auto connected = connect_socket(socket);
    if (!connected)
        return Answer::Absent;
    support::Descriptor fd(*connected);
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    support::Json request = to_json(self);
    request["urls"] = urls;
    if (!send_all(fd.get(), support::dump(support::Json{{"start", std::move(request)}}) + "\n"))
        return Answer::Busy;
    LineReader reader(fd.get());
    reader.set_deadline(std::chrono::steady_clock::now() + ANSWER_WAIT);
    auto first = line(reader);
    if (!first)
        return first.error() == CLOSED_EARLY ? Answer::Busy : Answer::Other;
    const auto running = first->is_object() ? first->find("running") : first->end();
    if (running == first->end() || !running->is_object())
        return Answer::Other;
    auto text = [&](const char *key) {
        auto member = running->find(key);
        return member != running->end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    const Identity other{text("executable"), text("version"), text("build")};
    if (!(other == self))
        return Answer::Other;
    auto second = LX_TRY(line(reader));
    if (!second.is_object() || second.value("ok", support::Json()) != support::Json(true))
        return fail("Lanternix did not open the editing window");
    return Answer::HandedOver;
}

} // namespace

support::Json to_json(const Identity &identity) {
    return support::Json{
        {"executable", identity.executable}, {"version", identity.version}, {"build", identity.build}};
}

Identity running_identity(const fs::path &executable) {
    // Compared as the text that crosses the socket, where bytes that are not UTF-8 are replaced.
    return {support::lossy_utf8(executable.native()), std::string(context::VERSION), running_build()};
}

Result<Start> hand_over(const std::vector<std::string> &urls) {
    auto executable = current_executable();
    if (!executable || !app_bundle::installed(*executable) || !require())
        return Start::OnItsOwn;
    // A socket folder that fails its checks leaves this start on its own; its listener says why.
    auto socket = endpoint(*executable);
    if (!socket)
        return Start::OnItsOwn;
    const Identity self = running_identity(*executable);

    switch (LX_TRY(ask(*socket, self, urls))) {
    case Answer::HandedOver:
        return Start::HandedOver;
    case Answer::Other:
        return Start::OnItsOwn;
    case Answer::Absent:
    case Answer::Busy:
        break;
    }

    // Nothing answered: another start may be getting ready right now. Take turns, through a lock on
    // the socket folder (checked to be this user's alone), which leaves no file behind.
    support::Descriptor lock(::open(socket->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!lock.valid())
        return Start::OnItsOwn;
    const auto deadline = std::chrono::steady_clock::now() + CLAIM_WAIT;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return Start::OnItsOwn;
        if (std::chrono::steady_clock::now() > deadline)
            return fail(std::string(NOT_READY));
        std::this_thread::sleep_for(HANDOVER_RETRY_PAUSE);
    }
    while (true) {
        switch (LX_TRY(ask(*socket, self, urls))) {
        case Answer::HandedOver:
            return Start::HandedOver;
        case Answer::Other:
            return Start::OnItsOwn;
        case Answer::Absent: {
            // This start is the application now; the lock is held until its listener listens.
            std::lock_guard guard(claim_mutex);
            claim() = std::move(lock);
            return Start::OnItsOwn;
        }
        case Answer::Busy:
            if (std::chrono::steady_clock::now() > deadline)
                return fail(std::string(NOT_READY));
            std::this_thread::sleep_for(HANDOVER_RETRY_PAUSE);
            break;
        }
    }
}

void release_start_claim() {
    std::lock_guard guard(claim_mutex);
    claim() = support::Descriptor();
}

} // namespace command_line
