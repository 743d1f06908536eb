// The one-copy lock: its places, taking it, what it says, and the copy's keeping of it.
#include "app/command_line_claim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "app/command_line.h"
#include "context/configuration.h"
#include "support/digest.h"

namespace fs = std::filesystem;

namespace command_line::claim {

std::string not_a_lock(const struct stat &info) {
    if (S_ISDIR(info.st_mode))
        return "it is a folder";
    if (S_ISLNK(info.st_mode))
        return "it is a link";
    if (S_ISFIFO(info.st_mode))
        return "it is a pipe";
    if (!S_ISREG(info.st_mode))
        return "it is not a file";
    if (info.st_uid != ::geteuid())
        return "it belongs to user id " + std::to_string(info.st_uid);
    if (info.st_nlink > 1) // none: removed since it was opened
        return "it has another name (a hard link)";
    if ((info.st_mode & 077) != 0)
        return "other users may open it";
    return {};
}

namespace {

// Tests of real processes put the places under scratch folders of their own: the home's, and the
// folder that stands for "/run/user".
constexpr const char *LOCK_BASE_VARIABLE = "_LANTERNIX_TEST_LOCK_BASE";
constexpr const char *RUN_BASE_VARIABLE = "_LANTERNIX_TEST_RUN_BASE";
// How often the copy looks whether its lock files are still there.
constexpr auto KEEP_INTERVAL_MS = 1000;

std::string uid_text() {
    return std::to_string(::geteuid());
}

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
        return fail("the password database names no home folder for user id " + uid_text());
    return fs::path(entry.pw_dir);
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

std::string quoted(const fs::path &path) {
    return "'" + path.string() + "'";
}

// Why a folder that exists cannot hold a lock only this user can take, with the remedy; empty when
// it can. A link is followed once: one to a folder that passes is as safe as that folder.
std::string unsafe_folder(const fs::path &folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return support::os_error(errno);
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        const fs::path target = fs::canonical(folder, error);
        if (error)
            return "it is a link to nothing usable (" + error.message() + "). Remove the link";
        if (const std::string why = unsafe_folder(target); !why.empty())
            return "it is a link to " + target.string() + ", where " + why;
        return {};
    }
    if (!S_ISDIR(info.st_mode))
        return "it is not a folder. Remove it";
    if (info.st_uid != ::geteuid())
        return "it belongs to user id " + std::to_string(info.st_uid) + ". Make it yours again (sudo chown " +
               uid_text() + " " + quoted(folder) + ") or remove it";
    if ((info.st_mode & 022) != 0)
        return "others can write to it (mode " + octal(info.st_mode) + "). Make it yours alone (chmod 700 " +
               quoted(folder) + ")";
    return {};
}

// Makes `step` (0700) when missing; why not, with the remedy.
std::string make_step(const fs::path &step) {
    if (::mkdir(step.c_str(), 0700) == 0)
        return {};
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(step.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return {};
    const fs::path parent = step.parent_path();
    std::string why = step.string() + " cannot be made (" + support::os_error(error) + ")";
    if (error == EACCES || error == EPERM) {
        struct stat owner {};
        if (::stat(parent.c_str(), &owner) == 0 && owner.st_uid != ::geteuid())
            return why + ": " + parent.string() + " belongs to user id " + std::to_string(owner.st_uid) +
                   ". Make it yours again (sudo chown " + uid_text() + " " + quoted(parent) + ")";
        return why + ". Let yourself write to " + parent.string() + " (chmod u+w " + quoted(parent) + ")";
    }
    if (error == EEXIST || error == ENOTDIR)
        return why + ": something other than a folder stands in its way. Remove it";
    if (error == EROFS)
        return why + ": its file system is read-only";
    return why;
}

// The folder of one place, made where missing under `base` (which must exist); why not otherwise.
std::string make_place(const fs::path &base, const std::vector<fs::path> &steps) {
    fs::path at = base;
    for (const auto &step : steps) {
        at /= step;
        if (auto why = make_step(at); !why.empty())
            return why;
    }
    return unsafe_folder(at);
}

struct Candidate {
    fs::path folder;
    fs::path file;
    std::string why;     // empty when the folder is usable
    bool shared = false; // every session of the user finds the same folder
};

// Every place, in their order, each with its folder made where it can be.
std::vector<Candidate> candidates(const fs::path &executable) {
    const std::string digest = support::sha256_hex(executable.native()).substr(0, 20);
    const std::string identifier = context::configuration().identifier;
    const std::string name = "lanternix-" + digest + ".lock";
    std::vector<Candidate> out;

    // 1. The home's state folder.
    {
        Result<fs::path> home = []() -> Result<fs::path> {
            if (const char *chosen = std::getenv(LOCK_BASE_VARIABLE); chosen && *chosen == '/')
                return fs::path(chosen);
            return password_home();
        }();
        Candidate place;
        place.shared = true;
        if (!home) {
            place.folder = "~/.local/state/" + identifier;
            place.why = home.error();
        } else {
            place.folder = *home / ".local" / "state" / identifier;
            struct stat info {};
            if (::stat(home->c_str(), &info) != 0)
                place.why = "the home folder " + home->string() + " cannot be reached (" +
                            support::os_error(errno) + ")";
            else
                place.why = make_place(*home, {".local", "state", identifier});
        }
        place.file = place.folder / name;
        out.push_back(std::move(place));
    }
    // 2. The user's runtime folder, as the system makes it: never made here, and only when it is
    // this user's alone. Not $XDG_RUNTIME_DIR, which a start from su or cron may lack or name
    // another.
    {
        const char *chosen = std::getenv(RUN_BASE_VARIABLE);
        const fs::path runtime = fs::path(chosen && *chosen == '/' ? chosen : "/run/user") / uid_text();
        Candidate place{runtime / identifier, runtime / identifier / name, {}, true};
        struct stat info {};
        if (::lstat(runtime.c_str(), &info) != 0)
            place.why = runtime.string() + " does not exist (" + support::os_error(errno) + ")";
        else if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700)
            place.why = runtime.string() + " is not this user's alone";
        else
            place.why = make_place(runtime, {identifier});
        out.push_back(std::move(place));
    }
    // 3. The socket folder, beside the socket.
    {
        Candidate place{socket_folder(), socket_folder() / name, {}};
        if (auto socket = endpoint(executable); !socket)
            place.why = socket.error();
        else
            place.why = unsafe_folder(place.folder);
        out.push_back(std::move(place));
    }
    return out;
}

// Without its lock a start cannot tell whether a copy is still starting, so it runs neither beside
// one nor instead of one: it says why and what to do.
constexpr std::string_view CANNOT_TELL =
    "Lanternix cannot tell whether it is already running, so it did not start: ";
constexpr std::string_view NO_PUEDE = " / Lanternix no puede saber si ya está abierto y no se inició: ";

std::string lock_unusable(const fs::path &path, const std::string &why) {
    return std::string(CANNOT_TELL) + "its one-copy lock " + path.string() + " cannot be used (" + why +
           "). Remove it, then start Lanternix again" + std::string(NO_PUEDE) + "no puede usar su bloqueo " +
           path.string() + ". Elimínalo y vuelve a abrir Lanternix";
}

std::string no_place(const std::vector<Unusable> &places) {
    std::string text = std::string(CANNOT_TELL) + "it has no place for its one-copy lock.";
    for (const auto &place : places)
        text += " " + place.folder.string() + ": " + place.why + ".";
    text += " Then start Lanternix again" + std::string(NO_PUEDE) + "no tiene dónde guardar su bloqueo (" +
            (places.empty() ? std::string() : places.front().folder.string()) + ")";
    return text;
}

// Why a lock file that could not be opened leaves its place out rather than refuse the start: its
// file system is read-only, or nothing stands at its path and the folder takes no new file (a folder
// this user may not write to, a full disk). The user cannot remove anything there to mend it, and
// the other places still hold the lock. Empty when the failure is the user's to mend.
std::string left_out_by(const fs::path &path, int error) {
    struct stat info {};
    const bool absent = ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    if (!absent && !not_a_lock(info).empty())
        return {}; // what only a user can have put there: named, and left to them
    if (error == EROFS)
        return "its file system is read-only";
    if (absent && (error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT))
        return "no lock file can be made in it (" + support::os_error(error) + ")";
    return {};
}

// The lock file at `path`, open; the message for the user otherwise. Whatever stands in its place is
// left as it is: it may be anything, and the user decides. A place whose file system lets no lock
// file be written gives no descriptor and says why in `left_out`.
Result<support::Descriptor> open_lock(const fs::path &path, std::string *left_out = nullptr) {
    // A file removed between its opening and its check (a cleaner of /tmp, the user) is opened again,
    // a few times: the lock is the file at the path now. One removed each time is a lock the next look
    // opens again.
    constexpr int REMOVED_AGAIN = 8;
    for (int tries = 1;; ++tries) {
        // Not blocking, so that a pipe put in its place cannot hold the start in `open`.
        support::Descriptor fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        const int error = errno;
        struct stat info {};
        if (!fd.valid()) {
            if (std::string why = left_out_by(path, error); !why.empty() && left_out) {
                *left_out = std::move(why);
                return support::Descriptor();
            }
            const bool described = ::lstat(path.c_str(), &info) == 0 && !not_a_lock(info).empty();
            return fail(lock_unusable(path, described ? not_a_lock(info) : support::os_error(error)));
        }
        if (::fstat(fd.get(), &info) != 0)
            return fail(lock_unusable(path, support::os_error(errno)));
        if (info.st_nlink == 0 && tries < REMOVED_AGAIN)
            continue;
        if (auto why = not_a_lock(info); !why.empty())
            return fail(lock_unusable(path, why));
        return fd;
    }
}

// Taken: true; held by another process: false; a lock that cannot be taken at all: the message.
Result<bool> lock(int fd, const fs::path &path) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            return fail(lock_unusable(path, support::os_error(errno)));
    }
    return true;
}

