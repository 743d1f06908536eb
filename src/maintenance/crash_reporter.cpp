// Native crashes and panics.
//
// The crash handler runs in a process whose state can no longer be trusted, so it only does what is
// async-signal-safe: it copies the signal, the registers and the return addresses unwound from the
// signal context into a fixed record, writes it to the reporter's socket, waits up to 5 seconds for
// the acknowledgement and re-raises the signal with the default action. Everything else (the
// minidump, the event, the network) happens in the reporter, this same executable started once at
// initialisation with REPORTER_VARIABLE set and one end of a socket pair as descriptor 3.
#include "maintenance/crash_reporter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "maintenance/minidump.h"
#include "maintenance/reporting.h"
#include "maintenance/reporting_client.h"
#include "maintenance/reporting_testing.h"
#include "platform/http_client_testing.h"
#include "support/fd_io.h"
#include "support/random.h"

extern char **environ;

namespace reporting::crash {

namespace fs = std::filesystem;

namespace {

// The descriptor the reporter finds its socket on.
constexpr int REPORTER_FD = 3;
constexpr const char *REPORTER_NAME = "Lanternix Crash Reporter";
constexpr std::uint32_t MAGIC = 0x4c58'4352; // "LXCR"
constexpr std::size_t MAX_FRAMES = 64;
constexpr std::size_t MAX_SETTINGS = 1 << 20;
constexpr int SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// What the handler sends: fixed size, no pointers, filled without allocating.
struct CrashRecord {
    std::uint32_t magic;
    std::uint32_t signal;
    std::int32_t code;
    std::uint32_t frame_count;
    std::uint64_t pid;
    std::uint64_t thread;
    std::uint64_t address;
    std::uint64_t registers[minidump::REGISTER_COUNT];
    std::uint64_t frames[MAX_FRAMES];
};

std::mutex test_mutex;
std::string test_executable;
std::string test_ca;
std::chrono::milliseconds panic_flush = CLOSE_TIMEOUT;

// Whether this process, as reporter, takes the service address and authority its parent hands over.
// Only a test executable turns it on, from its own main: the shipped executable never does, so no
// process that starts it with a socket of its own can point its reports or its trust elsewhere.
std::atomic<bool> parent_overrides{false};

int reporter_socket = -1; // read by the handler
int ack_wait_ms = 5000;   // how long the handler waits for the reporter; tests on loaded machines raise it
std::atomic<bool> handling{false};

bool send_all(int fd, const void *data, std::size_t size) {
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        size -= std::size_t(sent);
    }
    return true;
}

bool read_all(int fd, void *data, std::size_t size) {
    char *at = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= std::size_t(got);
    }
    return true;
}

void crash_handler(int signal, siginfo_t *info, void *context) {
    // A second crashing thread waits for the first to end the process.
    if (handling.exchange(true)) {
        for (;;)
            pause();
    }
    const int saved_errno = errno;
    CrashRecord record{};
    record.magic = MAGIC;
    record.signal = std::uint32_t(signal);
    record.code = info ? info->si_code : 0;
    record.address = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    record.pid = std::uint64_t(getpid());
    record.thread = std::uint64_t(syscall(SYS_gettid));
    auto *uc = static_cast<ucontext_t *>(context);
    for (std::size_t i = 0; i < minidump::REGISTER_COUNT; ++i)
        record.registers[i] = std::uint64_t(uc->uc_mcontext.gregs[i]);
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t *>(uc), UNW_INIT_SIGNAL_FRAME) == 0) {
        do {
            unw_word_t ip = 0;
            if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0)
                break;
            record.frames[record.frame_count++] = ip;
        } while (record.frame_count < MAX_FRAMES && unw_step(&cursor) > 0);
    }
    if (reporter_socket >= 0 && send_all(reporter_socket, &record, sizeof record)) {
        pollfd wait{reporter_socket, POLLIN, 0};
        while (::poll(&wait, 1, ack_wait_ms) < 0 && errno == EINTR) {
        }
        char ack;
        if (wait.revents & POLLIN)
            (void)::read(reporter_socket, &ack, 1);
    }
    // Die as the crash would have: the default action, raised again once this handler returns (a
    // fault re-executes the faulting instruction; a raised signal is pending until then).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
    errno = saved_errno;
}

