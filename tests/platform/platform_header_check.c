/* The platform header compiles as C11, alone and together with lanprobe.h. */
#include "duvo_platform.h"
#include "lanprobe.h"
#include "duvo_platform_test.h"

int platform_header_check(void);
int platform_header_check(void) {
    DVLIBC_SZHASH *hash = NULL;
    DUVO_NETCARD card = {{0}, {0}, {0}, 0, 0, {0}};
    (void)card;
    return DUVOLPRBGet2Hash(&hash) + DVLIBCSzHashCount(hash);
}