// Whether the open lock file is still the one at its path.
bool still_there(const Locks::Place &place) {
    struct stat held {
    }, now{};
    return place.fd.valid() && ::fstat(place.fd.get(), &held) == 0 &&
           ::lstat(place.file.c_str(), &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// --- Where a copy runs: the machine (its boot, which a new host name does not change) and the
// folder its socket folder is in (a service or a sandbox may have a /tmp of its own).

std::string first_line_of(const char *path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string folder_identity(const fs::path &folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

struct Where {
    std::string boot;
    std::string host;
    std::string sockets; // the identity of the folder that holds the socket folder
};

Where here() {
    return {first_line_of("/proc/sys/kernel/random/boot_id"), host_name(),
            folder_identity(socket_folder().parent_path())};
}

constexpr std::pair<State, std::string_view> STATES[] = {
    {State::Starting, "starting"},
    {State::Listening, "listening"},
    {State::Deaf, "no listener"},
    {State::Quitting, "quitting"},
};

// The claim's text: its state on the first line (all that builds before this one wrote), then where
// the copy runs.
std::string claim_text(State state, const Where &where) {
    std::string text;
    for (const auto &[known, word] : STATES)
        if (known == state)
            text = std::string(word) + "\n";
    return text + "boot " + where.boot + "\nhost " + where.host + "\nsockets " + where.sockets + " " +
           socket_folder().string() + "\n";
}

// What a claim's text says, read from a lock file or from the holder of the copy's name.
Said said_of(std::string_view text) {
    Said said;
    Where there;
    std::string sockets_folder;
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos)
            break; // a line still being written counts for nothing
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            first = false;
            for (const auto &[known, word] : STATES)
                if (line == word)
                    said.state = known;
            continue;
        }
        auto value = [&](std::string_view key) -> std::optional<std::string_view> {
            if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
                return line.substr(key.size() + 1);
            return std::nullopt;
        };
        if (auto boot = value("boot"))
            there.boot = *boot;
        else if (auto host = value("host"))
            there.host = *host;
        else if (auto sockets = value("sockets")) {
            const auto space = sockets->find(' ');
            there.sockets = sockets->substr(0, space);
            sockets_folder = space == std::string_view::npos ? "" : sockets->substr(space + 1);
        }
    }
    const Where self = here();
    const bool other_machine = !there.boot.empty() && !self.boot.empty()
                                   ? there.boot != self.boot
                                   : !there.host.empty() && !self.host.empty() && there.host != self.host;
    if (other_machine) {
        const std::string host = there.host.empty() ? std::string("another computer") : there.host;
        said.elsewhere = "Lanternix is already running on " + host +
                         ", which shares this home folder, so it did not start here: it runs once for each "
                         "home folder and cannot be reached from this computer. Quit it there, then start "
                         "Lanternix again / Lanternix ya está abierto en " +
                         host +
                         ", que comparte esta carpeta personal. Ciérralo allí y vuelve a abrir Lanternix";
    } else if (!there.sockets.empty() && !self.sockets.empty() && there.sockets != self.sockets) {
        said.elsewhere =
            "Lanternix is already running in another session of this user, one with a /tmp of its "
            "own (a service or a sandbox, its socket folder " +
            sockets_folder +
            " is not this one's), so it did not start here and cannot reach it. Quit it there, "
            "then start Lanternix again / Lanternix ya está abierto en otra sesión de este "
            "usuario con su propio /tmp. Ciérralo allí y vuelve a abrir Lanternix";
    }
    return said;
}

constexpr std::size_t CLAIM_LIMIT = 4096;

Said read_said(int fd) {
    char bytes[CLAIM_LIMIT];
    const ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    if (got <= 0)
        return {};
    return said_of(std::string_view(bytes, std::size_t(got)));
}

// --- The copy's own name: an abstract socket, which no one can remove and which goes with the
// process. Any local user may bind any abstract name, before the copy or instead of it: the name
// counts only when its holder takes a connection whose credentials show this user, and then it says
// what the copy's lock would. A holder that binds without listening, or lets its queue fill, shows
// no credentials; it proves nothing, and neither does another user's: while such a one holds it, the
// copy has no name, and only the lock files can tell a start whether a copy runs.

std::string witness_name(const fs::path &executable) {
    return std::string(1, '\0') + context::configuration().identifier + "/one-copy/" + uid_text() + "/" +
           support::sha256_hex(executable.native()).substr(0, 20);
}

sockaddr_un witness_address(const std::string &name, socklen_t &size) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), addr.sun_path);
    size = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    return addr;
}

