#pragma once
// A second local user for tests of what one user can do to another's files.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace testing_support {

namespace another_user_detail {

inline constexpr uid_t NOBODY = 65534;

// Tried in a child, since becoming a user cannot be undone: root inside a user namespace that maps
// no other user (`unshare -r`, as a rootless container runs the tests) is refused there, and a
// process started as that user would never make a move.
inline std::string cannot_become(uid_t user) {
    int report[2];
    if (::pipe(report) != 0)
        return std::string("no pipe to try it: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        int error = 0;
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(0);
    }
    ::close(report[1]);
    int error = ECHILD;
    if (child > 0) {
        if (::read(report[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error))
            error = ECHILD;
        ::waitpid(child, nullptr, 0);
    }
    ::close(report[0]);
    if (error == 0)
        return {};
    return "user " + std::to_string(user) + " cannot be taken on here (" + std::strerror(error) +
           "; a user namespace that maps no other user refuses it)";
}

} // namespace another_user_detail

// Why no other user can be had here, or empty where `another_user()` is one the test can become.
// Rows that need a second user skip, naming this, rather than race a process that never starts.
inline const std::string &no_other_user() {
    static const std::string why = [] {
        if (::geteuid() != 0)
            return std::string("the tests do not run as root, so they cannot act as another user");
        return another_user_detail::cannot_become(another_user_detail::NOBODY);
    }();
    return why;
}

// Another user where the test can be that user (root runs as user 65534), the test's own otherwise.
inline uid_t another_user() {
    return no_other_user().empty() ? another_user_detail::NOBODY : ::geteuid();
}

// Says which rows of a table a test leaves out for want of another user, and why, so a run that
// could not try them shows it.
inline void skip_rows(const char *rows) {
    std::printf("Left out: %s, since %s\n", rows, no_other_user().c_str());
}

} // namespace testing_support
