/* The public header compiles alone as C99 with -Wpedantic -Werror. */
#include "lanprobe.h"

int lanprobe_header_check(void) { return (int)sizeof(LPRB_NASINFO) > 0; }