// The name bound and listening, or why not in `error`. The queue is as long as the system allows, so
// that starts asking at once never find it full.
support::Descriptor bind_witness(const std::string &name, int &error) {
    socklen_t size = 0;
    const sockaddr_un addr = witness_address(name, size);
    support::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.valid() && ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), size) == 0 &&
        ::listen(fd.get(), SOMAXCONN) == 0)
        return fd;
    error = errno;
    return {};
}

// How long a start waits for the holder of the name to say what it is; the copy answers from a thread
// of its own, whatever its main thread does.
constexpr auto NAME_ANSWER_WAIT = std::chrono::seconds(1);

// What the holder sends on the connection, up to its end, CLAIM_LIMIT bytes or the time given.
std::string read_answer(int fd) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + NAME_ANSWER_WAIT;
    while (text.size() < CLAIM_LIMIT) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(left));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            break;
        char bytes[CLAIM_LIMIT];
        const ssize_t got = ::recv(fd, bytes, CLAIM_LIMIT - text.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        text.append(bytes, std::size_t(got));
    }
    return text;
}

enum class Witness {
    Taken,    // this start holds the name now
    Ours,     // a process of this user holds it: `holder`, which says what it is on `asked`
    Unproven, // nothing shows whose it is (another user's, or never answering): `stranger` says what
              // is known of it. It tells nothing either way
};

