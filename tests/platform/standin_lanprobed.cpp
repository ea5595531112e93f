// A stand-in for the discovery daemon, for tests in a private world: it
// listens on UDP port 9999 and, for every datagram, appends the line
// "1,250,SOURCE,LENGTH,x" to /tmp/duvohosts.list. Once it listens it writes
// its pid to /var/run/lanprobed.pid. It runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 1;
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9999);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 1;

    // The pid file, write-locked for as long as this runs, as lanprobed's.
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    const int pidFd =
        open("/var/run/lanprobed.pid", O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (pidFd < 0 || fcntl(pidFd, F_OFD_SETLK, &lock) != 0 ||
        write(pidFd, text, static_cast<size_t>(n)) != n)
        return 1;

    for (;;) {
        char buf[8192];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got =
            recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (got < 0) continue;
        char source[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        char line[128];
        const int m = std::snprintf(line, sizeof line, "1,250,%s,%zd,x\n", source, got);
        const int list = open("/tmp/duvohosts.list",
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (list < 0) continue;
        if (write(list, line, static_cast<size_t>(m)) != m) {
            // The test sees the missing line.
        }
        close(list);
    }
}
