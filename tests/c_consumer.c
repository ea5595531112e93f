/* A C11 program that uses the library through its public header only. */
#include <stdio.h>
#include <string.h>

#include "lanprobe.h"

static char g_last[256];

static int32_t Remember(const char *msg) {
    strncpy(g_last, msg, sizeof g_last - 1);
    return 7;
}

int main(void) {
    LPRB_LOG log;
    memset(&log, 0, sizeof log);
    if (LPRBLogFuncSet(&log, LPRB_LOG_ERR, Remember) != 0) return 1;
    if (LPRBLogFuncGet(&log, LPRB_LOG_ERR) != Remember) return 1;
    if (LPRBLog(&log, LPRB_LOG_ERR, "%s=%d", "answer", 42) != 7) return 1;
    if (strcmp(g_last, "answer=42") != 0) return 1;

    /* Decode the V11 query template: 12 bytes of fields, packet type 1. */
    static LPRB_NASINFO nasInfo;
    if (LPRBPacketRead(&log, stLPRBBroadCastV11, (int32_t)LPRBBroadCastSizeV11, &nasInfo) != 12)
        return 1;
    if (nasInfo.ulPktType != 1 || nasInfo.ulFieldA4 != 0x00020000u) return 1;
    puts("c consumer: ok");
    return 0;
}
