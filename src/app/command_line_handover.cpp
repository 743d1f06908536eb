// A second start of the installed application: when the same user's copy of it already runs, the
// files of this start go to that copy over its command-line listener and this process ends, before
// it has opened a window or read a session record. Without the hand-over two processes would
// restore, and then write, the same window records.
//
// Which copy runs is told by a lock that the running copy holds for its whole life, in a folder
// only this user can write to: the socket folder in /tmp can be made first by anyone, and a start
// that cannot use it must still know that a copy already runs. The lock's place follows from the
// user and the installed path alone, so that a start from any environment finds it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "context/configuration.h"
#include "platform/shell.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace command_line {

namespace {

constexpr auto HANDOVER_RETRY_PAUSE = std::chrono::milliseconds(100);
// The listener gives its main thread 30 seconds to take the files; a little more for its answer.
constexpr auto ANSWER_WAIT = std::chrono::seconds(35);
// A listener that keeps closing connections unread (all its places taken) for this long is as good
// as one that does not answer.
constexpr auto BUSY_WAIT = std::chrono::seconds(35);
// How long a start waits for a running copy that says it listens while its socket file is gone: the
// copy notices a removed or replaced socket within a few seconds and listens at its path again.
constexpr auto RELISTEN_WAIT = std::chrono::seconds(15);
// A start that has waited this long for the running copy says so; a hand-over that takes less shows
// nothing.
constexpr auto NOTICE_AFTER = std::chrono::seconds(3);
// Shortens the answer wait for tests that stop a running copy; never lengthens it.
constexpr const char *ANSWER_WAIT_VARIABLE = "_LANTERNIX_TEST_ANSWER_WAIT_MS";
// One opening of the running copy takes at most this many files; a longer list goes in several.
constexpr std::size_t URLS_PER_REQUEST = 129;
// The room for the URLs in a line, with a margin for a request retried under a longer identity.
constexpr std::size_t REQUEST_ROOM = LINE_LIMIT - 512;

// What the running copy's lock file says of it.
constexpr std::string_view CLAIM_STARTING = "starting\n";
constexpr std::string_view CLAIM_LISTENING = "listening\n";
constexpr std::string_view CLAIM_DEAF = "no listener\n";

std::mutex claim_mutex;
support::Descriptor &claim() {
    static support::Descriptor held;
    return held;
}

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

std::chrono::milliseconds answer_wait() {
    if (const char *text = std::getenv(ANSWER_WAIT_VARIABLE); text && *text) {
        char *end = nullptr;
        const long long ms = std::strtoll(text, &end, 10);
        if (end && *end == '\0' && ms > 0 && std::chrono::milliseconds(ms) < ANSWER_WAIT)
            return std::chrono::milliseconds(ms);
    }
    return ANSWER_WAIT;
}

enum class Answer {
    HandedOver,
    Absent,        // nothing accepts connections on the socket (no file, or one its process left behind)
    Busy,          // a listener accepted and closed without a word: it is stopping, or full
    NotResponding, // a listener took the connection and then said nothing in time: stopped, or stuck
    Other,         // another application answers: a listener that predates the hand-over
};

// How a listener from before the hand-over refuses its request: it knows only the launcher's members.
constexpr std::string_view PREDATES_HANDOVER = "unknown field `start`";

// A name as a message can show it: valid UTF-8 without control characters, and a very long one cut
// in its middle, so that a dialog or a terminal line stays readable.
std::string readable(std::string_view name) {
    constexpr std::size_t HEAD = 60;
    constexpr std::size_t TAIL = 40;
    auto clean = [](std::string_view part) {
        std::string out = support::lossy_utf8(part);
        for (char &c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        return out;
    };
    if (name.size() <= HEAD + TAIL + 20)
        return clean(name);
    // Cut between characters, never inside one.
    auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(name[at]) & 0xc0) == 0x80; };
    std::size_t head = HEAD;
    while (head > 0 && continuation(head))
        --head;
    std::size_t tail = name.size() - TAIL;
    while (tail < name.size() && continuation(tail))
        ++tail;
    return clean(name.substr(0, head)) + "…" + clean(name.substr(tail)) + " (" + std::to_string(name.size()) +
           " bytes)";
}

// The file a URL of this start names, as the user knows it.
std::string file_name(const std::string &url) {
    const auto paths = shell::paths_from_uri_list(url);
    return readable(paths.size() == 1 ? paths.front().native() : url);
}