// Asks the holder of the name by a connection: this user's process, or a stranger (another user's,
// or one that takes no connection, which any process may be).
Witness ask_holder(const std::string &name, pid_t &holder, support::Descriptor &asked, Stranger &stranger) {
    socklen_t size = 0;
    const sockaddr_un addr = witness_address(name, size);
    support::Descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) {
        stranger = {0, 0, errno};
        return Witness::Unproven;
    }
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), size) != 0) {
        stranger = {};
        return Witness::Unproven;
    }
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
        stranger = {};
        return Witness::Unproven;
    }
    if (peer.uid != ::geteuid()) {
        stranger = {peer.pid, peer.uid, 0};
        return Witness::Unproven;
    }
    holder = peer.pid;
    asked = std::move(probe);
    return Witness::Ours;
}

Witness take_witness(const std::string &name, support::Descriptor &into, pid_t &holder,
                     support::Descriptor &asked, Stranger &stranger) {
    int error = 0;
    into = bind_witness(name, error);
    if (into.valid())
        return Witness::Taken;
    if (error != EADDRINUSE) {
        stranger = {0, 0, error};
        return Witness::Unproven;
    }
    return ask_holder(name, holder, asked, stranger);
}

// --- What the copy keeps while it runs.

struct Kept {
    std::mutex mutex;
    std::vector<Locks::Place> places; // every place, a descriptor where the lock is held
    support::Descriptor witness;      // none while another process holds the name
    std::string name;                 // of the witness
    State state = State::Starting;
    Where where;
    fs::path executable;
    bool held = false;
    // The keeper thread, and what ends its wait once `stopping` is set.
    std::thread keeper;
    support::Descriptor wake;
    bool stopping = false;
};

