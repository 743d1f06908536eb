#include "maintenance/update_installer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "app/bundle.h"
#include "maintenance/updater_testing.h"
#include "platform/spawn_setup.h"
#include "support/fd_io.h"
#include "support/random.h"

extern char **environ;

namespace updater {
namespace fs = std::filesystem;

namespace {

std::string system_error(int error) {
    return std::strerror(error);
}

constexpr std::string_view STAGING_PREFIX = ".lanternix-update-";
constexpr std::string_view RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

using platform::SpawnSetup;

Result<pid_t> spawn(const std::vector<std::string> &argv, SpawnSetup &setup,
                    const std::optional<std::vector<std::string>> &environment = std::nullopt) {
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The child starts with default signal handling whatever this process changed.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    short flags = 0;
    posix_spawnattr_getflags(&setup.attributes, &flags);
    posix_spawnattr_setflags(&setup.attributes,
                             short(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    std::vector<char *> env;
    if (environment) {
        for (const auto &entry : *environment)
            env.push_back(const_cast<char *>(entry.c_str()));
        env.push_back(nullptr);
    }
    int error = posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(),
                            environment ? env.data() : environ);
    if (error != 0)
        return fail(system_error(error));
    return pid;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return fail(system_error(errno));
    }
    return status;
}

// Removes the staging folder on every way out.
struct StagingFolder {
    fs::path path;
    ~StagingFolder() {
        if (path.empty())
            return;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

Result<fs::path> make_staging(const fs::path &parent) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = parent / (std::string(STAGING_PREFIX) + support::random_text(6, RANDOM_ALPHABET));
        if (::mkdir(path.c_str(), 0700) == 0)
            return path;
        if (errno != EEXIST)
            return fail(system_error(errno));
    }
    return fail(system_error(EEXIST));
}

constexpr std::string_view INVALID_ARCHIVE = "Invalid application archive";

// What tar runs with: nothing of ours. Its options from the environment (TAR_OPTIONS) could make it
// write elsewhere or run a program, and no variable it could read is the update's business.
const std::vector<std::string> HELPER_ENVIRONMENT{"PATH=/usr/bin:/bin", "LC_ALL=C"};

// Ends the inflate state on every way out.
struct Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&stream, 15 + 16) == Z_OK; } // gzip framing only
    ~Inflater() {
        if (ready)
            inflateEnd(&stream);
    }
};

bool only_zeros(std::string_view bytes) {
    return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// Inflates the gzip archive into `fd` as gzip itself reads it: member after member, with zero bytes
// after the last one taken as padding. Anything else (not gzip, a member cut short, other bytes
// after the end) is an invalid archive, whatever has been written by then.
Status inflate_into(int fd, std::string_view archive) {
    if (archive.empty())
        return fail(std::string(INVALID_ARCHIVE));
    Inflater inflater;
    if (!inflater.ready)
        return fail(system_error(ENOMEM));
    z_stream &stream = inflater.stream;
    std::string_view rest = archive;
    auto refill = [&] {
        const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(rest.data()));
        stream.avail_in = static_cast<uInt>(n);
        rest.remove_prefix(n);
    };
    refill();
    std::string out(256 * 1024, '\0');
    while (true) {
        if (stream.avail_in == 0 && !rest.empty())
            refill();
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = out.size() - stream.avail_out;
        if (produced > 0)
            LX_TRY_VOID(support::write_all_to_pipe(fd, std::string_view(out.data(), produced)));
        if (rc == Z_STREAM_END) {
            const std::string_view after(reinterpret_cast<const char *>(stream.next_in), stream.avail_in);
            if (only_zeros(after) && only_zeros(rest))
                return {};
            if (inflateReset(&stream) != Z_OK)
                return fail(std::string(INVALID_ARCHIVE));
            continue;
        }
        // Without input left, no progress is an archive that ends inside a member.
        if (rc == Z_OK || (rc == Z_BUF_ERROR && stream.avail_in == 0 && !rest.empty()))
            continue;
        return fail(std::string(INVALID_ARCHIVE));
    }
}

// The archive is inflated here and tar is given a plain one: tar asked to inflate would start
// "gzip" through PATH, and an empty or relative entry there finds one in whatever folder this
// process runs from. tar itself is named by its full path, runs in "/" with a fixed environment.
Status extract(const fs::path &staging, std::string_view bytes) {
    std::error_code error;
    const fs::path target = fs::absolute(staging, error);
    if (error)
        return fail(error.message());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(system_error(errno));
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&setup.actions, "/");
    auto pid =
        spawn({testing::tar_program().string(), "-xf", "-", "--strip-components=1", "-C", target.string()},
              setup, HELPER_ENVIRONMENT);
    ::close(fds[0]);
    if (!pid) {
        ::close(fds[1]);
        return fail(pid.error());
    }
    auto written = inflate_into(fds[1], bytes);
    ::close(fds[1]);
    auto status = wait_for(*pid);
    if (!status)
        return fail(status.error());
    if (!written && written.error() == INVALID_ARCHIVE)
        return written;
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return fail(std::string(INVALID_ARCHIVE));
    return written;
}

