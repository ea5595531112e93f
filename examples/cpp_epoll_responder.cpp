// A responder in C++ inside an epoll loop: the program's loop owns the
// thread; the responder hands out its descriptor and its next timeout.
//
//   cpp_epoll_responder NAME [ADDRESS]
//
// Answers every query with a record naming NAME (field 0x11) and ADDRESS
// (field 0x19) until SIGINT or SIGTERM; says "answering" on stderr once ready.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "lanprobe.hpp"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cpp_epoll_responder NAME [ADDRESS]\n");
        return 2;
    }
    lanprobe::Record record;
    record.set_ulPktType(2);
    if (!record.set_szField11(argv[1]) || (argc > 2 && !record.set_szField19(argv[2]))) {
        std::fprintf(stderr, "cpp_epoll_responder: a text is too long\n");
        return 2;
    }
    record.set_rgullServSupp({1, 2});

    auto responder = lanprobe::Responder::open(record, lanprobe::ids_of(record));
    if (!responder) {
        std::fprintf(stderr, "cpp_epoll_responder: %s\n", responder.error().text());
        return 1;
    }

    // Stop signals arrive as a descriptor of their own.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (sfd < 0 || ep < 0) {
        std::perror("cpp_epoll_responder");
        return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = responder->native_handle();
    epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev);
    ev.data.fd = sfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &ev);
    std::fprintf(stderr, "answering\n");

    int status = 0;
    for (bool done = false; !done;) {
        auto due = responder->next_timeout();
        if (!due) {
            std::fprintf(stderr, "cpp_epoll_responder: %s\n", due.error().text());
            status = 1;
            break;
        }
        const int timeout = *due ? static_cast<int>(due->value().count()) : -1;
        epoll_event got[2];
        const int n = epoll_wait(ep, got, 2, timeout);
        for (int i = 0; i < n; ++i)
            if (got[i].data.fd == sfd) done = true;
        // Readable or timed out: either way process() does what is due.
        if (auto r = responder->process(); !r) {
            std::fprintf(stderr, "cpp_epoll_responder: %s\n", r.error().text());
            status = 1;
            break;
        }
    }
    close(ep);
    close(sfd);
    return status;
}