Kept &kept() {
    // Never destroyed: a copy holds its locks until the process ends.
    static Kept *value = new Kept;
    return *value;
}

// A lock whose claim cannot be written (its disk full) is still held, and says nothing: a start
// that finds it so asks the copy's name instead. Said on standard error once, until it is written.
void write_claim(Locks::Place &place, const std::string &text) {
    const ssize_t wrote = ::pwrite(place.fd.get(), text.data(), text.size(), 0);
    const int error = wrote < 0 ? errno : ENOSPC; // a short write: the rest found no room
    if (wrote == static_cast<ssize_t>(text.size())) {
        (void)::ftruncate(place.fd.get(), off_t(text.size()));
        place.unwritten = false;
        return;
    }
    if (!place.unwritten)
        std::fprintf(stderr, "Command line: could not write the one-copy lock %s: %s\n", place.file.c_str(),
                     support::os_error(error).c_str());
    place.unwritten = true;
}

// Under the lock of `kept`: every lock file that no longer names the held file (removed, or its
// folder with it) is made and locked again, and a place left out gets one once it can hold it. A
// claim that could not be written (its disk full) is written again, so that making room is enough.
// The name, when another process held it at the start, is taken once it is free.
void look_after(Kept &state) {
    if (!state.witness.valid()) {
        int error = 0;
        state.witness = bind_witness(state.name, error);
    }
    for (auto &place : state.places)
        if (place.fd.valid() && place.unwritten)
            write_claim(place, claim_text(state.state, state.where));
    if (std::all_of(state.places.begin(), state.places.end(), still_there))
        return;
    auto made = candidates(state.executable);
    for (std::size_t i = 0; i < state.places.size() && i < made.size(); ++i) {
        auto &place = state.places[i];
        if (still_there(place) || !made[i].why.empty() || made[i].file != place.file)
            continue;
        auto fd = open_lock(place.file);
        if (!fd)
            continue;
        auto taken = lock(fd->get(), place.file);
        if (!taken || !*taken)
            continue; // a start deciding holds it for a moment; looked at again
        place.fd = std::move(*fd);
        write_claim(place, claim_text(state.state, state.where));
    }
}