// Every file and folder of the unpacked version reaches the device before the swap makes it the
// installed one: otherwise a power loss soon after an update can leave names whose content never
// got there, and an application that does not start. A file this process cannot open (the package
// may carry one without read permission) is flushed with the whole file system instead.
Status flush_tree(const fs::path &folder) {
    bool whole_file_system = false;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto kind = it->symlink_status(error).type();
        if (error)
            break;
        if (kind != fs::file_type::regular && kind != fs::file_type::directory)
            continue; // a link's name is in its folder, flushed with the folder
        support::Descriptor entry(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid()) {
            if (errno != EACCES)
                return fail(system_error(errno));
            whole_file_system = true;
            continue;
        }
        LX_TRY_VOID(support::flush(entry.get()));
    }
    if (error)
        return fail(error.message());
    support::Descriptor top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid())
        return fail(system_error(errno));
    if (whole_file_system && ::syncfs(top.get()) != 0)
        return fail(system_error(errno));
    return support::flush(top.get());
}

// The folder's entries reach the device: a swap or removal in it survives a power loss.
Status flush_folder(const fs::path &folder) {
    support::Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid())
        return fail(system_error(errno));
    return support::flush(opened.get());
}

} // namespace

namespace relaunch {

const std::string_view SCRIPT = R"(
pid=$1
opener=$2
bundle=$3
remaining=$4
shift 4
while kill -0 "$pid" 2>/dev/null; do
    [ "$remaining" -gt 0 ] || exit 1
    remaining=$((remaining - 1))
    /bin/sleep 0.1
done
exec "$opener" -g "$bundle" --args "$@"
)";

fs::path opener(const fs::path &executable) {
    return executable.parent_path() / "lanternix-open";
}

Status schedule(const fs::path &bundle, const std::vector<std::string> &arguments, const fs::path &previous) {
    auto pid = testing::relaunch_waits_for().value_or(::getpid());
    auto program = testing::opener().value_or(
        opener(app_bundle::executable_in(app_bundle::installed_at(bundle), "lanternix")));
    return schedule_for(pid, program, bundle, arguments, previous);
}

Status schedule_for(pid_t pid, const fs::path &program, const fs::path &bundle,
                    const std::vector<std::string> &arguments, const fs::path &previous) {
    std::vector<std::string> argv{"/bin/sh",           "-c",
                                  std::string(SCRIPT), "lanternix-update-relaunch",
                                  std::to_string(pid), program.string(),
                                  bundle.string(),     "600"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&setup.actions, "/");
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    short flags = 0;
    posix_spawnattr_getflags(&setup.attributes, &flags);
    posix_spawnattr_setflags(&setup.attributes, short(flags | POSIX_SPAWN_SETPGROUP));
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with(std::string(PREVIOUS_VARIABLE) + "="))
            environment.emplace_back(*entry);
    if (!previous.empty())
        environment.push_back(std::string(PREVIOUS_VARIABLE) + "=" + previous.string());
    LX_TRY(spawn(argv, setup, environment));
    return {};
}

} // namespace relaunch

namespace installer {

Result<fs::path> replace(const fs::path &bundle, std::string_view bytes) {
    const fs::path parent = bundle.parent_path();
    if (parent.empty())
        return fail("Missing app directory");
    // The user must be able to replace the bundle themselves: no privileged helper is ever asked.
    if (::access(bundle.c_str(), W_OK | X_OK) != 0)
        return fail(system_error(errno));
    // The new version must be the same kind of installed application as the one it replaces, or
    // the relaunch and the command line would find no executable.
    const auto form = app_bundle::installed_at(bundle).form;
    StagingFolder staging{LX_TRY(make_staging(parent))};
    LX_TRY_VOID(extract(staging.path, bytes));
    if (!app_bundle::holds_application(staging.path, form))
        return fail("Invalid application archive");
    if (::chmod(staging.path.c_str(), 0755) != 0)
        return fail(system_error(errno));
    LX_TRY_VOID(flush_tree(staging.path));
    // One atomic exchange: the bundle path is the old or the new version, never neither.
    if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
        return fail(system_error(errno));
    auto old = std::exchange(staging.path, {}); // the staging path now holds the old version
    // The swap is done whatever the flush says; a failure only means it may not outlive a power
    // loss, and the next update or start finds whichever version is there.
    (void)flush_folder(parent);
    return old;
}

Status quietly_replace(const fs::path &bundle, std::string_view bytes) {
    StagingFolder old{LX_TRY(replace(bundle, bytes))};
    return {}; // the old version is removed on the way out
}

} // namespace installer

} // namespace updater
