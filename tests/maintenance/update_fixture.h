#pragma once
// Signed update packages made at test time with the minisign program, application bundles packed
// with tar, and processes that run from or map a folder, for the updater's tests.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/base64.h"
#include "support/json.h"
#include "support/random.h"
#include "support/result.h"

extern char **environ;

namespace update_fixture {

namespace fs = std::filesystem;

inline std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write(const fs::path &path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string quote(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void run(const std::string &command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A folder of its own under the system's temporary folder, removed at the end.
struct Scratch {
    fs::path path;
    Scratch() {
        path = fs::temp_directory_path() / ("lx-update-test-" + support::random_text(10));
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A minisign key pair; `public_key` is the base64 of the whole public-key file, as the updater's
// setting holds it.
struct Keys {
    fs::path secret;
    std::string public_key;
    Keys(const fs::path &folder, const std::string &name) {
        secret = folder / (name + ".key");
        auto pub = folder / (name + ".pub");
        run("minisign -G -W -f -p " + quote(pub.string()) + " -s " + quote(secret.string()));
        public_key = support::base64_encode(read(pub));
    }
    // The base64 of the ".minisig" text of `bytes`, with `comment` as trusted comment.
    std::string sign(std::string_view bytes, const std::string &comment, bool legacy = false) const {
        auto folder = secret.parent_path();
        auto data = folder / ("data-" + support::random_text(8));
        write(data, bytes);
        auto sig = fs::path(data.string() + ".minisig");
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(secret.string()) + " -m " +
            quote(data.string()) + " -x " + quote(sig.string()) + " -t " + quote(comment));
        auto text = read(sig);
        fs::remove(data);
        fs::remove(sig);
        return support::base64_encode(text);
    }
};

// A bundle folder "<name>.app" with Contents/Info.plist and Contents/MacOS/lanternix.
inline fs::path make_bundle(const fs::path &folder, const std::string &name, const std::string &marker) {
    auto bundle = folder / (name + ".app");
    write(bundle / "Contents" / "Info.plist", "<plist>" + marker + "</plist>");
    write(bundle / "Contents" / "MacOS" / "lanternix", "#!/bin/sh\necho " + marker + "\n");
    fs::permissions(bundle / "Contents" / "MacOS" / "lanternix", fs::perms::owner_all);
    return bundle;
}

// An application folder as install lays it out: the marker, and bin/lanternix a script that
// writes `marker` and its arguments into the file named by its first argument (so a relaunched
// "version" can report itself).
inline fs::path make_application_folder(const fs::path &parent, const std::string &name,
                                        const std::string &marker) {
    auto folder = parent / name;
    write(folder / "lanternix-application", "# Lanternix application folder v1\nversion=" + marker + "\n");
    // Written whole under its name, so a test that waits for the file never reads it half written.
    write(folder / "bin" / "lanternix", "#!/bin/sh\nout=$1\nshift\necho " + marker +
                                            " \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
    fs::permissions(folder / "bin" / "lanternix", fs::perms::owner_all);
    return folder;
}

// A gzip tar of `bundle` (its folder the archive's one top-level entry).
inline std::string pack(const fs::path &bundle) {
    auto archive = bundle.parent_path() / (bundle.filename().string() + ".tar.gz");
    run("tar -czf " + quote(archive.string()) + " -C " + quote(bundle.parent_path().string()) + " " +
        quote(bundle.filename().string()));
    auto bytes = read(archive);
    fs::remove(archive);
    return bytes;
}

// Names in `folder` that start with `prefix`.
inline std::vector<std::string> entries_with_prefix(const fs::path &folder, const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix))
            names.push_back(entry.path().filename().string());
    return names;
}

// A process that runs from `folder`: a copy of the system's sleep at `folder`/bin/sleep, started
// in "/" with nothing of the folder open; ended with the object.
struct RunningFrom {
    pid_t pid = -1;
    explicit RunningFrom(const fs::path &folder) {
        const auto program = folder / "bin" / "sleep";
        fs::create_directories(program.parent_path());
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, "/");
        std::string path = program.string(), seconds = "600";
        char *argv[] = {path.data(), seconds.data(), nullptr};
        // glibc's posix_spawn returns once the program runs.
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0) << path;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunningFrom() {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// A file of `folder` that this process maps, its descriptor already closed.
struct MappedFrom {
    void *at = MAP_FAILED;
    explicit MappedFrom(const fs::path &folder) {
        const auto file = folder / "lib" / "module.so";
        write(file, std::string(4096, 'm'));
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << file;
        at = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        EXPECT_NE(at, MAP_FAILED) << file;
    }
    ~MappedFrom() {
        if (at != MAP_FAILED)
            ::munmap(at, 4096);
    }
};

// The version every fixture offers as newer than the running one.
inline constexpr const char *NEWER = "999.0.0";

// A command's answer as one text: its error, or "(ok) " and the reply.
inline std::string error_of(const Result<support::Json> &result) {
    return result ? "(ok) " + result->dump() : result.error();
}

} // namespace update_fixture
