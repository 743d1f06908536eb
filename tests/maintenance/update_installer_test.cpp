/*
 * Runs the updater's installer on real folders and archives, then follows the relaunch that comes
 * after it. Each test builds an installed "old" version and a packed "new" one in separate scratch
 * folders, so whatever the installer leaves beside the installed version can be told from the
 * packing's own files. Outcomes are read back from disk: the marker text shows which version is in
 * place, and names starting with ".lanternix-update-" show staging folders. The later tests start
 * real processes and wait for them through files, signals and a pipe, so the order of their steps
 * matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "maintenance/update_installer.h"
#include "maintenance/update_plugin.h"
#include "support/scoped_env.h"
#include "update_fixture.h"

namespace update_installer_test {

namespace {

using namespace update_fixture;
namespace fs = std::filesystem;

// Every file of a folder with its bytes, to show a bundle left exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path &folder) {
    std::map<std::string, std::string> files;
    // Only regular files are recorded, so two snapshots compare equal even if permissions or empty
    // folders differ.
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = read(entry.path());
    return files;
}

TEST(UpdateInstaller, ReplacesTheBundleInOneSwapAndLeavesNoStagingFolder) {
    Scratch scratch;
    auto installed = make_bundle(scratch.path / "Applications", "Lanternix", "old");
    Scratch build;
    auto package = pack(make_bundle(build.path, "Lanternix", "new"));

    ASSERT_TRUE(updater::installer::quietly_replace(installed, package));
    EXPECT_EQ(read(installed / "Contents" / "Info.plist"), "<plist>new</plist>");
    EXPECT_NE(read(installed / "Contents" / "MacOS" / "lanternix").find("new"), std::string::npos);
    // This is the mode of the bundle folder itself: a new version left at 0700, for example, would
    // fail here although its contents are right.
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(entries_with_prefix(installed.parent_path(), ".lanternix-update-").empty());
}

TEST(UpdateInstaller, ABadArchiveLeavesTheBundleUntouched) {
    Scratch build;
    auto without_plist = make_bundle(build.path, "NoPlist", "x");
    fs::remove(without_plist / "Contents" / "Info.plist");
    auto without_macos = make_bundle(build.path, "NoMacOS", "x");
    fs::remove_all(without_macos / "Contents" / "MacOS");
    // The packages are made once, before the loop. The first two are sound archives with an
    // incomplete bundle inside, the last two are no archives at all, and the four must give the
    // same error.
    struct Case {
        const char *name;
        std::string package;
    } cases[] = {
        {"no Info.plist", pack(without_plist)},
        {"no MacOS folder", pack(without_macos)},
        {"not gzip", "plain bytes, not an archive"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        // A fresh folder for each case keeps one failed installation from hiding or causing
        // leftovers in the next.
        Scratch scratch;
        auto installed = make_bundle(scratch.path, "Lanternix", "old");
        auto before = snapshot(installed);
        auto result = updater::installer::quietly_replace(installed, c.package);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), "Invalid application archive") << c.name;
        EXPECT_EQ(snapshot(installed), before) << c.name;
        EXPECT_TRUE(entries_with_prefix(scratch.path, ".lanternix-update-").empty()) << c.name;
    }
}

// The working folder of the process, changed for the life of the object.
struct InFolder {
    // Initialised before the constructor's body runs, so it holds the folder that was current
    // before the change.
    fs::path previous = fs::current_path();
    explicit InFolder(const fs::path &folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(previous); }
};

// A PATH with an empty entry names the folder the process runs from: a "gzip" there (a cloned
// repository may hold one) must never run during an installation.
TEST(UpdateInstaller, NoProgramIsFoundThroughAnEmptyPathEntry) {
    Scratch scratch;
    auto installed = make_bundle(scratch.path / "Applications", "Lanternix", "old");
    Scratch build;
    // Packed before PATH and TAR_OPTIONS are changed, because pack runs tar through the shell and
    // would inherit both.
    auto package = pack(make_bundle(build.path, "Lanternix", "new"));
    const auto mark = scratch.path / "ran";
    const auto folder = scratch.path / "checkout";
    for (const char *name : {"gzip", "tar"}) {
        write(folder / name,
              "#!/bin/sh\ntouch " + quote(mark.string()) + "\nexec /bin/" + name + " \"$@\"\n");
        fs::permissions(folder / name, fs::perms::owner_all);
    }
    // The leading colon makes an empty first entry, so a search of this PATH looks in the current
    // folder before /usr/bin.
    ScopedEnv path("PATH", ":/usr/bin:/bin");
    ScopedEnv options("TAR_OPTIONS", ("--to-command=" + (folder / "gzip").string()).c_str());
    Status result;
    {
        // Only the installation runs inside the folder; the previous one is restored before the
        // checks and before scratch is removed.
        InFolder inside(folder);
        result = updater::installer::quietly_replace(installed, package);
    }
    EXPECT_TRUE(result) << result.error();
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(read(installed / "Contents" / "Info.plist"), "<plist>new</plist>");
}

// The package is inflated as gzip reads it: a tar stream in several members, or zero padding after
// the last one, unpacks; a member cut short or other bytes after the end is no archive.
TEST(UpdateInstaller, ReadsTheArchiveAsGzipDoes) {
    Scratch build;
    const auto bundle = make_bundle(build.path, "Lanternix", "new");
    // Random bytes hardly compress, so the archive stays large. They also make the tar longer than
    // 201,000 bytes, which the split into three members below needs: substr throws when its start
    // lies past the end.
    write(bundle / "Contents" / "Resources" / "noise", support::random_bytes(300'000));
    const auto tar_file = build.path / "plain.tar";
    run("tar -cf " + quote(tar_file.string()) + " -C " + quote(build.path.string()) + " Lanternix.app");
    const std::string plain = read(tar_file);
    // gzip replaces "part" with "part.gz", which is removed after reading so that the next call
    // starts clean. With -n, no file name or time goes into the header.
    auto gzip = [&](std::string_view bytes) {
        const auto file = build.path / "part";
        write(file, bytes);
        run("gzip -n -f " + quote(file.string()));
        auto packed = read(build.path / "part.gz");
        fs::remove(build.path / "part.gz");
        return packed;
    };
    const std::string whole = gzip(plain);
    // The three members split the tar at bytes 1,000 and 201,000 (1,000 + 200,000), without regard
    // to its entries. A gzip member ends in an eight-byte trailer, so dropping four bytes loses
    // half of it. The damaged second member is the first 40 bytes of a sound one: it starts
    // properly and then stops.
    struct Case {
        const char *name;
        std::string package;
        bool installs;
    } cases[] = {
        {"one member", whole, true},
        {"three members",
         gzip(plain.substr(0, 1000)) + gzip(plain.substr(1000, 200'000)) + gzip(plain.substr(201'000)), true},
        {"zero padding", whole + std::string(4096, '\0'), true},
        {"cut short", whole.substr(0, whole.size() / 2), false},
        {"trailer cut", whole.substr(0, whole.size() - 4), false},
        {"bytes after the end", whole + "garbage", false},
        {"a damaged second member", whole + whole.substr(0, 40), false},
    };
    for (const auto &c : cases) {
        Scratch scratch;
        auto installed = make_bundle(scratch.path, "Lanternix", "old");
        auto result = updater::installer::quietly_replace(installed, c.package);
        EXPECT_EQ(bool(result), c.installs) << c.name << ": " << (result ? "" : result.error());
        if (!c.installs) {
            EXPECT_EQ(result.error(), "Invalid application archive") << c.name;
        }
        // Checked for both outcomes: a refused package must leave the old version in place, not
        // merely report an error.
        EXPECT_EQ(read(installed / "Contents" / "Info.plist"),
                  c.installs ? "<plist>new</plist>" : "<plist>old</plist>")
            << c.name;
        EXPECT_TRUE(entries_with_prefix(scratch.path, ".lanternix-update-").empty()) << c.name;
    }
}

TEST(UpdateInstaller, RefusesWithoutAParentOrWithoutWriteAccess) {
    // A bare name has an empty parent path, so there is no folder to stage the new version in.
    EXPECT_EQ(updater::installer::quietly_replace("Lanternix.app", "x").error(), "Missing app directory");
    // Permission bits do not stop root, so the refusal below could not be provoked.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root passes every access test";
    Scratch scratch;
    auto installed = make_bundle(scratch.path, "Lanternix", "old");
    // Write access is taken from the bundle folder alone; its parent stays writable. The package
    // "x" is no archive either, so getting EACCES shows that access is checked before the archive
    // is judged.
    fs::permissions(installed, fs::perms::owner_read | fs::perms::owner_exec);
    auto result = updater::installer::quietly_replace(installed, "x");
    // Restored before the assertions, because a failing ASSERT returns at once and the scratch
    // folder could then not be emptied.
    fs::permissions(installed, fs::perms::owner_all);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::strerror(EACCES));
    EXPECT_TRUE(entries_with_prefix(scratch.path, ".lanternix-update-").empty());
}

TEST(UpdateInstaller, TheBundleFolderIsCutBeforeContentsMacOS) {
    // This path is never created by the test: the bundle is found by cutting the path before
    // Contents/MacOS.
    EXPECT_EQ(updater::plugin::bundle_folder("/Apps/Lanternix.app/Contents/MacOS/lanternix").value(),
              fs::path("/Apps/Lanternix.app"));
    EXPECT_FALSE(updater::plugin::bundle_folder("/usr/bin/lanternix"));
    Scratch scratch;
    // The other form has no Contents/MacOS to cut at, so a real folder with its marker and
    // executable is laid out, and the executable two levels down must lead back to it.
    auto folder = make_application_folder(scratch.path / "lib", "lanternix", "old");
    EXPECT_EQ(updater::plugin::bundle_folder(folder / "bin" / "lanternix").value(), folder);
}

// An installed application folder is swapped for the package's folder in one step; the old version
// stays beside it (the running process may still read it) until the relaunch removes it.
TEST(UpdateInstaller, AnApplicationFolderIsSwappedAndTheOldOneKept) {
    Scratch scratch;
    auto installed = make_application_folder(scratch.path / "lib", "lanternix", "old");
    auto before = snapshot(installed);
    Scratch build;
    // The archive's top folder is called "anything" on purpose: the installed folder must keep its
    // own name whatever the package calls its own.
    auto package = pack(make_application_folder(build.path, "anything", "new"));

    auto old = updater::installer::replace(installed, package);
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(old->parent_path(), installed.parent_path());
    EXPECT_TRUE(old->filename().string().starts_with(".lanternix-update-"));
    EXPECT_EQ(snapshot(*old), before);
    EXPECT_EQ(read(installed / "lanternix-application"), "# Lanternix application folder v1\nversion=new\n");
    // Exactly one match, the old version just returned: a second would be a staging folder left
    // behind.
    EXPECT_EQ(entries_with_prefix(installed.parent_path(), ".lanternix-update-").size(), 1u);
}

// The new version must be the same kind of installed application: a bundle, or a folder without
// its marker or executable, never replaces an application folder.
TEST(UpdateInstaller, AnApplicationFolderTakesOnlyAnApplicationFolder) {
    Scratch build;
    auto no_marker = make_application_folder(build.path, "no-marker", "x");
    fs::remove(no_marker / "lanternix-application");
    auto no_executable = make_application_folder(build.path, "no-executable", "x");
    fs::remove(no_executable / "bin" / "lanternix");
    // Here the marker file exists but lacks its "# Lanternix application folder v1" line, so the
    // presence of the file alone is not enough.
    auto other_marker = make_application_folder(build.path, "other-marker", "x");
    write(other_marker / "lanternix-application", "version=x\n");
    // The list packs the four folders before the loop starts, and each package then meets a fresh
    // installed folder.
    for (const auto &package : {pack(make_bundle(build.path, "Lanternix", "x")), pack(no_marker),
                                pack(no_executable), pack(other_marker)}) {
        Scratch scratch;
        auto installed = make_application_folder(scratch.path, "lanternix", "old");
        auto before = snapshot(installed);
        auto result = updater::installer::replace(installed, package);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Invalid application archive");
        EXPECT_EQ(snapshot(installed), before);
        EXPECT_TRUE(entries_with_prefix(scratch.path, ".lanternix-update-").empty());
    }
}

// The opener beside the executable starts the installed folder's executable with the relaunch
// arguments, then removes the old version it was handed, and only an update's staging folder
// beside the one it opened.
TEST(UpdateInstaller, TheOpenerStartsTheNewVersionThenRemovesTheOld) {
    const fs::path opener = fs::path(LX_SOURCE_DIR) / "src" / "maintenance" / "lanternix-open";
    Scratch scratch;
    auto folder = make_application_folder(scratch.path, "lanternix", "new");
    auto old = scratch.path / ".lanternix-update-abc123";
    auto elsewhere = scratch.path / "elsewhere" / ".lanternix-update-abc123";
    auto out = scratch.path / "ran";
    // Removal needs both conditions: "elsewhere" has the right name but another parent, and "keep"
    // has the right parent but another name.
    struct Case {
        fs::path previous;
        bool removed;
    } cases[] = {{old, true}, {elsewhere, false}, {scratch.path / "keep", false}};
    for (const auto &c : cases) {
        // Without this, the file from the previous case would end the wait at once and be read as
        // this case's result.
        fs::remove(out);
        fs::create_directories(c.previous / "bin");
        run("LANTERNIX_UPDATE_PREVIOUS=" + quote(c.previous.string()) + " " + quote(opener.string()) +
            " -g " + quote(folder.string()) + " --args " + quote(out.string()) + " a 'b c'");
        // The started version may still be running when the opener returns, so its file is awaited
        // for up to 200 x 20 ms = 4 s.
        for (int i = 0; i < 200 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The script takes the first argument as its output file and echoes the rest after its
        // marker, so the path itself does not appear in the text.
        EXPECT_EQ(read(out), "new a b c\n") << c.previous;
        EXPECT_EQ(fs::exists(c.previous), !c.removed) << c.previous;
    }
}

// With two copies of the old version running, the relaunch of one must not remove the folder the
// other still runs from; nor one whose file a process maps. Once they are gone, it is removed.
TEST(UpdateInstaller, TheOpenerKeepsAnOldVersionAProcessStillRunsFromOrMaps) {
    const fs::path opener = fs::path(LX_SOURCE_DIR) / "src" / "maintenance" / "lanternix-open";
    Scratch scratch;
    // Symlinks are resolved so that the paths handed to the opener match those the kernel reports
    // for running programs and mapped files.
    const auto base = fs::canonical(scratch.path);
    auto folder = make_application_folder(base, "lanternix", "new");
    auto out = base / "ran";
    // Runs one relaunch to the point where the new version has reported itself, so the checks on
    // the old folder come after the opener has done its work. No arguments follow the output path,
    // hence the bare "new".
    auto open_with = [&](const fs::path &previous) {
        fs::remove(out);
        run("LANTERNIX_UPDATE_PREVIOUS=" + quote(previous.string()) + " " + quote(opener.string()) + " -g " +
            quote(folder.string()) + " --args " + quote(out.string()));
        for (int i = 0; i < 200 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(read(out), "new\n") << previous;
    };
    const auto running = base / ".lanternix-update-run001";
    const auto mapped = base / ".lanternix-update-map001";
    {
        // One folder is in use only through a running program, the other only through a mapping
        // whose descriptor is closed. Both uses end with this block, when the process is killed
        // and the file unmapped.
        RunningFrom copy(running);
        MappedFrom mapping(mapped);
        open_with(running);
        EXPECT_TRUE(fs::exists(running / "bin" / "sleep"));
        open_with(mapped);
        EXPECT_TRUE(fs::exists(mapped / "lib" / "module.so"));
    }
    // The same two folders are offered again, so the only thing that has changed is that nobody
    // uses them.
    open_with(running);
    EXPECT_FALSE(fs::exists(running));
    open_with(mapped);
    EXPECT_FALSE(fs::exists(mapped));
}

// The unpacked version reaches the device before the swap, and the swap after it: traced with
// strace in a child that installs once it is attached. Every file and folder of the new version is
// flushed under its staging name before the exchange, and the parent folder after it.
TEST(UpdateInstaller, TheNewVersionIsFlushedBeforeTheSwapAndTheSwapAfter) {
    if (std::system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    Scratch scratch;
    // strace prints resolved paths for descriptors, and these are compared with names built from
    // base further down.
    const auto base = fs::canonical(scratch.path);
    auto installed = make_application_folder(base / "lib", "lanternix", "old");
    Scratch build;
    auto newer = make_application_folder(build.path, "anything", "new");
    // A file several folders deep makes the flush check cover nested folders, not just the top
    // level.
    write(newer / "share" / "ui" / "index.html", "<p>new</p>");
    auto package = pack(newer);

    // The pipe holds the child back until the parent has seen strace attach; otherwise the
    // installation could finish untraced.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    // The tracer will be a sibling of this process, not its parent, which some kernels refuse to
    // let attach unless the process allows it through prctl. The write end is closed here so that
    // the read ends, with exit code 2, if the parent dies without sending its byte.
    if (child == 0) {
        ::close(go[1]);
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
        char byte;
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(2);
        ::_exit(updater::installer::replace(installed, package) ? 0 : 1);
    }
    ::close(go[0]);
    const auto trace = base / "trace";
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        // With -y strace prints the path behind each descriptor, which is how the flush calls can
        // be matched to files. The exit code 127 is reached only if strace could not be started.
        const std::string pid = std::to_string(child), output = trace.string();
        ::execlp("strace", "strace", "-qq", "-y", "-e", "trace=fsync,fdatasync,syncfs,renameat2", "-o",
                 output.c_str(), "-p", pid.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Go once strace has attached (or has given up).
    auto attached = [&] {
        std::ifstream status("/proc/" + std::to_string(child) + "/status");
        // The kernel puts the tracer's process id in this field, and 0 while there is none. A
        // child that is already gone has no such file, so the loop finds nothing.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("TracerPid:"))
                return std::stol(line.substr(10)) != 0;
        return false;
    };
    bool traced = false;
    // Waits up to 1000 x 10 ms = 10 s, and stops early if strace has already exited because it
    // could not attach.
    for (int i = 0; i < 1000 && !(traced = attached()); ++i) {
        if (::waitpid(tracer, nullptr, WNOHANG) == tracer)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Sent whether or not strace attached, since the child would otherwise wait on the pipe and
    // the parent on the child.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    // The child is awaited first because strace ends when its target does; once both are gone the
    // trace is complete. If strace was already reaped in the loop above, the second wait returns
    // at once.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::waitpid(tracer, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the installation failed";
    if (!traced)
        GTEST_SKIP() << "strace cannot attach here";

    // The paths flushed before and after the exchange, and the staging folder it moved.
    std::set<std::string> before, after;
    std::string staging;
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // The first quoted path of the exchange is the staging folder. Setting it also flips the
        // parser: calls read while it is empty count as before the swap, later ones as after.
        if (line.starts_with("renameat2(")) {
            const auto open = line.find('"');
            staging = line.substr(open + 1, line.find('"', open + 1) - open - 1);
            EXPECT_NE(line.find("RENAME_EXCHANGE) = 0"), std::string::npos) << line;
            continue;
        }
        // A line such as fsync(3</base/lib/x>) = 0 yields "/base/lib/x". Calls that failed or show
        // no path are skipped, so only flushes that succeeded count.
        const auto open = line.find('<'), close = line.find(">)");
        if (open == std::string::npos || close == std::string::npos || !line.ends_with("= 0"))
            continue;
        (staging.empty() ? before : after).insert(line.substr(open + 1, close - open - 1));
    }
    ASSERT_FALSE(staging.empty()) << read(trace);
    EXPECT_TRUE(before.contains(staging)) << read(trace);
    // After the swap the new version sits under the installed name, but it was flushed under the
    // staging one, so each entry is renamed back: installed/share/ui/index.html is looked up as
    // staging/share/ui/index.html.
    for (const auto &entry : fs::recursive_directory_iterator(installed)) {
        const auto name = staging + "/" + fs::relative(entry.path(), installed).string();
        EXPECT_TRUE(before.contains(name)) << name << "\n" << read(trace);
    }
    // Flushing the parent folder is what makes the exchange of the two names itself durable.
    EXPECT_TRUE(after.contains(installed.parent_path().string())) << read(trace);
}

// The relaunch opens the bundle only once the old process has ended, with the arguments unchanged.
TEST(UpdateInstaller, RelaunchWaitsForTheOldProcessThenOpensTheBundle) {
    // Pins the script's length, so a change to the script shows up here and this count must change
    // with it.
    EXPECT_EQ(updater::relaunch::SCRIPT.size(), 220u);
    Scratch scratch;
    auto out = scratch.path / "opened";
    auto opener = scratch.path / "opener";
    // Prints one argument per line and moves the finished file into place, so the wait below never
    // reads half of it.
    write(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + quote(out.string()) + ".tmp && mv " +
                      quote(out.string()) + ".tmp " + quote(out.string()) + "\n");
    fs::permissions(opener, fs::perms::owner_all);
    auto bundle = scratch.path / "Lanternix.app";

    struct Case {
        std::vector<std::string> arguments;
        // One argument per line shows that "b c" arrives as a single argument; split at its space
        // it would take two lines.
        std::string expected;
    } cases[] = {
        {{"a", "b c"}, "-g\n" + bundle.string() + "\n--args\na\nb c\n"},
        {{}, "-g\n" + bundle.string() + "\n--args\n"},
    };
    for (const auto &c : cases) {
        fs::remove(out);
        // Stands in for the old version: it sleeps until it is killed. It must also be reaped
        // afterwards, because a killed but unreaped child keeps its process id and could still
        // look alive to the waiting script.
        pid_t old = ::fork();
        if (old == 0) {
            ::pause();
            ::_exit(0);
        }
        ASSERT_TRUE(updater::relaunch::schedule_for(old, opener, bundle, c.arguments));
        // Gives a relaunch that does not wait enough time to show itself before the old process is
        // ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(fs::exists(out)) << "opened while the old process still runs";
        ::kill(old, SIGKILL);
        ::waitpid(old, nullptr, 0);
        // Up to 200 x 50 ms = 10 s for the script to notice the end of the old process and run the
        // opener.
        for (int i = 0; i < 200 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(read(out), c.expected);
    }
}

} // namespace

} // namespace update_installer_test
