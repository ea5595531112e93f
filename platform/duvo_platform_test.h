/*
 * Test seams of liblanprobe-platform. Only tests include this header; the
 * library itself and liblanprobe never call these functions, and without
 * them every call behaves as documented in duvo_platform.h.
 */
#ifndef DUVO_PLATFORM_TEST_H
#define DUVO_PLATFORM_TEST_H

#include "duvo_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the machine's card list: DUVONetGetCard1 forwards every call to
 * `pfn` (after its own argument checks). Null restores the real list. */
typedef int32_t (*DUVO_PFN_GET_CARD)(int32_t index, int32_t flags, DUVO_NETCARD *card);
DUVO_API void DUVOTestSetCardSource(DUVO_PFN_GET_CARD pfn);

/* Makes DVLIBServiceStart run `szPath` as the daemon of the service
 * "lanprobe" where it starts programs directly. Null restores
 * LANPROBE_DAEMON_PATH. The text is copied (at most 4095 bytes). */
DUVO_API void DUVOTestSetDaemonPath(const char *szPath);

/* Makes the `nth` memory allocation from now (1: the next one) of the list
 * and hash functions fail as if memory had run out; 0 cancels. */
DUVO_API void DUVOTestFailAlloc(uint32_t nth);

#ifdef __cplusplus
}
#endif

#endif /* DUVO_PLATFORM_TEST_H */
