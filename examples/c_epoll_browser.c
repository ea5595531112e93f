/*
 * A host browser in C on epoll: open a browser that queries every second,
 * poll its descriptor with its timeout next to the program's own, print its
 * events, and stop after the given number of query rounds.
 *
 *   c_epoll_browser [ROUNDS]      (default 1)
 *
 * Prints "MAC ADDRESS INTERFACE NAME" for each new host, "= MAC member..."
 * when a record changed (the members by plain name) and "- MAC" when a host
 * is gone; at the end, the table.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "lanprobe.h"

struct browse {
    int nRounds; /* rounds still to wait for */
};

static const char *address_of(const LPRB_SOURCE *pSource, char *szAddr, size_t cb) {
    struct in_addr a;
    a.s_addr = pSource->ulAddr;
    return inet_ntop(AF_INET, &a, szAddr, (socklen_t)cb);
}

static void on_event(void *pUser, const LPRB_BROWSE_EVENT *pEvent) {
    struct browse *b = pUser;
    const LPRB_HOST *h = pEvent->pHost;
    char szAddr[INET_ADDRSTRLEN];
    int32_t i;
    switch (pEvent->nKind) {
        case LPRB_EVENT_NEW:
            printf("%.*s %s %s %.*s\n", (int)sizeof h->nasInfo.szMacAddr, h->nasInfo.szMacAddr,
                   address_of(&h->source, szAddr, sizeof szAddr), h->source.szIfName,
                   (int)sizeof h->nasInfo.szField11, h->nasInfo.szField11);
            break;
        case LPRB_EVENT_CHANGED:
            printf("= %.*s", (int)sizeof h->nasInfo.szMacAddr, h->nasInfo.szMacAddr);
            for (i = 0; i < LPRB_MEMBER_COUNT; i++) {
                const LPRB_MEMBER *m = LPRBMemberAt(i);
                if ((pEvent->rgullChanged[i / 64] >> (i % 64)) & 1u)
                    printf(" %s", m->szPlain != NULL ? m->szPlain : m->szName);
            }
            printf("\n");
            break;
        case LPRB_EVENT_GONE:
            printf("- %.*s\n", (int)sizeof h->nasInfo.szMacAddr, h->nasInfo.szMacAddr);
            break;
        case LPRB_EVENT_CONFLICT:
            printf("! %.*s answers from two places\n", (int)sizeof h->nasInfo.szMacAddr,
                   h->nasInfo.szMacAddr);
            break;
        case LPRB_EVENT_ALL_FOR_NOW:
            b->nRounds--;
            break;
    }
    fflush(stdout);
}

int main(int argc, char **argv) {
    struct browse b;
    LPRB_BROWSER_OPTS opts;
    LPRB_BROWSER *browser = NULL;
    LPRB_BROWSER_STATS stats;
    struct epoll_event ev, out;
    int32_t rc;
    int ep;

    b.nRounds = argc > 1 ? atoi(argv[1]) : 1;
    if (b.nRounds < 1) b.nRounds = 1;
    LPRBBrowserOptsInit(&opts);
    opts.nIntervalMs = 1000; /* the first query at once */
    opts.pfnEvent = on_event;
    opts.pUser = &b;
    rc = LPRBBrowserOpen(&browser, &opts);
    if (rc < 0) {
        fprintf(stderr, "c_epoll_browser: %s\n", LPRBErrorText(rc));
        return 1;
    }
    ep = epoll_create1(EPOLL_CLOEXEC);
    ev.events = EPOLLIN;
    ev.data.fd = LPRBBrowserFd(browser);
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, ev.data.fd, &ev) != 0) {
        perror("c_epoll_browser");
        LPRBBrowserClose(browser);
        return 1;
    }
    while (b.nRounds > 0) {
        /* -1 (nothing timed) waits for the descriptor alone. */
        if (epoll_wait(ep, &out, 1, LPRBBrowserTimeout(browser)) < 0) {
            perror("c_epoll_browser: epoll_wait");
            break;
        }
        rc = LPRBBrowserProcess(browser);
        if (rc < 0) {
            fprintf(stderr, "c_epoll_browser: %s\n", LPRBErrorText(rc));
            break;
        }
    }
    if (LPRBBrowserStats(browser, &stats) == 0)
        fprintf(stderr, "%d host(s) after %llu round(s)\n", (int)stats.nHosts,
                (unsigned long long)stats.ullRounds);
    close(ep);
    LPRBBrowserClose(browser);
    return b.nRounds > 0;
}