// A listener that took the request and answered it with an error: whatever it is, this start does
// not run beside it.
std::string refused(const fs::path &socket, std::string_view why) {
    return "Lanternix is already running but refused what was asked (" + readable(why) +
           "), so nothing was opened. The program listening at " + socket.string() +
           " may be another version: quit it, then start Lanternix again / Lanternix ya está abierto pero "
           "rechazó lo pedido y no se abrió nada. Ciérralo y vuelve a abrir Lanternix";
}

// A connection the listener ended without a word: closed, or reset because it closed unread (all
// its places taken).
bool closed_early(const std::string &why) {
    return why == CLOSED_EARLY || why == support::os_error(ECONNRESET) || why == support::os_error(EPIPE);
}

struct Asked {
    Answer answer;
    // The running copy's own identity, when it said it is this application but another build of
    // it and then went no further: a listener from before builds were let through.
    std::optional<Identity> running;
};

Identity identity_of(const support::Json &running) {
    auto text = [&](const char *key) {
        auto member = running.find(key);
        return member != running.end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    return {text("executable"), text("version"), text("build")};
}

// One attempt: the request, the listener's introduction and, when it is this application, its answer.
Result<Asked> ask(const fs::path &socket, const Identity &self, const std::vector<std::string> &urls) {
    auto connected = connect_socket(socket);
    if (!connected)
        return Asked{Answer::Absent, {}};
    support::Descriptor fd(*connected);
    // Not one path goes to a listener of another user.
    LX_TRY_VOID(listener_is_ours(fd.get(), socket));
    timeval tv{};
    tv.tv_sec = 5;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    support::Json request = to_json(self);
    request["urls"] = urls;
    if (auto sent = send_all(fd.get(), support::dump(support::Json{{"start", std::move(request)}}) + "\n");
        !sent)
        return Asked{sent.error() == support::os_error(EAGAIN) ? Answer::NotResponding : Answer::Busy, {}};
    LineReader reader(fd.get());
    reader.set_deadline(std::chrono::steady_clock::now() + answer_wait());
    auto first = line(reader);
    if (!first) {
        if (reader.timed_out())
            return Asked{Answer::NotResponding, {}};
        if (closed_early(first.error()))
            return Asked{Answer::Busy, {}};
        if (first.error().starts_with(PREDATES_HANDOVER))
            return Asked{Answer::Other, {}};
        // An error answer is never taken for another application: that would make a second copy.
        return fail(refused(socket, first.error()));
    }
    const auto running = first->is_object() ? first->find("running") : first->end();
    if (running == first->end() || !running->is_object())
        return Asked{Answer::Other, {}};
    const Identity other = identity_of(*running);
    if (other.executable != self.executable)
        return Asked{Answer::Other, {}};
    auto second = line(reader);
    if (!second) {
        if (reader.timed_out())
            return Asked{Answer::NotResponding, {}};
        if (second.error() == CLOSED_EARLY)
            return Asked{Answer::Busy, other == self ? std::nullopt : std::optional(other)};
        return fail(refused(socket, second.error()));
    }
    if (!second->is_object() || second->value("ok", support::Json()) != support::Json(true))
        return fail("Lanternix did not open the editing window");
    return Asked{Answer::HandedOver, {}};
}

// Asks as `ask`, and a copy of another build that stopped after its introduction once more under
// the identity it gave: copies from before builds were let through take only their own.
Result<Answer> ask_running(const fs::path &socket, const Identity &self,
                           const std::vector<std::string> &urls) {
    auto asked = LX_TRY(ask(socket, self, urls));
    if (asked.answer == Answer::Busy && asked.running)
        asked = LX_TRY(ask(socket, *asked.running, urls));
    return asked.answer;
}

// The URLs in requests that each fit a line of the listener and one opening of the running copy. A
// URL that fits no request is refused by name before anything is sent: the listener would refuse
// the line, and its refusal must not be taken for the absence of a copy.
Result<std::vector<std::vector<std::string>>> batches(const Identity &self,
                                                      const std::vector<std::string> &urls) {
    support::Json empty = to_json(self);
    empty["urls"] = support::Json::array();
    const std::size_t base = support::dump(support::Json{{"start", empty}}).size() + 1;
    std::vector<std::vector<std::string>> out(1);
    std::size_t size = base;
    for (const auto &url : urls) {
        const std::size_t more = support::dump(support::Json(url)).size() + 1;
        if (base + more > REQUEST_ROOM)
            return fail("This file's name is too long for Lanternix to open (its address is over 64 KiB), so "
                        "nothing was opened: " +
                        file_name(url) +
                        " / El nombre de este archivo es demasiado largo para Lanternix y no se abrió nada");
        if (!out.back().empty() && (size + more > REQUEST_ROOM || out.back().size() == URLS_PER_REQUEST)) {
            out.emplace_back();
            size = base;
        }
        out.back().push_back(url);
        size += more;
    }
    return out;
}

std::string not_responding() {
    return "Lanternix is already running but is not responding, so it did not open what was asked. Try again "
           "when it responds, or quit it first / Lanternix ya está abierto pero no responde y no abrió lo "
           "pedido. Vuelve a intentarlo cuando responda, o ciérralo antes";
}

std::string folder_taken(const fs::path &folder) {
    return "Lanternix is already running, but this start cannot reach it: the folder " + folder.string() +
           " belongs to another user or others can write to it. Remove that folder (or ask an administrator "
           "to), then start Lanternix again / Lanternix ya está abierto, pero no se puede llegar a él: la "
           "carpeta " +
           folder.string() + " es de otro usuario. Elimínala y vuelve a abrir Lanternix";
}

std::string no_listener() {
    return "Lanternix is already running without its command line, so it cannot take what was asked. Quit "
           "it, then start Lanternix again / Lanternix ya está abierto sin su línea de comandos. Ciérralo y "
           "vuelve a abrir Lanternix";
}

// Tests of real processes put the lock's folder under a scratch folder of their own, in place of
// the home.
constexpr const char *LOCK_BASE_VARIABLE = "_LANTERNIX_TEST_LOCK_BASE";

// The effective user's home as the password database has it: the environment's HOME may differ
// between two starts of the same user (su, sudo, a service's own).
Result<fs::path> password_home() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    int error;
    while ((error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (std::size_t(1) << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0)
        return fail(support::os_error(error));
    if (!found || !entry.pw_dir || entry.pw_dir[0] != '/')
        return fail("The password database names no home folder for user id " + std::to_string(::geteuid()));
    return fs::path(entry.pw_dir);
}

// The folder of the one-copy locks: "<home>/.local/state/<identifier>", made 0700 where missing.
// Not $XDG_RUNTIME_DIR, $XDG_DATA_HOME or $HOME: a start without them (su, ssh, cron) beside a copy
// started with them would take a lock of its own and run as a second copy.
Result<fs::path> claim_folder() {
    fs::path base;
    if (const char *chosen = std::getenv(LOCK_BASE_VARIABLE); chosen && *chosen == '/')
        base = chosen;
    else
        base = LX_TRY(password_home());
    const fs::path folder = base / ".local" / "state" / context::configuration().identifier;
    for (const fs::path &step : {base / ".local", base / ".local" / "state", folder})
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("Cannot make / No se puede crear: " + step.string() + ": " + support::os_error(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return fail(support::os_error(errno));
    // Another user's folder, a link, or one others may write to could hold a lock that is not ours.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
        return fail("Cannot safely use / No se puede usar: " + folder.string());
    return folder;
}

std::string socket_gone(const fs::path &socket) {
    const std::string path = socket.string();
    return "Lanternix is already running, but its command-line socket " + path +
           " is gone and did not come back, so it did not open what was asked. Quit Lanternix, then "
           "start it again / Lanternix ya está abierto, pero su socket " +
           path +
           " ha desaparecido y no volvió, así que no abrió lo pedido. Ciérralo y vuelve a abrir Lanternix";
}

// Without its lock a start cannot tell whether a copy is still starting, so it runs neither beside
// one nor instead of one: it says why and what to remove.
std::string lock_unusable(const std::optional<fs::path> &path, const std::string &why) {
    constexpr std::string_view CANNOT_TELL =
        "Lanternix cannot tell whether it is already running, so it did not start: ";
    constexpr std::string_view NO_PUEDE = " / Lanternix no puede saber si ya está abierto y no se inició: ";
    if (!path)
        return std::string(CANNOT_TELL) + "it has no place for its one-copy lock (" + why + ")" +
               std::string(NO_PUEDE) + "no tiene dónde guardar su bloqueo";
    return std::string(CANNOT_TELL) + "its one-copy lock " + path->string() + " cannot be used (" + why +
           "). Remove it, then start Lanternix again" + std::string(NO_PUEDE) + "no puede usar su bloqueo " +
           path->string() + ". Elimínalo y vuelve a abrir Lanternix";
}

// What stands at the lock's path instead of a lock this user alone can open.
std::string not_a_lock(const struct stat &info) {
    if (S_ISDIR(info.st_mode))
        return "it is a folder";
    if (S_ISLNK(info.st_mode))
        return "it is a link";
    if (S_ISFIFO(info.st_mode))
        return "it is a pipe";
    if (!S_ISREG(info.st_mode))
        return "it is not a file";
    if (info.st_uid != geteuid())
        return "it belongs to user id " + std::to_string(info.st_uid);
    if (info.st_nlink != 1)
        return "it has another name (a hard link)";
    if ((info.st_mode & 077) != 0)
        return "other users may open it";
    return {};
}

struct Claim {
    fs::path path;
    support::Descriptor fd;
};

// The lock file, open; a failure is the message for the user. Whatever stands in its place is left
// as it is: it may be anything, and the user decides.
Result<Claim> open_claim(const fs::path &executable) {
    auto path = claim_file(executable);
    if (!path)
        return fail(lock_unusable(std::nullopt, path.error()));
    // Not blocking, so that a pipe put in its place cannot hold the start in `open`.
    support::Descriptor fd(
        ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    const int error = errno;
    struct stat info {};
    if (!fd.valid()) {
        const bool described = ::lstat(path->c_str(), &info) == 0 && !not_a_lock(info).empty();
        return fail(lock_unusable(*path, described ? not_a_lock(info) : support::os_error(error)));
    }
    if (::fstat(fd.get(), &info) != 0)
        return fail(lock_unusable(*path, support::os_error(errno)));
    if (auto why = not_a_lock(info); !why.empty())
        return fail(lock_unusable(*path, why));
    return Claim{std::move(*path), std::move(fd)};
}

void write_claim(int fd, std::string_view state) {
    if (::pwrite(fd, state.data(), state.size(), 0) == static_cast<ssize_t>(state.size()))
        (void)::ftruncate(fd, off_t(state.size()));
}

Result<std::string> read_claim(const Claim &lock) {
    char text[32];
    const ssize_t got = ::pread(lock.fd.get(), text, sizeof text, 0);
    if (got < 0)
        return fail(lock_unusable(lock.path, support::os_error(errno)));
    return std::string(text, std::size_t(got));
}

// Taken: true; held by another process: false; a lock that cannot be taken at all: the message.
Result<bool> take_claim(const Claim &lock) {
    while (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            return fail(lock_unusable(lock.path, support::os_error(errno)));
    }
    return true;
}

// This start is the application now: it keeps the lock for as long as it runs.
void keep_claim(support::Descriptor lock) {
    write_claim(lock.get(), CLAIM_STARTING);
    std::lock_guard guard(claim_mutex);
    claim() = std::move(lock);
}

// The first request of a start, which decides its course: handed over, on its own, or refused.
// Only the lock tells whether a copy of this application runs: what answers at the socket is
// judged after it.
Result<Start> first_request(const fs::path &executable, const Result<fs::path> &socket, const Identity &self,
                            const std::vector<std::string> &urls,
                            const std::function<void()> &still_waiting) {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    // A copy that listens takes the files at once, before any look at the lock.
    if (socket) {
        switch (LX_TRY(ask_running(*socket, self, urls))) {
        case Answer::HandedOver:
            return Start::HandedOver;
        case Answer::NotResponding:
            return fail(not_responding());
        case Answer::Other:
        case Answer::Absent:
        case Answer::Busy:
            break;
        }
    }
    Claim lock = LX_TRY(open_claim(executable));
    // Since when the listener has only been closing connections unread; none while it has not.
    Clock::time_point busy_since = Clock::time_point::max();
    // Since when the copy has said it listens while nothing listens at its socket.
    Clock::time_point gone_since = Clock::time_point::max();
    auto past = [](Clock::time_point &since, Clock::duration limit) {
        const auto now = Clock::now();
        since = std::min(since, now);
        return now - since > limit;
    };
    bool told = false;
    while (true) {
        if (LX_TRY(take_claim(lock))) {
            // No copy holds the lock: the one that did has ended. A copy of a build from before the
            // lock may still listen; another application at the socket is no copy of this one.
            gone_since = Clock::time_point::max();
            const Answer answer = socket ? LX_TRY(ask_running(*socket, self, urls)) : Answer::Absent;
            switch (answer) {
            case Answer::HandedOver:
                return Start::HandedOver;
            case Answer::NotResponding:
                return fail(not_responding());
            case Answer::Absent:
            case Answer::Other:
                keep_claim(std::move(lock.fd));
                return Start::OnItsOwn;
            case Answer::Busy:
                (void)::flock(lock.fd.get(), LOCK_UN);
                if (past(busy_since, BUSY_WAIT))
                    return fail(not_responding());
                break;
            }
        } else {
            // A copy runs. One still starting (restoring a long session) is waited for as long as it
            // lives; one that says it listens gets a bounded time to listen at its socket again.
            const std::string state = LX_TRY(read_claim(lock));
            if (!socket)
                return fail(folder_taken(socket_folder()));
            if (state == CLAIM_DEAF)
                return fail(no_listener());
            switch (LX_TRY(ask_running(*socket, self, urls))) {
            case Answer::HandedOver:
                return Start::HandedOver;
            case Answer::NotResponding:
                return fail(not_responding());
            case Answer::Other:
                return fail(no_listener());
            case Answer::Busy:
                gone_since = Clock::time_point::max();
                if (past(busy_since, BUSY_WAIT))
                    return fail(not_responding());
                break;
            case Answer::Absent:
                busy_since = Clock::time_point::max();
                if (state != CLAIM_LISTENING)
                    gone_since = Clock::time_point::max();
                else if (past(gone_since, RELISTEN_WAIT))
                    return fail(socket_gone(*socket));
                break;
            }
        }
        if (!told && still_waiting && Clock::now() - began >= NOTICE_AFTER) {
            told = true;
            still_waiting();
        }
        std::this_thread::sleep_for(HANDOVER_RETRY_PAUSE);
    }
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

Result<fs::path> claim_file(const fs::path &executable) {
    return LX_TRY(claim_folder()) /
           ("lanternix-" + support::sha256_hex(executable.native()).substr(0, 20) + ".lock");
}

Result<Start> hand_over(const std::vector<std::string> &urls, const std::function<void()> &still_waiting) {
    auto executable = current_executable();
    if (!executable || !app_bundle::installed(*executable) || !require())
        return Start::OnItsOwn;
    // A socket folder that fails its checks does not stop a start when no copy runs; its listener
    // then says why.
    const Result<fs::path> socket = endpoint(*executable);
    const Identity self = running_identity(*executable);

    const auto requests = LX_TRY(batches(self, urls));
    const Start start = LX_TRY(first_request(*executable, socket, self, requests.front(), still_waiting));
    if (start != Start::HandedOver)
        return start;
    // The rest go to the copy that took the first; a request is sent once, and what it did not take
    // is named.
    std::vector<std::string> missed;
    std::string why;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        auto asked = ask_running(*socket, self, requests[i]);
        if (asked && *asked == Answer::HandedOver)
            continue;
        if (why.empty())
            why = asked ? (*asked == Answer::NotResponding ? "it stopped responding" : "it stopped listening")
                        : asked.error();
        missed.insert(missed.end(), requests[i].begin(), requests[i].end());
    }
    if (missed.empty())
        return Start::HandedOver;
    std::string names;
    for (std::size_t i = 0; i < missed.size() && i < 10; ++i)
        names += "\n" + file_name(missed[i]);
    if (missed.size() > 10)
        names += "\n… (" + std::to_string(missed.size() - 10) + " more / más)";
    return fail("Lanternix opened only some of the files (" + why + "). These " +
                std::to_string(missed.size()) + " were not opened / Estos no se abrieron:" + names);
}

bool holds_claim() {
    std::lock_guard guard(claim_mutex);
    return claim().valid();
}

void announce_listener(const Status &listening) {
    std::lock_guard guard(claim_mutex);
    if (claim().valid())
        write_claim(claim().get(), listening ? CLAIM_LISTENING : CLAIM_DEAF);
}

} // namespace command_line