// The reporter's executable and its process: started twice removed, so it is never our zombie.
bool spawn_reporter(int child_end) {
    std::string executable;
    {
        std::lock_guard lock(test_mutex);
        executable = test_executable.empty() ? "/proc/self/exe" : test_executable;
    }
    std::vector<std::string> variables;
    for (char **at = environ; *at; ++at)
        if (!std::string_view(*at).starts_with(std::string(REPORTER_VARIABLE) + "="))
            variables.emplace_back(*at);
    variables.push_back(std::string(REPORTER_VARIABLE) + "=1");
    std::vector<char *> envp;
    for (auto &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string name = REPORTER_NAME;
    char *argv[] = {name.data(), nullptr};

    // Its standard input and output are not ours to hold open (a caller may read ours to the end).
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t middle = fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        // Only async-signal-safe calls from here to exec: the parent may have other threads.
        if (fork() == 0) {
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
            }
            if (child_end != REPORTER_FD) {
                dup2(child_end, REPORTER_FD);
                close(child_end);
            } else {
                fcntl(REPORTER_FD, F_SETFD, 0);
            }
            execve(executable.c_str(), argv, envp.data());
        }
        _exit(0);
    }
    if (null >= 0)
        close(null);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

void install_handlers() {
    struct sigaction action {};
    action.sa_sigaction = crash_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : SIGNALS)
        sigaction(signal, &action, nullptr);
}

std::string type_name_of_current_exception() {
    if (auto *type = abi::__cxa_current_exception_type()) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        std::string name = status == 0 && demangled ? demangled : type->name();
        std::free(demangled);
        // Only the last name component: the scrubber keeps plain identifiers alone.
        if (auto colon = name.rfind("::"); colon != std::string::npos)
            name.erase(0, colon + 2);
        return name;
    }
    return "terminate";
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    static std::atomic<bool> once{false};
    if (!once.exchange(true)) {
        if (auto client = current_client()) {
            Json exception{{"type", type_name_of_current_exception()},
                           {"value", "terminate"},
                           {"stacktrace", Json{{"frames", frames_from(current_stack(1))}}}};
            client->capture_event(
                Json{{"level", "fatal"}, {"exception", Json{{"values", Json::array({exception})}}}});
            std::chrono::milliseconds wait;
            {
                std::lock_guard lock(test_mutex);
                wait = panic_flush;
            }
            client->flush(wait);
        }
    }
    if (previous_terminate)
        previous_terminate();
    std::abort();
}

const char *signal_name(std::uint32_t signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    default:
        return "Signal";
    }
}

// The settings message: a 4-byte length, then compact JSON.
std::optional<Settings> read_settings(int fd) {
    std::uint32_t size = 0;
    if (!read_all(fd, &size, sizeof size) || size > MAX_SETTINGS)
        return std::nullopt;
    std::string text(size, '\0');
    if (!read_all(fd, text.data(), size))
        return std::nullopt;
    auto parsed = support::parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    try {
        return Settings{parsed->at("dsn").get<std::string>(), parsed->at("preference").get<std::string>(),
                        parsed->at("crash_folder").get<std::string>(), parsed->at("ca").get<std::string>()};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The crash folder, made when missing and open for writing into: a real folder (not a link), ours,
// readable by us alone. Invalid when it cannot be made so.
support::Descriptor private_folder(const fs::path &path) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    support::Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
        return {};
    if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)
        return {};
    return folder;
}

