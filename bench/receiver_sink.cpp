// lanprobe_sink: an event-loop receiver on a UDP port that takes whatever
// arrives, for the flood drill. A drill tool: run it inside network
// namespaces only.
//
//   lanprobe_sink [--port PORT]
//
// Listens on every interface (default port 1234) in a poll loop until
// SIGINT or SIGTERM, then prints its counters as one line of key=value
// pairs on stdout. Exit status 0, 1 when the receiver cannot be opened or
// fails.
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lanprobe.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void OnRecord(void *pUser, const LPRB_NASINFO *, const LPRB_SOURCE *) {
    ++*static_cast<unsigned long *>(pUser);
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long port = LPRB_CLIENT_PORT;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char *end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port == 0 || port > 65535) {
                std::fprintf(stderr, "lanprobe_sink: bad port %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: lanprobe_sink [--port PORT]\n");
            return 2;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    unsigned long handed = 0;
    LPRB_RECEIVER_OPTS o;
    LPRBReceiverOptsInit(&o);
    o.usPort = static_cast<uint16_t>(port);
    o.pfnRecord = OnRecord;
    o.pUser = &handed;
    LPRB_RECEIVER *r = nullptr;
    if (const int32_t rc = LPRBReceiverOpen(&r, &o); rc != 0) {
        std::fprintf(stderr, "lanprobe_sink: %s\n", LPRBErrorText(rc));
        return 1;
    }
    int status = 0;
    while (g_stop == 0) {
        pollfd pfd{LPRBReceiverFd(r), POLLIN, 0};
        const int n = ::poll(&pfd, 1, 200);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "lanprobe_sink: poll: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        if (n > 0) {
            const int32_t rc = LPRBReceiverProcess(r);
            if (rc < 0) {
                std::fprintf(stderr, "lanprobe_sink: %s\n", LPRBErrorText(rc));
                status = 1;
                break;
            }
        }
    }
    // What is still queued counts too.
    LPRB_STATS st;
    LPRBReceiverStats(r, &st);
    for (uint64_t before = UINT64_MAX; before != st.ullDatagrams;) {
        before = st.ullDatagrams;
        (void)LPRBReceiverProcess(r);
        LPRBReceiverStats(r, &st);
    }
    std::printf("datagrams=%llu records=%llu bad=%llu ignored=%llu handed=%lu\n",
                static_cast<unsigned long long>(st.ullDatagrams),
                static_cast<unsigned long long>(st.ullRecords),
                static_cast<unsigned long long>(st.ullBad),
                static_cast<unsigned long long>(st.ullIgnored), handed);
    LPRBReceiverClose(r);
    return status;
}
