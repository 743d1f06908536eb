// fake-browser: stands in for xdg-open in the sign-in acceptance script. Given the authorization
// URL, it records it, probes the loopback listener the sign-in holds (another address, a shared
// port), sends a redirect with a wrong state and then one that says the user declined, and keeps
// every answer in files of $FAKE_BROWSER_DIR. It speaks only to 127.0.0.0/8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr int PORT = 57483;

sockaddr_in address_of(const char *address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

bool connects(const char *address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto to = address_of(address);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

bool binds_with_reuseport() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto at = address_of("127.0.0.1");
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    ::close(fd);
    return ok;
}

std::string exchange(const std::string &request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto to = address_of("127.0.0.1");
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return answer;
}

std::string state_of(const std::string &url) {
    auto at = url.find("&state=");
    if (at == std::string::npos)
        return "";
    at += 7;
    return url.substr(at, url.find('&', at) - at);
}

void save(const std::string &path, const std::string &bytes, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
}

} // namespace

int main(int argc, char **argv) {
    const char *dir = std::getenv("FAKE_BROWSER_DIR");
    if (argc != 2 || !dir)
        return 2;
    std::string folder = dir;
    std::string url = argv[1];
    save(folder + "/urls", url + "\n", true);

    std::string report;
    report += connects("127.0.0.2") ? "127.0.0.2 connected\n" : "127.0.0.2 refused\n";
    report += binds_with_reuseport() ? "reuseport bound\n" : "reuseport refused\n";
    save(folder + "/report", report);

    std::string state = state_of(url);
    save(folder + "/bad",
         exchange("GET /callback?code=abc&state=" + state + "x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    save(folder + "/denied", exchange("GET /callback?error=access_denied&state=" + state +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    return 0;
}