void report_crash(int fd, const Settings &settings, const CrashRecord &record) {
    minidump::Crash crash;
    crash.signal = record.signal;
    crash.code = record.code;
    crash.address = record.address;
    crash.thread = std::uint32_t(record.thread);
    std::memcpy(crash.registers, record.registers, sizeof crash.registers);
    crash.modules = minidump::modules_of(int(record.pid));
    const std::string dump = minidump::write(crash);

    // The dump passes through the crash folder as a file of its own; the report carries it from
    // memory, so a folder that cannot be made safe only means no file is written.
    const support::Descriptor folder = private_folder(settings.crash_folder);
    const std::string file = support::uuid_v4() + ".dmp";
    if (folder.valid()) {
        if (int out = ::openat(folder.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600);
            out >= 0) {
            (void)support::write_all(out, dump);
            ::close(out);
        }
    }
    // The parent may die now: what it could give is in hand.
    const char ack = 1;
    (void)send_all(fd, &ack, 1);

    // Before capture: the choice decides whether the dump goes along; the file never stays.
    std::vector<Attachment> attachments;
    if (preference(settings.preference_path).enabled)
        attachments.push_back({"minidump.dmp", "event.minidump", dump});
    if (folder.valid())
        ::unlinkat(folder.get(), file.c_str(), 0);

    if (settings.dsn.empty())
        return; // no service to send to in this build
    if (!settings.ca_pem.empty())
        platform::http_client::testing::trust_ca(settings.ca_pem);
    std::vector<std::uintptr_t> frames(record.frames,
                                       record.frames + std::min<std::size_t>(record.frame_count, MAX_FRAMES));
    Json images = Json::array();
    for (const auto &module : crash.modules)
        images.push_back(image_record(module.path, module.base, module.size, module.build_id));
    Json exception{{"type", signal_name(record.signal)},
                   {"value", "crash"},
                   {"stacktrace", Json{{"frames", frames_from(frames)}}}};
    Json event{{"level", "fatal"},
               {"platform", "native"},
               {"exception", Json{{"values", Json::array({exception})}}},
               {"debug_meta", Json{{"images", images}}}};
    auto client = make_client(settings.preference_path, settings.dsn);
    client->capture_event(std::move(event), std::move(attachments));
    client->flush(REPORTER_FLUSH_TIMEOUT);
}

} // namespace

void protect_thread() {
    static thread_local std::unique_ptr<char[]> stack;
    if (stack)
        return;
    const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
    stack = std::make_unique<char[]>(size);
    stack_t alternate{};
    alternate.ss_sp = stack.get();
    alternate.ss_size = size;
    sigaltstack(&alternate, nullptr);
}

void capture_panics() {
    static std::once_flag once;
    std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

void start_reporter(Settings settings) {
    static std::once_flag once;
    std::call_once(once, [&] {
        {
            std::lock_guard lock(test_mutex);
            settings.ca_pem = test_ca;
        }
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        const bool started = spawn_reporter(ends[1]);
        close(ends[1]);
        const std::string message = support::dump(Json{{"dsn", settings.dsn},
                                                       {"preference", settings.preference_path.string()},
                                                       {"crash_folder", settings.crash_folder.string()},
                                                       {"ca", settings.ca_pem}});
        const auto size = std::uint32_t(message.size());
        if (!started || !send_all(ends[0], &size, sizeof size) || !send_all(ends[0], message.data(), size)) {
            close(ends[0]);
            return;
        }
        reporter_socket = ends[0];
        // Unwind once now, so the handler finds the unwinder's tables already set up.
        (void)current_stack();
        protect_thread();
        install_handlers();
    });
}

void serve_parent(const Settings &own) {
    struct stat info {};
    if (fstat(REPORTER_FD, &info) != 0 || !S_ISSOCK(info.st_mode))
        return;
    fcntl(REPORTER_FD, F_SETFD, FD_CLOEXEC);
    auto settings = read_settings(REPORTER_FD);
    if (!settings)
        return;
    // The application's own crash reporter shares its environment, so it finds the same folders;
    // any other names come from a process that only pretends to be the application.
    if (settings->preference_path.lexically_normal() != own.preference_path.lexically_normal() ||
        settings->crash_folder.lexically_normal() != own.crash_folder.lexically_normal())
        return;
    if (!parent_overrides.load()) {
        settings->dsn = dsn().value_or("");
        settings->ca_pem.clear();
    }
    CrashRecord record{};
    // The parent's normal end closes the socket: nothing to report.
    if (!read_all(REPORTER_FD, &record, sizeof record) || record.magic != MAGIC)
        return;
    report_crash(REPORTER_FD, *settings, record);
}

} // namespace reporting::crash

namespace reporting::testing {

void set_reporter_executable(std::string path) {
    std::lock_guard lock(crash::test_mutex);
    crash::test_executable = std::move(path);
}

void forward_ca(std::string pem) {
    std::lock_guard lock(crash::test_mutex);
    crash::test_ca = std::move(pem);
}

void accept_parent_overrides() {
    crash::parent_overrides.store(true);
}

void set_crash_ack_wait(std::chrono::milliseconds timeout) {
    crash::ack_wait_ms = int(timeout.count());
}

void set_panic_flush(std::chrono::milliseconds timeout) {
    std::lock_guard lock(crash::test_mutex);
    crash::panic_flush = timeout;
}

} // namespace reporting::testing