// How many connections to the name one pass takes before the keeper looks at `stopping` and the
// lock files again: anyone may connect to the name, as fast and as long as they like.
constexpr int ANSWERS_PER_PASS = 32;

// Starts asking who holds the name: each of this user's is told what the lock says, and anyone
// else's is closed unanswered. Whether any was taken.
bool answer(Kept &state, int witness) {
    std::optional<std::string> text;
    bool any = false;
    for (int taken = 0; taken < ANSWERS_PER_PASS; ++taken) {
        const int fd = ::accept4(witness, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            break;
        support::Descriptor connection(fd);
        any = true;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
            continue;
        if (!text) {
            std::lock_guard guard(state.mutex);
            text = claim_text(state.state, state.where);
        }
        (void)::send(fd, text->data(), text->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return any;
}

void keep_looking() {
    using Clock = std::chrono::steady_clock;
    Kept &state = kept();
    auto next_look = Clock::now() + std::chrono::milliseconds(KEEP_INTERVAL_MS);
    while (true) {
        int witness, wake;
        {
            std::lock_guard guard(state.mutex);
            if (state.stopping)
                return;
            witness = state.witness.get();
            wake = state.wake.get();
        }
        const auto now = Clock::now();
        if (now >= next_look) {
            std::lock_guard guard(state.mutex);
            look_after(state);
            next_look = Clock::now() + std::chrono::milliseconds(KEEP_INTERVAL_MS);
            continue;
        }
        // Negative descriptors are left out of the wait: no name held, or no way to be woken.
        pollfd ready[2] = {{wake, POLLIN, 0}, {witness, POLLIN, 0}};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_look - now);
        if (::poll(ready, 2, int(wait.count())) > 0 && (ready[1].revents & POLLIN) && !answer(state, witness))
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // none taken (no descriptor left)
    }
}

} // namespace

Result<Locks> Locks::open(const fs::path &executable) {
    Locks locks;
    locks.executable_ = executable;
    locks.name_ = witness_name(executable);
    std::size_t usable = 0;
    for (auto &candidate : candidates(executable)) {
        // A place left out keeps its slot without a descriptor: the copy takes it once it can.
        Place place{candidate.folder, candidate.file, {}, candidate.shared};
        std::string why = std::move(candidate.why);
        if (why.empty())
            place.fd = LX_TRY(open_lock(candidate.file, &why));
        if (place.fd.valid())
            ++usable;
        else
            locks.unusable_.push_back({candidate.folder, why});
        locks.places_.push_back(std::move(place));
    }
    if (usable == 0)
        return fail(no_place(locks.unusable_));
    return locks;
}

Result<Locks::Taken> Locks::take() {
    said_ = {};
    holder_ = 0;
    stranger_.reset();
    held_file_.clear();
    for (std::size_t i = 0; i < places_.size(); ++i) {
        if (!places_[i].fd.valid())
            continue;
        // A lock file removed or replaced since it was opened says nothing of the copy: the file at
        // the path now is the one the copy makes again.
        if (!still_there(places_[i]))
            if (auto fd = open_lock(places_[i].file))
                places_[i].fd = std::move(*fd);
        auto taken = lock(places_[i].fd.get(), places_[i].file);
        if (!taken || !*taken) {
            said_ = read_said(places_[i].fd.get());
            held_file_ = places_[i].file;
            release();
            if (!taken)
                return fail(taken.error());
            if (said_.state == State::Unknown && said_.elsewhere.empty())
                hear_name();
            return Taken::Held;
        }
    }
    support::Descriptor asked;
    Stranger stranger;
    switch (take_witness(name_, witness_, holder_, asked, stranger)) {
    case Witness::Taken:
        return Taken::All;
    case Witness::Unproven:
        // Only the lock files can tell now. A claim in the lock file of a shared place says that the copy
        // which wrote it has ended (a running copy holds its own); a lock file with none may have just been
        // made again, by this start or another, while the copy that lost it makes it again.
        if (vouched())
            return Taken::All;
        stranger_ = stranger;
        return Taken::Unnamed;
    case Witness::Ours:
        break;
    }
    // Let go before the answer comes: the copy may be making its lock files again meanwhile.
    release();
    said_ = said_of(read_answer(asked.get()));
    return Taken::Witnessed;
}

// A held lock that says nothing is a start deciding for a moment, or a copy that could not write its
// claim (its disk full) and stays so: its name says what it is. The name is only asked, never kept:
// a start that does not hold the lock files has no business holding it.
void Locks::hear_name() {
    support::Descriptor asked;
    pid_t holder = 0;
    Stranger stranger;
    if (ask_holder(name_, holder, asked, stranger) == Witness::Ours) {
        if (const Said heard = said_of(read_answer(asked.get()));
            heard.state != State::Unknown || !heard.elsewhere.empty())
            said_ = heard;
        return;
    }
    // Nothing took the connection: free, or held by a process that does not listen.
    int error = 0;
    if (bind_witness(name_, error).valid())
        return; // free: the holder of the lock takes it in a moment, or takes it back within a second
    stranger_ = error == EADDRINUSE ? stranger : Stranger{0, 0, error};
}

bool Locks::vouched() const {
    return std::any_of(places_.begin(), places_.end(), [](const Place &place) {
        struct stat info {};
        return place.shared && place.fd.valid() && ::fstat(place.fd.get(), &info) == 0 && info.st_size > 0;
    });
}

bool Locks::shares_a_place() const {
    return std::any_of(places_.begin(), places_.end(),
                       [](const Place &place) { return place.shared && place.fd.valid(); });
}

void Locks::release() {
    for (auto &place : places_)
        if (place.fd.valid())
            (void)::flock(place.fd.get(), LOCK_UN);
    witness_ = support::Descriptor();
}

void Locks::keep() {
    Kept &state = kept();
    {
        std::lock_guard guard(state.mutex);
        state.where = here();
        state.state = State::Starting;
        state.witness = std::move(witness_);
        for (auto &place : places_)
            if (place.fd.valid())
                write_claim(place, claim_text(state.state, state.where));
        state.places = std::move(places_);
        state.name = name_;
        state.executable = executable_;
        state.held = true;
        state.stopping = false;
        state.wake = support::Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        state.keeper = std::thread(keep_looking);
    }
    // Every way out of the process ends the thread before the configuration and the paths it reads
    // are destroyed, not only the exit event's.
    std::atexit(stop_keeping);
}

bool held() {
    Kept &state = kept();
    std::lock_guard guard(state.mutex);
    return state.held;
}

void announce(State said) {
    Kept &state = kept();
    std::lock_guard guard(state.mutex);
    if (!state.held)
        return;
    // A copy that quits says so to the end: a listener stopping on its way out is no news.
    if (state.state == State::Quitting)
        return;
    state.state = said;
    state.where.sockets = folder_identity(socket_folder().parent_path());
    for (auto &place : state.places)
        if (place.fd.valid())
            write_claim(place, claim_text(state.state, state.where));
}

void stop_keeping() {
    Kept &state = kept();
    std::thread keeper;
    {
        std::lock_guard guard(state.mutex);
        state.stopping = true;
        keeper = std::move(state.keeper);
        if (state.wake.valid()) {
            const std::uint64_t one = 1;
            (void)!::write(state.wake.get(), &one, sizeof one);
        }
    }
    if (keeper.joinable())
        keeper.join();
}

} // namespace command_line::claim
