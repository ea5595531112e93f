/* An outside C program built with pkg-config and plain cc:
 *   cc decode.c $(pkg-config --cflags --libs lanprobe)
 * It decodes the library's query template and prints what it carries. */
#include <lanprobe.h>
#include <stdio.h>

int main(void) {
    LPRB_NASINFO rec;
    int32_t end = LPRBPacketRead(NULL, stLPRBBroadCastV11, (int32_t)LPRBBroadCastSizeV11, &rec);
    if (end <= 0) {
        fprintf(stderr, "the template did not decode\n");
        return 1;
    }
    printf(
        "lanprobe %s: template V11 decoded: %d bytes of fields, packet type %u, field 0xa4 = "
        "0x%08x\n",
        LANPROBE_VERSION_STRING, (int)end, (unsigned)rec.ulPktType, (unsigned)rec.ulFieldA4);
    return 0;
}
