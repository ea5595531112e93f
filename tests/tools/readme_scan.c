/* The C example of the README: a small scan. Built with -std=c99 -Werror and
 * run against a responder by ToolsNet.ReadmeExampleFindsAResponder. */
#include <stdio.h>
#include <lanprobe.h>

static int32_t Show(const LPRB_NASINFO *h) {
    printf("%s %s\n", h->szMacAddr, h->szField11);
    return 0;
}

int main(void) {
    LPRB_NASINFO query; /* the standard query: packet type 1 and field 0xa4 */
    LPRB_SEND ids = {&query, 0, {0}};
    LPRB_CONN here = {"0.0.0.0", LPRB_CLIENT_PORT, 3, NULL, NULL};        /* listen for 3 s */
    LPRB_CONN all = {"255.255.255.255", LPRB_QUERY_PORT, -1, NULL, NULL}; /* ask once */
    LPRB_RECV hooks = {NULL, NULL, Show, NULL};
    LPRBPacketRead(NULL, stLPRBBroadCastV11, (int32_t)LPRBBroadCastSizeV11, &query);
    LPRBSendPktIDAdd(NULL, &ids, 0x01, 0xa4, 0);
    return LPRBUDPServer(&here, &hooks, &all, &ids) == 0 ? 0 : 1;
}
