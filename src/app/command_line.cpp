// What the command-line client and the listener share: the gate, the checks of a request, the
// socket's place, and the line format.
#include "app/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "context/build_info.h"
#include "support/digest.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace command_line {

namespace {

// Guards the value behind socket_base(), which set_socket_base may replace while another thread
// reads it.
std::mutex base_mutex;
// Tests of real processes put their socket folders in a scratch folder of their own, so that
// what they do to the folder reaches no other process of the user.
constexpr const char *SOCKET_BASE_VARIABLE = "_LANTERNIX_TEST_SOCKET_BASE";

// Hands out a reference, so callers hold base_mutex while they use it. The environment is read
// once, on the first call; an empty or relative value gives "/tmp".
fs::path &socket_base() {
    static fs::path base = [] {
        const char *chosen = std::getenv(SOCKET_BASE_VARIABLE);
        return chosen && *chosen == '/' ? fs::path(chosen) : fs::path("/tmp");
    }();
    return base;
}

} // namespace

Connection::~Connection() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Opening from the command line rests on ordinary opening, project windows and the editor, so one
// missing key turns it off as a whole.
Status require() {
    for (auto key :
         {"workspace.commandLine.enabled", "workspace.commandLine.open", "workspace.open.enabled",
          "workspace.open.files", "workspace.newWindow", "workspace.projectWindows", "editor.enabled"})
        if (!build_info::enabled(key))
            return fail(
                "Command-line opening is disabled in this build / La apertura desde la línea de comandos "
                "está desactivada");
    return {};
}

// The order of the checks picks the message. The cap on the count comes before the loops, so an
// oversized list is refused without touching the disk.
Status validate(const Request &request) {
    LX_TRY_VOID(require());
    if (request.wait && !build_info::enabled("workspace.commandLine.wait"))
        return fail("Waiting is disabled in this build / La espera está desactivada");
    if (request.paths.size() > MAX_PATHS)
        return fail("Open at most 128 files / Abre un máximo de 128 archivos");
    // A request without paths is valid, with or without wait.
    if (request.paths.empty())
        return {};
    std::size_t folders = 0;
    // A path that cannot be examined does not count as a folder here; the second loop refuses it.
    for (const auto &path : request.paths) {
        std::error_code error;
        if (fs::is_directory(path, error))
            ++folders;
    }
    if (folders > 0 && (request.paths.size() > 1 || !build_info::enabled("workspace.open.folders")))
        return fail("Open a folder on its own / Abre una carpeta por separado");
    for (const auto &path : request.paths) {
        std::error_code error;
        // status follows links, so a link to a regular file passes, while a socket, a FIFO or a
        // dangling link does not.
        const auto status = fs::status(path, error);
        if (!path.is_absolute() || error || !(fs::is_regular_file(status) || fs::is_directory(status)))
            return fail("A file no longer exists / Un archivo ya no existe");
    }
    return {};
}

Result<fs::path> current_executable() {
    std::error_code error;
    auto path = fs::canonical("/proc/self/exe", error);
    if (error)
        return fail(error.message());
    return path;
}

fs::path socket_folder() {
    fs::path base;
    {
        std::lock_guard lock(base_mutex);
        base = socket_base();
    }
    return base / ("lanternix-cli-" + std::to_string(geteuid()));
}

// The kernel supplies these credentials, not the peer's own messages. Call this before the first
// send, since the refusal tells the user that nothing was sent.
Status listener_is_ours(int fd, const fs::path &socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return fail(support::os_error(errno));
    if (peer.uid != geteuid())
        return fail("The Lanternix socket " + socket.string() + " is served by another user (user id " +
                    std::to_string(peer.uid) +
                    "); nothing was sent to it / El socket de Lanternix es de otro usuario; " +
                    "no se le envió nada");
    return {};
}

Result<fs::path> endpoint(const fs::path &executable) {
    const fs::path folder = socket_folder();
    // An existing folder is accepted for now; the checks below decide whether it may be used. They
    // use lstat, so a link standing in its place is seen as a link and refused.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(support::os_error(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return fail(support::os_error(errno));
    // Someone else's folder, or one others may write to, could hold a socket that is not ours:
    // refuse it rather than repair it.
    if (!S_ISDIR(info.st_mode) || (info.st_mode & 0777) != 0700 || info.st_uid != geteuid())
        return fail(std::string(UNSAFE_FOLDER));
    // Each executable path gets its own socket name, so two installed copies do not answer for
    // each other. Cutting the digest to 20 characters keeps the whole path within the socket
    // address: "/tmp/lanternix-cli-1000/" plus 25 characters is 49 bytes.
    return folder / (support::sha256_hex(executable.native()).substr(0, 20) + ".sock");
}

