#pragma once
// A plain TCP client for tests that play the browser against a loopback listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testing_support {

// A connected socket to `address`:`port`, or -1 when the connection is refused.
inline int connect_loopback(std::uint16_t port, const char *address = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes.
inline std::string read_to_end(int fd) {
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, std::size_t(n));
    return answer;
}

// Sends `request` on a new connection and answers what came back, or "<refused>".
inline std::string exchange(std::uint16_t port, const std::string &request,
                            const char *address = "127.0.0.1") {
    int fd = connect_loopback(port, address);
    if (fd < 0)
        return "<refused>";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = read_to_end(fd);
    ::close(fd);
    return answer;
}

} // namespace testing_support
