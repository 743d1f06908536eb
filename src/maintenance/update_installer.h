#pragma once
// Putting a new version on disk and coming back to it.
//
// relaunch::schedule starts a small detached shell that waits for this process to end and then
// opens the bundle again with the same arguments. installer::quietly_replace swaps the bundle for
// the content of a package (a gzip tar whose one top-level folder is the bundle) in one atomic
// exchange, without asking for privileges.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/result.h"

namespace updater {

namespace relaunch {

// The script the relaunch shell runs, exactly as it has always been (220 characters).
extern const std::string_view SCRIPT;

// The program that opens a bundle: "lanternix-open" beside the running executable, which takes
// "-g <bundle> --args ..." and starts the bundle's executable with those arguments.
std::filesystem::path opener(const std::filesystem::path &executable);

// The variable through which the relaunch hands the opener the old version's folder, which the
// opener removes once the new version has started.
inline constexpr std::string_view PREVIOUS_VARIABLE = "LANTERNIX_UPDATE_PREVIOUS";

// Starts `/bin/sh -c SCRIPT lanternix-update-relaunch <pid> <opener> <bundle> 600 <arguments...>`
// in a process group of its own, in "/", with its standard streams on the null device, and
// returns once it has started. It is neither waited for nor tracked. `previous`, when not empty,
// is the old version's folder left by installer::replace.
Status schedule(const std::filesystem::path &bundle, const std::vector<std::string> &arguments,
                const std::filesystem::path &previous = {});
// The same with every value given (tests wait on a process of their own).
Status schedule_for(pid_t pid, const std::filesystem::path &opener, const std::filesystem::path &bundle,
                    const std::vector<std::string> &arguments, const std::filesystem::path &previous = {});

} // namespace relaunch

namespace installer {

// Replaces the bundle folder (a bundle or an installed application folder) with the package's
// content, which must be the same kind of installed application. Every failure leaves the bundle
// as it was and removes the staging folder: "Missing app directory", "Invalid application
// archive", or the system's error text. Blocks while tar runs: call it on the blocking pool.
// Answers the staging folder beside the bundle that now holds the old version: the running
// process may still load files from it, so it stays until the new version has started.
Result<std::filesystem::path> replace(const std::filesystem::path &bundle, std::string_view bytes);

// `replace`, removing the old version at once (the installation on quit, which relaunches nothing).
Status quietly_replace(const std::filesystem::path &bundle, std::string_view bytes);

} // namespace installer

} // namespace updater
