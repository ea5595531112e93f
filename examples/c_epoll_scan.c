/*
 * A scanner in C on epoll: open a receiver, poll its descriptor next to
 * the program's own (here a timer), send the query, print each answer with
 * where it came from.
 *
 *   c_epoll_scan [SECONDS]      (default 2)
 *
 * Prints one line per answer: MAC, sender address, arrival interface, name.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "lanprobe.h"

/* Handed to the receiver as opts.pUser, so the callback can count without a global; it lives in
   main's frame and must outlast the receiver. */
struct scan {
    int nAnswers;
};

/* Runs inside LPRBReceiverProcess, on the loop's own thread. The MAC and name are printed with
   their member size as precision, so printf stops at the member's end even if no NUL is there. */
static void on_record(void *pUser, const LPRB_NASINFO *pnasInfo, const LPRB_SOURCE *pSource) {
    struct scan *s = pUser;
    struct in_addr a;
    char szAddr[INET_ADDRSTRLEN];
    /* s_addr holds network byte order and ulAddr is copied unswapped, so inet_ntop prints it as it
       came. */
    a.s_addr = pSource->ulAddr;
    inet_ntop(AF_INET, &a, szAddr, sizeof szAddr);
    printf("%.*s %s %s %.*s\n", (int)sizeof pnasInfo->szMacAddr, pnasInfo->szMacAddr, szAddr,
           pSource->szIfName, (int)sizeof pnasInfo->szField11, pnasInfo->szField11);
    s->nAnswers++;
}

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 2;
    struct scan s = {0};
    LPRB_RECEIVER_OPTS opts;
    LPRB_RECEIVER *recv = NULL;
    LPRB_NASINFO query;
    LPRB_SEND send;
    struct itimerspec deadline;
    struct epoll_event ev;
    int32_t r;
    int ep, timer, done = 0, status = 0;

    /* A zero it_value would disarm the timer and leave the endless epoll_wait without a deadline.
       atoi gives 0 for text such as "abc", so that ends here too. */
    if (seconds <= 0) {
        fprintf(stderr, "c_epoll_scan: SECONDS must be above 0\n");
        return 2;
    }
    LPRBReceiverOptsInit(&opts);
    opts.pfnRecord = on_record;
    opts.pUser = &s;
    r = LPRBReceiverOpen(&recv, &opts);
    if (r < 0) {
        fprintf(stderr, "c_epoll_scan: %s\n", LPRBErrorText(r));
        return 1;
    }

    /* The query is the library's template with its two fields. */
    memset(&query, 0, sizeof query);
    memset(&send, 0, sizeof send);
    LPRBPacketRead(NULL, stLPRBBroadCastV11, (int32_t)LPRBBroadCastSizeV11, &query);
    /* Only the pointer is stored: query must stay alive until the send is done. */
    send.pnasInfo = &query;
    LPRBSendPktIDAdd(NULL, &send, 0x01u, 0xa4u, 0u);

    ep = epoll_create1(EPOLL_CLOEXEC);
    timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (ep < 0 || timer < 0) {
        perror("c_epoll_scan");
        return 1;
    }
    /* it_interval stays zero, so the timer fires once. */
    memset(&deadline, 0, sizeof deadline);
    deadline.it_value.tv_sec = seconds;
    timerfd_settime(timer, 0, &deadline, NULL);
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.fd = LPRBReceiverFd(recv);
    epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev);
    /* epoll_ctl has already copied ev, so it can be reused; data.fd is what tells the two
       descriptors apart in the loop. */
    ev.data.fd = timer;
    epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);

    r = LPRBReceiverQuery(recv, &send, NULL, 0);
    if (r < 0) {
        fprintf(stderr, "c_epoll_scan: query not sent: %s\n", LPRBErrorText(r));
        status = 1;
        /* Skips the loop but still reaches the cleanup below. */
        done = 1;
    }
    while (!done) {
        struct epoll_event got[2];
        int i, n = epoll_wait(ep, got, 2, -1);
        if (n < 0) {
            perror("c_epoll_scan: epoll_wait");
            status = 1;
            break;
        }
        /* done is tested only by the outer loop, so answers reported in the same batch as the
           timer are still processed. */
        for (i = 0; i < n; i++) {
            if (got[i].data.fd == timer) {
                done = 1;
            } else if ((r = LPRBReceiverProcess(recv)) < 0) {
                fprintf(stderr, "c_epoll_scan: %s\n", LPRBErrorText(r));
                status = 1;
                done = 1;
            }
        }
    }
    fprintf(stderr, "%d answer(s)\n", s.nAnswers);
    close(timer);
    close(ep);
    /* The receiver's descriptor is left to this call; closing it separately would close it twice. */
    LPRBReceiverClose(recv);
    return status;
}