// Bytes received after the newline stay in buffer_ for the next call, so one connection needs one
// reader throughout. A result without a final newline means that the limit was reached or the peer
// closed.
Result<std::string> LineReader::read_line(std::size_t limit) {
    timed_out_ = false;
    while (true) {
        // The limit counts the newline: with a limit of 10 it may stand at index 9 at the latest.
        if (auto end = buffer_.find('\n'); end != std::string::npos && end < limit) {
            std::string out = buffer_.substr(0, end + 1);
            buffer_.erase(0, end + 1);
            return out;
        }
        if (buffer_.size() >= limit || eof_) {
            std::string out = buffer_.substr(0, std::min(limit, buffer_.size()));
            buffer_.erase(0, out.size());
            return out;
        }
        if (deadline_) {
            // Rounding up keeps a remainder of 0.4 ms from becoming 0 and ending the wait early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                return fail(support::os_error(EAGAIN)); // the text a read time-out gives
            }
            pollfd ready{fd_, POLLIN, 0};
            // The cap of one minute keeps the count within an int. A longer deadline is waited out
            // over several turns, each working out the time left afresh, as it is after an
            // interrupted poll.
            const int polled = ::poll(&ready, 1, int(std::min<long long>(left.count(), 60'000)));
            if (polled < 0 && errno != EINTR)
                return fail(support::os_error(errno));
            if (polled <= 0)
                continue;
        }
        char chunk[8192];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
            return fail(support::os_error(errno));
        }
        // Nothing is appended in this case; the next turn hands out whatever is left in the
        // buffer, possibly an empty string.
        if (got == 0)
            eof_ = true;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

Result<support::Json> line(LineReader &reader, From from) {
    const bool answer = from == From::Listener;
    // Asking for one byte more than allowed shows the difference: a line of exactly LINE_LIMIT
    // bytes, newline included, passes, and a longer one comes back as LINE_LIMIT + 1 bytes.
    auto bytes = LX_TRY(reader.read_line(LINE_LIMIT + 1));
    // Told apart from an early close: a client that took it for one would send the same line again.
    if (bytes.size() > LINE_LIMIT)
        return fail(std::string(answer ? ANSWER_TOO_LONG : LINE_TOO_LONG));
    if (!support::is_utf8(bytes)) {
        if (answer)
            return fail(std::string(ANSWER_MALFORMED));
        return fail("stream did not contain valid UTF-8");
    }
    if (bytes.empty() || bytes.back() != '\n')
        return fail(std::string(CLOSED_EARLY));
    auto parsed = support::parse_json(bytes, {.refuse_duplicate_keys = true});
    if (!parsed)
        return fail(answer ? std::string(ANSWER_MALFORMED) : parsed.error());
    auto value = std::move(*parsed);
    // A string under "error" becomes a failure with that text, whichever side sent it. An "error"
    // of another type passes through as part of an ordinary value.
    if (value.is_object()) {
        auto error = value.find("error");
        if (error != value.end() && error->is_string())
            return fail(error->get<std::string>());
    }
    return value;
}

Status send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error to report, never a signal that ends us.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return fail(support::os_error(errno));
        }
        // send may take just part of the bytes, so the rest goes out on the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Status reply(int fd, const support::Json &value) {
    return send_all(fd, support::dump(value) + "\n");
}

Result<int> connect_socket(const fs::path &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, to leave room for the closing zero that addr{} supplies.
    if (path.native().size() >= sizeof addr.sun_path)
        return fail(support::os_error(ENAMETOOLONG));
    std::copy(path.native().begin(), path.native().end(), addr.sun_path);
    support::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail(support::os_error(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(support::os_error(errno));
    // From here the caller owns the descriptor and must close it; until now fd held it through the
    // early returns.
    return fd.release();
}

namespace testing {
void set_socket_base(fs::path base) {
    std::lock_guard lock(base_mutex);
    // An empty base brings back "/tmp", not the folder the environment variable named.
    socket_base() = base.empty() ? fs::path("/tmp") : std::move(base);
}
} // namespace testing

} // namespace command_line
