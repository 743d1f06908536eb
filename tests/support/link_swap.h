#pragma once
// Another local process at work on a project: a thread that swaps a folder inside the project
// for a symbolic link to a folder outside, and back, again and again, while the test runs the
// operation under attack. The loop is bounded by a number of tries and a short deadline, so a
// slow machine makes fewer tries instead of a slower suite; a race (`race`) goes on past them until
// its tries have met the swapper at work, since a loaded machine may run the swapper late.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class LinkSwap {
public:
    // Swaps `folder` for a link to `outside` while it lives. The two trade places in one step, so
    // the name is never missing and nothing is made there by the operation in the gap.
    LinkSwap(const std::filesystem::path &folder, const std::filesystem::path &outside)
        : folder_(folder), aside_(folder.string() + ".link") {
        ::symlink(outside.c_str(), aside_.c_str());
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const bool out =
                    ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, aside_.c_str(), RENAME_EXCHANGE) == 0;
                const bool back =
                    ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, aside_.c_str(), RENAME_EXCHANGE) == 0;
                if (out && back)
                    rounds_.fetch_add(1);
            }
        });
    }
    ~LinkSwap() { stop(); }
    LinkSwap(const LinkSwap &) = delete;
    LinkSwap &operator=(const LinkSwap &) = delete;

    // Ends the swapping and leaves the real folder in place.
    void stop() {
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
        ::unlink(aside_.c_str());
    }

    // Completed round trips: the link stood in the folder's place and the folder came back.
    long rounds() const { return rounds_.load(); }

    // Runs `attempt` up to `tries` times or until `budget` has passed; the number of runs.
    static int run(int tries, std::chrono::milliseconds budget, const std::function<void(int)> &attempt) {
        auto end = std::chrono::steady_clock::now() + budget;
        int i = 0;
        for (; i < tries && std::chrono::steady_clock::now() < end; ++i)
            attempt(i);
        return i;
    }

    // How many tries a race needs to have met its racer at work before it may end, unless it says.
    static constexpr int RACED = 10;
    // How long a race may go on for its racer to be scheduled at all: a bound for a machine far
    // busier than any CI runner, never reached where the racer runs.
    static constexpr std::chrono::seconds RACE_BOUND{120};

    struct Raced {
        int needed = RACED;
        int tries = 0;     // the attempts made
        int raced = 0;     // those during which the racer made progress
        bool gone = false; // the racer gave up on its own (its progress turned negative)
        bool enough() const { return raced >= needed; }
    };
    // Runs `attempt` as `run` does, then on past `tries` and `budget` until `needed` of the attempts
    // have met the racer at work (`progress`, a count of its work that only grows, advanced while
    // the attempt ran) and `done` holds, unless RACE_BOUND has passed since the start. A race whose
    // racer was not yet scheduled proves nothing, and a loaded machine may schedule it late: the
    // caller checks `enough()` afterwards. A racer that has given up (a negative `progress`) will
    // never be at work, so the race ends at once, with `gone` set.
    static Raced race(
        int tries, std::chrono::milliseconds budget, const std::function<long()> &progress,
        const std::function<void(int)> &attempt, const std::function<bool()> &done = [] { return true; },
        int needed = RACED) {
        const auto start = std::chrono::steady_clock::now();
        Raced out{needed};
        for (;; ++out.tries) {
            const auto now = std::chrono::steady_clock::now();
            const bool tried = out.tries >= tries || now >= start + budget;
            if ((tried && out.enough() && done()) || now >= start + RACE_BOUND)
                break;
            const long before = progress();
            if (before < 0) {
                out.gone = true;
                break;
            }
            attempt(out.tries);
            out.raced += progress() != before;
        }
        return out;
    }

private:
    std::filesystem::path folder_, aside_;
    std::atomic<bool> stop_{false};
    std::atomic<long> rounds_{0};
    std::thread thread_;
};

// What a race must leave as it was: every file below `folder` with its bytes, every folder as "/"
// and every link as "-> " and its target, never followed.
inline std::map<std::string, std::string> folder_contents(const std::filesystem::path &folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).string();
        if (it->is_symlink())
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[name] = std::string(
                std::istreambuf_iterator<char>(std::ifstream(it->path(), std::ios::binary).rdbuf()), {});
        else
            out[name] = "/";
    }
    return out;
}

// What a folder reached by its descriptor holds, whatever name it has at the moment: each entry
// directly in it, as `folder_contents` gives it.
inline std::map<std::string, std::string> folder_contents(int folder) {
    std::map<std::string, std::string> out;
    DIR *listing = ::fdopendir(::dup(folder));
    if (!listing)
        return out;
    ::rewinddir(listing);
    while (const dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name == "." || name == ".." || ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
            out[name] = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            std::string bytes;
            if (int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
                char buffer[4096];
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                    bytes.append(buffer, static_cast<std::size_t>(n));
                ::close(fd);
            }
            out[name] = std::move(bytes);
        } else {
            out[name] = "/";
        }
    }
    ::closedir(listing);
    return out;
}

// The names whose entries differ between two listings of `folder_contents`: what a race changed,
// shown by name rather than by whole listings.
inline std::vector<std::string> changed_entries(const std::map<std::string, std::string> &before,
                                                const std::map<std::string, std::string> &after) {
    std::vector<std::string> changed;
    for (const auto &[name, entry] : before)
        if (auto now = after.find(name); now == after.end() || now->second != entry)
            changed.push_back(name);
    for (const auto &[name, entry] : after)
        if (!before.contains(name))
            changed.push_back(name);
    return changed;
}

} // namespace testing_support
